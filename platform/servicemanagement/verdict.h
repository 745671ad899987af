#pragma once

// The outcome of a blessing step: success, or the kSMError code the step fails with and why.

#include <string>

namespace kavrel::servicemanagement {

struct Verdict {
  long code = 0;       // 0, or the kSMError code
  std::string reason;  // what went wrong, for the blessing tool's message
  explicit operator bool() const { return code == 0; }
};

}  // namespace kavrel::servicemanagement
