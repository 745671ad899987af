// The main of the system tests. Run outside the sandbox, the binary starts itself again
// inside a fresh one, as root, with the same arguments; ctest gives every test case its
// own run and so its own sandbox. Listing the tests needs no sandbox.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/io.h"
#include "sandbox/testing/system_test.h"

int main(int argc, char** argv) {
  namespace testing_ = kavrel::sandbox::testing;
  bool listing = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
  }
  if (!listing && !testing_::insideSandbox()) {
    char self[PATH_MAX];
    ssize_t size = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (size <= 0) {
      std::perror("readlink /proc/self/exe");
      return 1;
    }
    self[size] = '\0';
    std::string program = testing_::sandboxProgram();
    std::string build = testing_::buildDirectory();
    std::string artefacts = testing_::artefactsDirectory();
    if (std::error_code error = kavrel::posix::makeDirectories(artefacts, 0755)) {
      std::fprintf(stderr, "%s: %s\n", artefacts.c_str(), error.message().c_str());
      return 1;
    }
    std::vector<char*> arguments = {program.data(),
                                    const_cast<char*>("--build-dir"),
                                    build.data(),
                                    const_cast<char*>("--output"),
                                    artefacts.data(),
                                    const_cast<char*>("--"),
                                    self};
    for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
    arguments.push_back(nullptr);
    ::execv(program.c_str(), arguments.data());
    std::perror(program.c_str());
    return 1;
  }
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
