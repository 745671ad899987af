// Decodes arbitrary bytes as a compiled script and as a runner reply; what decodes must
// encode back to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/osa/compiled_script.h"
#include "platform/osa/runner_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (const auto source = kavrel::osa::decodeCompiledScript(bytes)) {
    if (kavrel::osa::encodeCompiledScript(*source) != bytes) std::abort();
  }
  if (const auto reply = kavrel::osa::decodeRunnerReply(bytes)) {
    if (kavrel::osa::encodeRunnerReply(*reply) != bytes) std::abort();
  }
  return 0;
}
