/*
 * Runs isSafeUserName over the shared case table, one test per entry.
 */
#include "common/user_name.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "common/user_name_cases.h"

namespace kavrel {
namespace {

using testing::UserNameCase;
using testing::Written;

class UserNameRule : public ::testing::TestWithParam<UserNameCase> {};

TEST_P(UserNameRule, Decides) {
  // A quoted name counts as accepted: "ALL" must pass here.
  EXPECT_EQ(isSafeUserName(GetParam().name), GetParam().written != Written::refused);
}

INSTANTIATE_TEST_SUITE_P(Cases, UserNameRule, ::testing::ValuesIn(testing::userNameCases()),
                         [](const ::testing::TestParamInfo<UserNameCase>& param) {
                           // GoogleTest needs unique names, so descriptions must differ in more
                           // than punctuation: "a b" and "a-b" both become a_b.
                           std::string id;
                           for (const char c : std::string(param.param.what))
                             id += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return id;
                         });

}  // namespace
}  // namespace kavrel
