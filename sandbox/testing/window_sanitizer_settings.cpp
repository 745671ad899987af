// Sanitizer settings for programs that open windows with Qt in tests: the window
// tests and the apps they start. The suppressions (cmake/sanitizers/gui.*.supp) name what
// the libraries Qt loads do that the sanitizers would report, and nothing of
// ours. The sanitizer runtimes call these functions at start-up; other builds never do.

#include "sandbox/testing/window_sanitizer_settings.h"

#include <cstdlib>

namespace {

constexpr auto asanOptions = "suppressions=" KAVREL_SANITIZER_SUPPRESSIONS "/gui.asan.supp";
constexpr auto lsanOptions =
    "print_suppressions=0:suppressions=" KAVREL_SANITIZER_SUPPRESSIONS "/gui.lsan.supp";

}  // namespace

// NOLINTBEGIN(bugprone-reserved-identifier): the names are the runtimes' hooks.
extern "C" {
const char* __asan_default_options() {
  return asanOptions;
}
const char* __lsan_default_options() {
  return lsanOptions;
}
}
// NOLINTEND(bugprone-reserved-identifier)

namespace kavrel::sandbox::testing {

std::vector<std::string> windowSanitizerEnvironment() {
  // The build's own options come first; the later suppressions and switches add to them.
  auto entry = [](const char* name, const char* ours) {
    const char* given = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): no setenv runs
    std::string value = given != nullptr ? given : "";
    return std::string(name) + "=" + value + (value.empty() ? "" : ":") + ours;
  };
  return {entry("ASAN_OPTIONS", asanOptions), entry("LSAN_OPTIONS", lsanOptions)};
}

}  // namespace kavrel::sandbox::testing