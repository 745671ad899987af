// The main of the system tests. Run outside the sandbox, the binary starts itself again
// inside a fresh one, as root, with the same arguments; ctest gives every test case its
// own run and so its own sandbox. Listing the tests needs no sandbox.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "sandbox/testing/system_test.h"

int main(int argc, char** argv) {
  namespace testing_ = kavrel::sandbox::testing;
  bool listing = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
  }
  if (!listing && !testing_::insideSandbox()) return testing_::restartInsideSandbox(argc, argv);
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
