#pragma once

// The installer's own failures, as Foundation words them: errors of the Cocoa domain.
// File and tool steps return them as std::error_code beside the system's own errors.

#include <string>
#include <system_error>

namespace kavrel::installer {

enum class CocoaError : int {
  fileNoSuchFile = 4,      // a location the installer needs does not exist
  fileWriteUnknown = 512,  // a tool that writes an artefact did not succeed
};

// "NSCocoaErrorDomain".
const std::error_category& cocoaErrorCategory();

inline std::error_code make_error_code(CocoaError error) {
  return {static_cast<int>(error), cocoaErrorCategory()};
}

}  // namespace kavrel::installer

template <>
struct std::is_error_code_enum<kavrel::installer::CocoaError> : std::true_type {};
