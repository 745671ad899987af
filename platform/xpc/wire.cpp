/*
 * Turns frames into length-prefixed little-endian bytes and back, refusing what breaks the format.
 * After the length come the kind, the call id, a selector for calls only, a value count and the
 * tagged values. Received bytes go through FrameBuffer, which cuts the stream at the prefixes and
 * hands each body to decodeBody. A decoded frame is only well formed: whether its values suit an
 * operation is a separate check, made by matches or matchesArguments.
 */
#include "platform/xpc/wire.h"

#include <algorithm>
#include <cstring>

#include "platform/posix/utf8.h"

namespace kavrel::xpc::wire {
namespace {

// These numbers are sent on the wire, so changing one breaks peers built with the old value.
enum Tag : std::uint8_t { kBool = 1, kString = 2, kNil = 3 };

// What a buffer may keep beyond the bytes waiting in it once a frame is taken: a turn's
// reads, which it is about to need again.
constexpr std::size_t kKeptCapacity = std::size_t{64} * 1024;

// Lowest byte first whatever the host's order: 0x0102 becomes 02 01 00 00.
void putU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void putU64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Reads a body front to back. pos_ never passes the end, so the subtraction in the bounds checks
// cannot wrap, as adding a peer's length to pos_ might. Text that is not UTF-8 has already moved
// pos_ on, so reading must stop at the first failure.
class Reader {
 public:
  explicit Reader(std::span<const std::byte> data) : data_(data) {}

  bool u8(std::uint8_t& v) {
    if (data_.size() - pos_ < 1) return false;
    v = static_cast<std::uint8_t>(data_[pos_++]);
    return true;
  }
  bool u16(std::uint16_t& v) { return little(v); }
  bool u32(std::uint32_t& v) { return little(v); }
  bool u64(std::uint64_t& v) { return little(v); }
  bool text(std::size_t n, std::string& v) {
    // Checked before the copy, so a huge claimed length allocates nothing.
    if (data_.size() - pos_ < n) return false;
    v.assign(reinterpret_cast<const char*>(data_.data() + pos_), n);
    pos_ += n;
    return posix::isValidUtf8(v);
  }
  bool atEnd() const { return pos_ == data_.size(); }

 private:
  template <class T>
  bool little(T& v) {
    if (data_.size() - pos_ < sizeof(T)) return false;
    v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      v |= static_cast<T>(static_cast<T>(data_[pos_ + i]) << (8 * i));
    }
    pos_ += sizeof(T);
    return true;
  }

  std::span<const std::byte> data_;
  std::size_t pos_ = 0;
};

// Accepts 0x21 to 0x7e, so no spaces or control characters. Bytes from 0x80 up fail whether char
// is signed (negative, below the first bound) or unsigned (above the second).
bool isSelectorText(std::string_view s) {
  return !s.empty() && s.size() <= kMaxSelector &&
         std::ranges::all_of(s, [](char c) { return c > 0x20 && c < 0x7f; });
}

}  // namespace

// Appends to out, which may already hold earlier frames. On false, out is as it was: the first
// checks come before any write, and later failures cut it back to start. A call needs a selector
// and a reply must have none.
bool encode(const Frame& frame, std::string& out) {
  if (frame.values.size() > kMaxValues) return false;
  if (frame.kind == Kind::Call ? !isSelectorText(frame.selector) : !frame.selector.empty()) {
    return false;
  }
  const std::size_t start = out.size();
  putU32(out, 0);  // patched below
  out.push_back(static_cast<char>(frame.kind));
  putU64(out, frame.callId);
  if (frame.kind == Kind::Call) {
    out.push_back(static_cast<char>(frame.selector.size() & 0xff));
    out.push_back(static_cast<char>(frame.selector.size() >> 8));
    out += frame.selector;
  }
  out.push_back(static_cast<char>(frame.values.size()));
  bool valid = true;
  for (const Value& value : frame.values) {
    if (const bool* b = std::get_if<bool>(&value)) {
      out.push_back(static_cast<char>(kBool));
      out.push_back(static_cast<char>(*b ? 1 : 0));
    } else if (const std::string* s = std::get_if<std::string>(&value)) {
      // Tested before appending, so an oversized string is never copied into out.
      if (s->size() > kMaxFrameBody || !posix::isValidUtf8(*s)) {
        valid = false;
        break;
      }
      out.push_back(static_cast<char>(kString));
      putU32(out, static_cast<std::uint32_t>(s->size()));
      out += *s;
    } else {
      out.push_back(static_cast<char>(kNil));
    }
  }
  // The prefix does not count itself. A reply with one bool has a body of 1 (kind) + 8 (id) + 1
  // (count) + 2 (tag and value) = 12 bytes, so its prefix starts with 0x0c.
  const std::size_t body = out.size() - start - kLengthPrefix;
  if (!valid || body > kMaxFrameBody) {
    out.resize(start);
    return false;
  }
  for (std::size_t i = 0; i < kLengthPrefix; ++i) {
    out[start + i] = static_cast<char>((body >> (8 * i)) & 0xff);
  }
  return true;
}

std::uint32_t bodyLength(std::span<const std::byte, kLengthPrefix> prefix) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < kLengthPrefix; ++i) {
    v |= static_cast<std::uint32_t>(prefix[i]) << (8 * i);
  }
  return v;
}

std::optional<Frame> decodeBody(std::span<const std::byte> body) {
  if (body.size() > kMaxFrameBody) return std::nullopt;
  Reader in(body);
  Frame frame;
  std::uint8_t kind = 0;
  // Checked as a number before the cast, so frame.kind only ever holds a known kind.
  if (!in.u8(kind) || (kind != static_cast<std::uint8_t>(Kind::Call) &&
                       kind != static_cast<std::uint8_t>(Kind::Reply))) {
    return std::nullopt;
  }
  frame.kind = static_cast<Kind>(kind);
  if (!in.u64(frame.callId)) return std::nullopt;
  if (frame.kind == Kind::Call) {
    std::uint16_t length = 0;
    if (!in.u16(length) || !in.text(length, frame.selector) || !isSelectorText(frame.selector)) {
      return std::nullopt;
    }
  }
  std::uint8_t count = 0;
  if (!in.u8(count) || count > kMaxValues) return std::nullopt;
  frame.values.reserve(count);
  for (std::uint8_t i = 0; i < count; ++i) {
    std::uint8_t tag = 0;
    if (!in.u8(tag)) return std::nullopt;
    switch (tag) {
      case kBool: {
        std::uint8_t b = 0;
        // Only 0 and 1 are taken, which leaves each bool a single encoding.
        if (!in.u8(b) || b > 1) return std::nullopt;
        frame.values.emplace_back(b == 1);
        break;
      }
      case kString: {
        std::uint32_t length = 0;
        std::string s;
        if (!in.u32(length) || !in.text(length, s)) return std::nullopt;
        frame.values.emplace_back(std::move(s));
        break;
      }
      case kNil:
        frame.values.emplace_back(std::monostate{});
        break;
      default:
        return std::nullopt;
    }
  }
  // Bytes left after the last value make the whole body invalid.
  if (!in.atEnd()) return std::nullopt;
  return frame;
}

namespace {

// Needs equal counts and a fit at each position. nilIsString decides the one disputed case: a nil
// where String is declared fails in matches and passes in matchesArguments, whose callers must
// then be ready for a nil there.
bool fits(std::span<const Value> values, std::span<const WireType> types, bool nilIsString) {
  if (values.size() != types.size()) return false;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Value& v = values[i];
    switch (types[i]) {
      case WireType::Bool:
        if (!std::holds_alternative<bool>(v)) return false;
        break;
      case WireType::String:
        if (!std::holds_alternative<std::string>(v) &&
            !(nilIsString && std::holds_alternative<std::monostate>(v))) {
          return false;
        }
        break;
      case WireType::OptionalString:
        // A string and a nil both fit, so only a bool is ruled out.
        if (std::holds_alternative<bool>(v)) return false;
        break;
      // A wire type without a case here fits nothing until one is added.
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

bool matches(std::span<const Value> values, std::span<const WireType> types) {
  return fits(values, types, false);
}

bool matchesArguments(std::span<const Value> values, std::span<const WireType> types) {
  return fits(values, types, true);
}

// begin_ is the offset of the first byte not yet taken. With 100 bytes held and 60 taken, the
// other 40 move to the front; with 40 taken nothing moves. A move thus never copies more bytes
// than it drops, which keeps the cost in step with the bytes received.
void FrameBuffer::append(std::span<const std::byte> bytes) {
  if (begin_ != 0 && begin_ == buffer_.size()) {
    buffer_.clear();
    begin_ = 0;
  } else if (begin_ != 0 && begin_ >= buffer_.size() / 2) {
    // Taken bytes go before the vector would grow, so it holds at most twice what waits.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(begin_));
    begin_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

bool FrameBuffer::holdsCompleteFrame() const {
  const std::size_t held = buffer_.size() - begin_;
  if (held < kLengthPrefix) return false;
  const std::size_t length =
      bodyLength(std::span<const std::byte, kLengthPrefix>(buffer_.data() + begin_, kLengthPrefix));
  // An oversized length counts as complete, so that the caller goes on to next() and learns it is
  // malformed instead of waiting for the body.
  return length > kMaxFrameBody || held - kLengthPrefix >= length;
}

// frame is written only when Status::frame is returned. On malformed nothing is taken, so later
// calls report it again: the stream has no point at which to pick up.
FrameBuffer::Status FrameBuffer::next(Frame& frame) {
  const std::size_t held = buffer_.size() - begin_;
  if (held < kLengthPrefix) return Status::needMore;
  const std::size_t length =
      bodyLength(std::span<const std::byte, kLengthPrefix>(buffer_.data() + begin_, kLengthPrefix));
  // Refused as soon as the prefix is in, before any of the body is waited for.
  if (length > kMaxFrameBody) return Status::malformed;
  if (held - kLengthPrefix < length) return Status::needMore;
  std::optional<Frame> decoded =
      decodeBody(std::span<const std::byte>(buffer_.data() + begin_ + kLengthPrefix, length));
  if (!decoded) return Status::malformed;
  begin_ += kLengthPrefix + length;
  ++taken_;
  // Swapping vectors is what frees the memory, since clear() and erase() keep the capacity. With a
  // capacity of 400 KiB, 10 KiB waiting is moved to a smaller buffer, as a quarter (100 KiB)
  // exceeds it; 150 KiB waiting stays where it is.
  if (begin_ == buffer_.size()) {
    // Nothing waits: an idle connection keeps no buffer.
    std::vector<std::byte>().swap(buffer_);
    begin_ = 0;
  } else if (buffer_.capacity() > kKeptCapacity &&
             buffer_.capacity() / 4 > buffer_.size() - begin_) {
    // A large frame is taken and little waits behind it: only what waits is kept, so that a
    // peer cannot hold a large frame's memory by always having the next frame begun.
    std::vector<std::byte>(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_), buffer_.end())
        .swap(buffer_);
    begin_ = 0;
  }
  frame = std::move(*decoded);
  return Status::frame;
}

}  // namespace kavrel::xpc::wire
