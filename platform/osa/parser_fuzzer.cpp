// Compiles arbitrary bytes as a script and runs whatever compiles, with a shell that
// answers every command from its text instead of running it.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/osa/interpreter.h"

namespace {

class EchoShell final : public kavrel::osa::Shell {
 public:
  std::optional<kavrel::osa::ShellResult> run(const std::string& command,
                                              std::string& failure) override {
    if (command.empty()) {
      failure = "empty command";
      return std::nullopt;
    }
    // The first byte picks the status, so that both outcomes are reached.
    const int status = static_cast<unsigned char>(command[0]) % 3 == 0 ? 1 : 0;
    return kavrel::osa::ShellResult{status, command + "\n", command};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string source(reinterpret_cast<const char*>(data), size);
  kavrel::osa::ScriptError error;
  const auto script = kavrel::osa::Script::compile(source, error);
  if (script) {
    EchoShell shell;
    (void)script->run(kavrel::osa::Environment{"/Users/fuzz", &shell});
  }
  return 0;
}
