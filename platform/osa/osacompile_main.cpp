// osacompile -o OUT [SRC]: compiles AppleScript source (SRC, or standard input) into the
// compiled-script file OUT (default "a.scpt"). A syntax error is reported with its line and
// column and nothing is written; OUT is replaced in one step, never left half-written.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include "platform/osa/compiled_script.h"
#include "platform/osa/files.h"
#include "platform/osa/interpreter.h"
#include "platform/osa/parser.h"
#include "platform/posix/io.h"

namespace {

using namespace kavrel::osa;

int usage() {
  (void)std::fputs("usage: osacompile [-o outfile] [file]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string output = "a.scpt";
  std::optional<std::string> input;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "-o") {
      if (++i >= argc || argv[i][0] == '\0') return usage();
      output = argv[i];
    } else if ((argument.size() > 1 && argument[0] == '-') || input) {
      return usage();
    } else {
      input = argument;
    }
  }

  std::string source;
  const std::string shownName = input.value_or("-");
  if (input && *input != "-") {
    std::string failure;
    const ReadStatus status = readFile(*input, maxSourceSize, source, failure);
    if (status != ReadStatus::Read) {
      (void)std::fprintf(stderr, "osacompile: %s: %s\n", input->c_str(), failure.c_str());
      return 1;
    }
  } else if (std::error_code failed = kavrel::posix::readAll(STDIN_FILENO, source, maxSourceSize)) {
    (void)std::fprintf(stderr, "osacompile: standard input: %s\n",
                       kavrel::posix::errorText(failed.value()).c_str());
    return 1;
  }

  ScriptError error;
  if (!Script::compile(source, error)) {
    const SourceLocation at = error.location.value_or(SourceLocation{});
    (void)std::fprintf(stderr, "%s:%d:%d: syntax error: %s (%d)\n", shownName.c_str(), at.line,
                       at.column, error.message.c_str(), error.number);
    return 1;
  }

  // Created like any new file of the user's: read and write as the umask allows.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if (std::error_code failed =
          kavrel::posix::writeFileAtomically(output, encodeCompiledScript(source), 0666 & ~mask)) {
    (void)std::fprintf(stderr, "osacompile: couldn't write %s: %s\n", output.c_str(),
                       failed.message().c_str());
    return 1;
  }
  return 0;
}
