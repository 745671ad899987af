/*
 * Builds the error object for a blessing code, pairing the launchd error domain and the number
 * with a sentence ending, for code 3, in "error 3.)".
 */
#include "platform/servicemanagement/blessing_errors.h"

namespace kavrel::servicemanagement {

std::string blessingErrorDescription(long code) {
  return "The operation couldn\u2019t be completed. (" + std::string(kSMErrorDomainLaunchd) +
         " error " + std::to_string(code) + ".)";
}

CFErrorRef makeBlessingError(long code) {
  return std::make_shared<const CFError>(
      CFError{std::string(kSMErrorDomainLaunchd), code, blessingErrorDescription(code)});
}

}  // namespace kavrel::servicemanagement
