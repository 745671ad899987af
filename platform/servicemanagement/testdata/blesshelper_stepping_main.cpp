// The blessing tool for the test that interrupts blessings: it notes each step of its
// install in /usr/local/libexec/kavrel-test/bless-steps and, at the step named in
// bless-stop-at there, waits until bless-go appears. Only that test installs it, in the
// sandbox, in place of /usr/libexec/blesshelper.

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/servicemanagement/blessing_tool.h"
#include "platform/servicemanagement/testdata/install_step_names.h"

namespace {

const std::string folder = "/usr/local/libexec/kavrel-test/";

std::string firstLineOf(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

void stepReached(kavrel::servicemanagement::InstallStep step) {
  const std::string name(kavrel::servicemanagement::testing::installStepName(step));
  std::ofstream(folder + "bless-steps", std::ios::app) << name << " " << ::getpid() << std::endl;
  if (firstLineOf(folder + "bless-stop-at") != name) return;
  // The test's own wait bounds this one; the tool gives up after a minute.
  for (int tries = 0; tries < 6000 && ::access((folder + "bless-go").c_str(), F_OK) != 0; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

int main(int argc, char** argv) {
  kavrel::servicemanagement::InstallLocations locations;
  locations.stepReached = stepReached;
  return kavrel::servicemanagement::runBlessingTool(argc, argv, locations);
}
