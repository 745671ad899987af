// pmset: shows the power settings, the power sources and the CPU power record, and lets
// root switch sleep off and on (`pmset -a disablesleep 1|0`).
#include <unistd.h>

#include "platform/posix/io.h"
#include "platform/power/pmset_tool.h"

int main(int argc, char** argv) {
  kavrel::power::ToolOutput output;
  int status = kavrel::power::runPmset(std::vector<std::string>(argv + 1, argv + argc),
                                       argc > 0 ? argv[0] : "pmset", ::geteuid(),
                                       kavrel::power::PowerLocations{}, output);
  (void)kavrel::posix::writeAll(STDOUT_FILENO, output.out);
  (void)kavrel::posix::writeAll(STDERR_FILENO, output.err);
  return status;
}
