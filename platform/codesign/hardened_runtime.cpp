/*
 * Drops what a set-group-id start leaves behind: the borrowed group first, then, for Qt programs,
 * the environment variables that steer Qt. Both public functions ask the kernel's AT_SECURE flag
 * whether the start was a protected one.
 */
#include "platform/codesign/hardened_runtime.h"

#include <sys/auxv.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace kavrel::codesign {
namespace {

bool isKeptQtVariable(std::string_view name) {
  return name == "QT_LINUX_ACCESSIBILITY_ALWAYS_ON" || name == "QT_ACCESSIBILITY";
}

void removeQtVariables() {
  // Names are copied before any removal, because unsetenv rearranges the array that environ points
  // to and would upset the walk.
  std::vector<std::string> names;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const std::string_view name = text.substr(0, text.find('='));
    if ((name.starts_with("QT_") || name.starts_with("QML_") || name.starts_with("QML2_")) &&
        !isKeptQtVariable(name)) {
      names.emplace_back(name);
    }
  }
  // Before any other thread runs, so nothing reads the environment meanwhile.
  for (const std::string& name : names) ::unsetenv(name.c_str());  // NOLINT(concurrency-mt-unsafe)
}

}  // namespace

bool startedProtected() {
  return ::getauxval(AT_SECURE) != 0 && ::prctl(PR_GET_DUMPABLE) == 0;
}

bool adoptHardenedRuntime(bool forQt) {
  if (::getauxval(AT_SECURE) == 0) return true;
  const gid_t real = ::getgid();
  // The saved group id is set as well; left alone, it would let the process switch back later.
  if (::setresgid(real, real, real) != 0) return false;
  if (forQt) removeQtVariables();
  return true;
}

}  // namespace kavrel::codesign
