/*
 * Checks the requirement compiler and evaluator through their public interface. One table pairs
 * texts with either success or the exact error message, offset included; another pairs texts with
 * subjects and the expected verdict. Plain tests cover what does not fit a table row: the limits
 * on nesting and length, and the default-constructed requirement. A new grammar rule needs rows in
 * both tables, since the first shows only that a text compiles and not what it means.
 */
#include "platform/codesign/requirement.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>

namespace kavrel::codesign {
namespace {

struct CompileCase {
  const char* text;
  const char* error;  // nullptr: compiles
  // Named by the text, with what a test name cannot hold replaced.
  friend void PrintTo(const CompileCase& c, std::ostream* out) { *out << printable(c.text); }
  // Replaces each character that is not a letter or digit by an underscore, so different texts can
  // give the same name: "a b" and "a.b" both become a_b.
  static std::string printable(std::string_view text) {
    std::string name;
    for (char ch : text) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
  }
};

class RequirementCompileTest : public ::testing::TestWithParam<CompileCase> {};

TEST_P(RequirementCompileTest, CompilesOrNamesTheFault) {
  const CompileCase& c = GetParam();
  Requirement requirement;
  std::string error;
  const Status status = Requirement::create(c.text, requirement, &error);
  if (c.error == nullptr) {
    EXPECT_EQ(status, Status::success) << error;
    // The text is kept as it was written, surrounding spaces included, and not rebuilt from the
    // nodes.
    EXPECT_EQ(requirement.text(), c.text);
  } else {
    EXPECT_EQ(status, Status::requirementInvalid);
    EXPECT_EQ(error, c.error);
    // The requirement started out empty, so this shows that a failed create assigns nothing to it.
    EXPECT_TRUE(requirement.empty());
  }
}

// Offsets count bytes from 0 in the unescaped text. A missing token is reported at the end, as in
// identifier "a" and, which is 18 bytes long; a fault within a string is reported at its opening
// quote, offset 11 after identifier and a space.
INSTANTIATE_TEST_SUITE_P(
    Texts, RequirementCompileTest,
    ::testing::Values(
        CompileCase{"anchor apple generic", nullptr},
        CompileCase{"identifier \"com.tamsel.kavrel\"", nullptr},
        CompileCase{"identifier = \"com.tamsel.kavrel\"", nullptr},
        CompileCase{"anchor apple generic and certificate leaf[subject.OU] = \"KAVRELTEAM\"",
                    nullptr},
        CompileCase{"(identifier \"a\" or identifier \"b\") and anchor apple generic", nullptr},
        CompileCase{" ( ( identifier \"a\" ) ) ", nullptr},
        CompileCase{"identifier \"with \\\"quotes\\\" and \\\\\"", nullptr},
        CompileCase{"", "empty requirement at offset 0"},
        CompileCase{"   ", "empty requirement at offset 3"},
        CompileCase{"anchor apple", "expected 'generic' at offset 12"},
        CompileCase{"anchor trusted", "expected 'apple' at offset 7"},
        CompileCase{"identifier", "expected a string after 'identifier' at offset 10"},
        CompileCase{"identifier com.tamsel.kavrel",
                    "expected a string after 'identifier' at offset 11"},
        CompileCase{"identifier \"a", "unterminated string at offset 11"},
        CompileCase{"identifier \"a\\n\"", "unknown escape in string at offset 11"},
        CompileCase{"identifier \"a\tb\"", "control character in string at offset 11"},
        CompileCase{"identifier \"a\" and", "unexpected end of requirement at offset 18"},
        CompileCase{"identifier \"a\" identifier \"b\"", "unexpected 'identifier' at offset 15"},
        CompileCase{"(identifier \"a\"", "expected ')' at offset 15"},
        CompileCase{"identifier \"a\")", "unexpected ')' at offset 14"},
        CompileCase{"certificate leaf[subject.CN] = \"x\"",
                    "unsupported certificate field at offset 17"},
        CompileCase{"certificate root[subject.OU] = \"x\"", "expected 'leaf' at offset 12"},
        CompileCase{"certificate leaf[subject.OU] \"x\"", "expected '=' at offset 29"},
        CompileCase{"info[CFBundleVersion] = \"1\"",
                    "unsupported requirement term 'info' at offset 0"},
        CompileCase{"identifier \"a\" && identifier \"b\"", "unexpected character at offset 15"},
        CompileCase{"AND", "unsupported requirement term 'AND' at offset 0"}));

TEST(Requirement, LimitsNestingAndLength) {
  Requirement requirement;
  std::string error;
  const std::string deep = std::string(Requirement::maxNesting, '(') + "anchor apple generic" +
                           std::string(Requirement::maxNesting, ')');
  // Exactly maxNesting parentheses are still accepted; the next case adds one more around them.
  EXPECT_EQ(Requirement::create(deep, requirement, &error), Status::success) << error;
  const std::string deeper = "(" + deep + ")";
  EXPECT_EQ(Requirement::create(deeper, requirement, &error), Status::requirementInvalid);
  // The 33 opening parentheses sit at offsets 0 to 32, and the last of them is the one refused.
  EXPECT_EQ(error, "parentheses nested too deeply at offset 32");

  // A long flat chain is fine up to the size limit.
  std::string chain = "identifier \"x\"";
  while (chain.size() + 20 < Requirement::maxTextSize) chain += " or identifier \"x\"";
  // The chain starts at 14 bytes and grows by 18 a step, ending at 4082 bytes with 227
  // identifiers. They become children of a single anyOf node, so the nesting limit does not apply.
  EXPECT_EQ(Requirement::create(chain, requirement), Status::success);
  // Trailing spaces are valid in the grammar, so only the length can make this text fail.
  chain += std::string(Requirement::maxTextSize, ' ');
  EXPECT_EQ(Requirement::create(chain, requirement, &error), Status::requirementInvalid);
  EXPECT_EQ(error, "requirement longer than 4096 bytes");
}

struct EvaluationCase {
  const char* text;
  RequirementSubject subject;
  bool satisfied;
  // Several cases share one text, so the subject's fields are printed too; a missing unit shows as
  // no_OU.
  friend void PrintTo(const EvaluationCase& c, std::ostream* out) {
    *out << CompileCase::printable(c.text) << "_for_"
         << CompileCase::printable(c.subject.identifier) << "_"
         << CompileCase::printable(c.subject.leafOrganizationalUnit.value_or("no_OU"))
         << (c.subject.anchoredAtPlatformRoot ? "_anchored" : "");
  }
};

class RequirementEvaluationTest : public ::testing::TestWithParam<EvaluationCase> {};

TEST_P(RequirementEvaluationTest, Evaluates) {
  const EvaluationCase& c = GetParam();
  Requirement requirement;
  // This must stop the test: a requirement that failed to compile is satisfied by nothing, and
  // would pass the cases that expect false.
  ASSERT_EQ(Requirement::create(c.text, requirement), Status::success);
  EXPECT_EQ(requirement.isSatisfiedBy(c.subject), c.satisfied);
}

constexpr const char* client =
    "anchor apple generic and certificate leaf[subject.OU] = \"KAVRELTEAM\"";

// The first five rows start from a subject that satisfies client and then spoil one fact at a
// time. The identifier rows show that comparison is exact, by case and by length. The rows with
// "a" and "b" pin down precedence: unanchored "a" passes without parentheses, because "and" takes
// only "b", and fails once parentheses group the two identifiers.
INSTANTIATE_TEST_SUITE_P(
    Subjects, RequirementEvaluationTest,
    ::testing::Values(
        EvaluationCase{client, {"com.tamsel.kavrel", "KAVRELTEAM", true}, true},
        EvaluationCase{client, {"com.tamsel.kavrel", "KAVRELTEAM", false}, false},
        EvaluationCase{client, {"com.tamsel.kavrel", "OTHERTEAM1", true}, false},
        EvaluationCase{client, {"com.tamsel.kavrel", "kavrelteam", true}, false},
        EvaluationCase{client, {"com.tamsel.kavrel", std::nullopt, true}, false},
        EvaluationCase{"identifier \"com.tamsel.kavrel\"", {"com.tamsel.kavrel", {}, false}, true},
        EvaluationCase{"identifier \"com.tamsel.kavrel\"", {"com.Tamsel.kavrel", {}, false}, false},
        EvaluationCase{
            "identifier \"com.tamsel.kavrel\"", {"com.tamsel.kavrel.x", {}, false}, false},
        EvaluationCase{"identifier \"a\" or identifier \"b\" and anchor apple generic",
                       {"a", {}, false},
                       true},
        EvaluationCase{"identifier \"a\" or identifier \"b\" and anchor apple generic",
                       {"b", {}, false},
                       false},
        EvaluationCase{"(identifier \"a\" or identifier \"b\") and anchor apple generic",
                       {"a", {}, false},
                       false},
        EvaluationCase{"identifier \"q\\\"\"", {"q\"", {}, false}, true}));

TEST(Requirement, AnEmptyRequirementIsSatisfiedByNothing) {
  // The subject has all its fields filled in, so the refusal can come only from the requirement
  // being empty.
  EXPECT_FALSE(Requirement().isSatisfiedBy({"a", "B", true}));
}

}  // namespace
}  // namespace kavrel::codesign
