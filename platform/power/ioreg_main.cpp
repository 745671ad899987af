// ioreg: shows the power management root domain's properties, among them the lid's
// (`ioreg -r -k AppleClamshellState -d 1`).
#include <unistd.h>

#include "platform/posix/io.h"
#include "platform/power/ioreg_tool.h"

int main(int argc, char** argv) {
  kavrel::power::ToolOutput output;
  int status = kavrel::power::runIoreg(std::vector<std::string>(argv + 1, argv + argc),
                                       kavrel::power::PowerLocations{}, output);
  (void)kavrel::posix::writeAll(STDOUT_FILENO, output.out);
  (void)kavrel::posix::writeAll(STDERR_FILENO, output.err);
  return status;
}
