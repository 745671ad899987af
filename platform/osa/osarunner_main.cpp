// The script runner: reads a compiled script from standard input, runs its run handler as
// the calling user and writes the outcome to standard output (runner_protocol.h). The
// user-script task starts it; it exits 0 whenever it wrote a reply about the script itself.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "platform/osa/compiled_script.h"
#include "platform/osa/files.h"
#include "platform/osa/interpreter.h"
#include "platform/osa/parser.h"
#include "platform/osa/runner_protocol.h"
#include "platform/posix/accounts.h"
#include "platform/posix/io.h"

namespace {

using namespace kavrel::osa;

int reply(const RunResult& outcome, int status) {
  return kavrel::posix::writeAll(STDOUT_FILENO, encodeRunnerReply(outcome)) ? 3 : status;
}

int refuse(std::string message) {
  RunResult outcome;
  outcome.error = ScriptError{errors::componentFailure, std::move(message), std::nullopt};
  return reply(outcome, 2);
}

}  // namespace

int main() {
  std::string bytes;
  if (kavrel::posix::readAll(STDIN_FILENO, bytes, compiledScriptHeaderSize + maxSourceSize)) {
    return refuse("The compiled script could not be read.");
  }
  // Commands the script runs read nothing from here.
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::close(null);
  }
  const std::optional<std::string> source = decodeCompiledScript(bytes);
  if (!source) return refuse("The input is not a compiled script.");
  ScriptError error;
  const std::optional<Script> script = Script::compile(*source, error);
  if (!script) {
    RunResult outcome;
    outcome.error = error;
    return reply(outcome, 2);
  }
  SystemShell shell;
  return reply(script->run(Environment{kavrel::posix::realUserHome(), &shell}), 0);
}
