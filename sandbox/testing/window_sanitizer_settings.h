#pragma once

// The sanitizer settings of window_sanitizer_settings.cpp, for a program that opens windows
// in a test without being linked with them (a shipped app): environment entries to start
// it with. They change nothing in a build without the sanitizers.

#include <string>
#include <vector>

namespace kavrel::sandbox::testing {

std::vector<std::string> windowSanitizerEnvironment();

}  // namespace kavrel::sandbox::testing
