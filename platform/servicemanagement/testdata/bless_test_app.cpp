// An app that blesses the helper in its bundle as the installer does, for the tests and the
// demo: bless_test_app [LABEL]. Prints "blessed", or the error's domain, code and
// description, and exits 0 or 1.

#include <cstdio>
#include <string>

#include "platform/servicemanagement/service_management.h"

namespace sm = kavrel::servicemanagement;

int main(int argc, char** argv) {
  const std::string label = argc > 1 ? argv[1] : "com.kavrel.app.helper";
  sm::AuthorizationRef authorization = nullptr;
  if (sm::AuthorizationCreate(nullptr, nullptr,
                              sm::kAuthorizationFlagInteractionAllowed |
                                  sm::kAuthorizationFlagExtendRights |
                                  sm::kAuthorizationFlagPreAuthorize,
                              &authorization) != sm::errAuthorizationSuccess) {
    std::puts("no authorization");
    return 1;
  }
  sm::CFErrorRef error;
  const bool blessed = sm::SMJobBless(sm::kSMDomainSystemLaunchd, label, authorization, &error);
  sm::AuthorizationFree(authorization, sm::kAuthorizationFlagDefaults);
  if (blessed) {
    std::puts("blessed");
    return 0;
  }
  if (error) {
    std::printf("%s %ld %s\n", error->domain.c_str(), error->code,
                error->localizedDescription.c_str());
  } else {
    std::puts("failed without an error");
  }
  return 1;
}
