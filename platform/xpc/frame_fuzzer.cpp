// Feeds arbitrary bytes, in arbitrary pieces, to the frame reassembly and decoder the way a
// connection does. Whatever decodes must encode back to the very same bytes, and checking
// it against the test protocol's declarations must not fail in any other way than saying no.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/xpc/test_protocol.h"  // a declaration to check calls against
#include "platform/xpc/wire.h"

namespace wire = kavrel::xpc::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece size, so reads that split frames are covered too.
  const std::size_t piece = 1 + data[0] % 64;
  ++data;
  --size;
  wire::FrameBuffer buffer;
  std::size_t at = 0;
  wire::Frame frame;
  std::string consumed(reinterpret_cast<const char*>(data), size);
  std::size_t decodedUpTo = 0;
  while (at < size) {
    const std::size_t n = std::min(piece, size - at);
    buffer.append(std::as_bytes(std::span(data + at, n)));
    at += n;
    // Memory follows the bytes that wait, never an announced length.
    if (buffer.capacity() > 2 * size + 64) __builtin_trap();
    for (;;) {
      const wire::FrameBuffer::Status status = buffer.next(frame);
      if (status == wire::FrameBuffer::Status::malformed) return 0;
      if (status == wire::FrameBuffer::Status::needMore) break;
      std::string again;
      if (!wire::encode(frame, again)) __builtin_trap();
      if (consumed.compare(decodedUpTo, again.size(), again) != 0) __builtin_trap();
      decodedUpTo += again.size();
      if (frame.kind == wire::Kind::Call) {
        if (const kavrel::xpc::OperationDeclaration* op =
                kavrel::xpc::testing::ServiceProtocol::declaration.find(frame.selector)) {
          (void)wire::matchesArguments(frame.values, op->arguments);
        }
      } else {
        (void)wire::matches(frame.values, kavrel::xpc::testing::operations::status);
      }
    }
  }
  return 0;
}
