#pragma once

// The frames that carry calls and replies over a connection's stream socket. Layout in
// README.md. Decoding never trusts the peer: every length is bounded and every byte checked.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/xpc/interface.h"

namespace kavrel::xpc::wire {

// Largest frame body (everything after the length prefix) either side sends or accepts.
inline constexpr std::size_t kMaxFrameBody = 1 << 20;
inline constexpr std::size_t kLengthPrefix = 4;
inline constexpr std::size_t kMaxSelector = 256;
inline constexpr std::size_t kMaxValues = 16;

enum class Kind : std::uint8_t { Call = 1, Reply = 2 };

// One typed value; std::monostate is an absent optional string (nil).
using Value = std::variant<bool, std::string, std::monostate>;

struct Frame {
  Kind kind = Kind::Call;
  std::uint64_t callId = 0;
  std::string selector;  // calls only
  std::vector<Value> values;

  bool operator==(const Frame&) const = default;
};

// Appends the frame, length prefix included, to out. False when it would exceed the limits
// (nothing is appended then).
bool encode(const Frame& frame, std::string& out);

// Decodes one frame body (without the length prefix). nullopt when it is malformed: unknown
// kind or tag, a length running past the end, trailing bytes, a selector or string that is
// not valid UTF-8, a selector that is empty or not printable ASCII, too many values.
std::optional<Frame> decodeBody(std::span<const std::byte> body);

// The body length a 4-byte prefix announces.
std::uint32_t bodyLength(std::span<const std::byte, kLengthPrefix> prefix);

// Whether the values have exactly the declared types, in order (reply values).
bool matches(std::span<const Value> values, std::span<const WireType> types);
// The same for call arguments, where a nil also fits `String`: a nil object passed for a
// non-optional string arrives as the empty string, as the platform bridges it.
bool matchesArguments(std::span<const Value> values, std::span<const WireType> types);

// Reassembles frames from a byte stream: append() what arrived, then take frames with
// next() until it asks for more. It holds only bytes that have arrived and not yet been
// taken, never room for what a length prefix announces, and nothing once they are taken.
class FrameBuffer {
 public:
  enum class Status { frame, needMore, malformed };

  void append(std::span<const std::byte> bytes);
  // malformed covers an announced length above the limit and a body decodeBody refuses;
  // the stream cannot be trusted after that.
  Status next(Frame& frame);
  // Bytes of a frame not yet complete are waiting (the stream ended inside a frame).
  bool holdsPartialFrame() const { return begin_ != buffer_.size(); }
  // A whole frame, or an announcement next() refuses, waits to be taken.
  bool holdsCompleteFrame() const;
  // Frames taken so far: tells one unfinished frame from the next.
  std::uint64_t framesTaken() const { return taken_; }
  // Memory held, for the bounds a connection keeps.
  std::size_t capacity() const { return buffer_.capacity(); }

 private:
  std::vector<std::byte> buffer_;
  std::size_t begin_ = 0;  // start of the bytes not yet taken
  std::uint64_t taken_ = 0;
};

}  // namespace kavrel::xpc::wire
