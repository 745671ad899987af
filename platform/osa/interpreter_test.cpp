/*
 * Compiles and runs short scripts and checks each outcome: the result text, a run-time error or a
 * syntax error, the errors with their number and place. The bulk of the cases are rows of one
 * table, built by three helper functions and checked by one parameterized test that branches on
 * the expected kind. The tests after the table cover the setting of shell commands, a shell that
 * cannot start, death by signal, a missing home folder and the text form of an error. Rows with
 * shell commands start real processes.
 */
#include "platform/osa/interpreter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/osa/parser.h"

namespace kavrel::osa {
namespace {

using testing::HasSubstr;

// The folder handed to the runs as the user's home. The expected paths in the table spell out the
// same /Users/alice, so both must change together.
constexpr const char* home = "/Users/alice";

// What a script should come to: its result, a run-time error or a syntax error.
struct Case {
  // Printed through PrintTo when a case fails. The suite has no name generator, so googletest
  // numbers the cases, and a row inserted in the middle shifts the numbers after it while this
  // label stays.
  const char* what;
  std::string source;
  enum { Result, RunError, SyntaxError } expect;
  std::string text;  // the result, or a part of the error message
  int number = 0;
  // Line and column count from 1, and columns count characters, not bytes. For a run-time error
  // this is the statement or expression that raised it: in `return a & missing` column 12 is the
  // undefined variable, not the start of the line.
  SourceLocation at{};
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }
};

// Leaves number and place at their defaults, since the Result branch compares the text alone, and
// compares it whole.
Case result(const char* what, std::string source, std::string text) {
  return Case{what, std::move(source), Case::Result, std::move(text)};
}
// The message is matched as a substring, so a row may give a telling part of it, while number and
// place must match exactly.
Case runError(const char* what, std::string source, int number, std::string message,
              SourceLocation at) {
  return Case{what, std::move(source), Case::RunError, std::move(message), number, at};
}
// The number falls back to errors::syntax, which fits all rows but the two about a repeated run
// handler; these pass errors::duplicateRunHandler.
Case syntaxError(const char* what, std::string source, std::string message, SourceLocation at,
                 int number = errors::syntax) {
  return Case{what, std::move(source), Case::SyntaxError, std::move(message), number, at};
}

class Scripts : public testing::TestWithParam<Case> {};

// Compiles the case and runs it unless a syntax error was expected. The ASSERT checks leave the
// test at once, which guards the optionals dereferenced after them; the EXPECT checks let the
// remaining comparisons go on.
TEST_P(Scripts, ComeToTheirOutcome) {
  const Case& c = GetParam();
  ScriptError error;
  const std::optional<Script> script = Script::compile(c.source, error);
  if (c.expect == Case::SyntaxError) {
    ASSERT_FALSE(script) << "compiled";
    EXPECT_THAT(error.message, HasSubstr(c.text));
    EXPECT_EQ(error.number, c.number);
    ASSERT_TRUE(error.location);
    EXPECT_EQ(error.location->line, c.at.line);
    EXPECT_EQ(error.location->column, c.at.column);
    return;
  }
  ASSERT_TRUE(script) << describe(error);
  // Environment holds a plain pointer to the shell without owning it, so the shell is a local that
  // lives until the run is over.
  SystemShell shell;
  const RunResult outcome = script->run(Environment{home, &shell});
  if (c.expect == Case::Result) {
    ASSERT_TRUE(outcome.succeeded) << describe(outcome.error);
    EXPECT_EQ(outcome.result, c.text);
    return;
  }
  ASSERT_FALSE(outcome.succeeded) << outcome.result;
  EXPECT_EQ(outcome.error.number, c.number);
  EXPECT_THAT(outcome.error.message, HasSubstr(c.text));
  ASSERT_TRUE(outcome.error.location);
  EXPECT_EQ(*outcome.error.location, c.at);
}

// The places in the error rows can be checked by counting characters. In `return "a\qb"` the quote
// is column 8 and the backslash column 10, where the unknown escape is reported; an unterminated
// string is reported at its opening quote instead. An error at the end of the script points one
// past the last character: `return 1` has 8, hence {2, 9}. The NUL row passes the length 11 to
// std::string, because a plain literal would end at the NUL. Of the 200 opening parentheses, the
// 51st is the one refused.
INSTANTIATE_TEST_SUITE_P(
    Language, Scripts,
    testing::Values(
        result("escaped quote and backslash", R"(return "a\"b\\c")", "a\"b\\c"),
        result("line escapes", R"(return "1\n2\t3\r")", "1\n2\t3\r"),
        result("a string across lines", "return \"a\nb\"", "a\nb"),
        result("concatenation coerces to text", R"(return "a" & "b" & 1 & true)", "ab1true"),
        result("negative number", R"(return "n" & -12)", "n-12"),
        result("quoted form with single quotes", R"(return quoted form of "it's 'x'")",
               R"('it'\''s '\''x'\''')"),
        result("quoted form survives the shell",
               R"(return do shell script "printf %s " & quoted form of "a 'b' $c \\ \"d\"")",
               R"(a 'b' $c \ "d")"),
        result("user application support folder",
               "return POSIX path of (path to application support folder from user domain)",
               "/Users/alice/Library/Application Support/"),
        result("local application support folder",
               "return POSIX path of (path to application support)",
               "/Library/Application Support/"),
        result("system library folder",
               "return POSIX path of (path to library folder from system domain)",
               "/System/Library/"),
        result("home folder", "return POSIX path of (path to home folder)", "/Users/alice/"),
        syntaxError("coercion is not part of the language", "return (path to home folder) as text",
                    "Expected end of line but found identifier", {1, 30}),
        result("a folder joined to text", R"(return "" & (path to home folder))",
               "Macintosh HD:Users:alice:"),
        result("state directory as the scripts compute it",
               "set d to (POSIX path of (path to application support folder from user domain)) & "
               "\"Kavrel/Wakelatch/\"\nreturn quoted form of d",
               "'/Users/alice/Library/Application Support/Kavrel/Wakelatch/'"),
        result("if taken",
               "set x to \"1\"\nif x is \"1\" then\nreturn \"yes\"\nelse\nreturn \"no\"\nend if",
               "yes"),
        result("else taken",
               "set x to \"2\"\nif x is \"1\" then\nreturn \"yes\"\nelse\nreturn \"no\"\nend if",
               "no"),
        result(
            "else if chain",
            "set x to \"b\"\nif x = \"a\" then\nreturn 1\nelse if x = \"b\" then\nreturn 2\nelse\n"
            "return 3\nend if",
            "2"),
        result("one-line if", "set v to \"x\"\nif v is not \"1\" then set v to \"0\"\nreturn v",
               "0"),
        result("bare end closes a block", "if true then\nset v to \"in\"\nend\nreturn v", "in"),
        result(
            "comparison words",
            R"(return "" & ("a" = "a") & ("a" is equal to "b") & ("a" is not equal to "b") & ("a" ≠ "a") & ("a" equals "a"))",
            "truefalsetruefalsetrue"),
        result("values of different classes differ", R"(return "" & ("1" = 1) & (1 = 1))",
               "falsetrue"),
        result("text comparison ignores case",
               R"(return "" & ("ABC" is "abc") & ("É" is "é") & ("e" is "é"))", "truetruefalse"),
        result("and, or, not",
               R"(return "" & (not ("a" is "b") and true) & (false or false) & (not true or true))",
               "truefalsetrue"),
        result("keywords and variables ignore case",
               "ON RUN\nSet Value To \"v\"\nIF VALUE IS \"V\" THEN RETURN value & \"!\"\nEnd Run",
               "v!"),
        result("comments of three kinds",
               "-- a line comment\n# another\n(* a (* nested *) block\nover lines *) return \"c\" "
               "-- end",
               "c"),
        result("continuation joins lines", "return \"a\" & ¬\n   \"b\" & ¬ -- comment\n\"c\"",
               "abc"),
        result("byte order mark", "\xEF\xBB\xBFreturn \"b\"", "b"),
        result("carriage-return line ends", "set x to \"r\"\rreturn x\r\n", "r"),
        result("value of the last statement without return", "set x to \"v\"", "v"),
        result("result holds the last value", "do shell script \"echo 5\"\nreturn result & \"!\"",
               "5!"),
        result("no value", "on run\nend run", ""),
        result("output without its final line end", R"(return do shell script "printf 'a\\n\\n'")",
               "a\n"),
        result("try swallows the error", "try\ndo shell script \"exit 3\"\nend try\nreturn \"on\"",
               "on"),
        result("on error binds message and number",
               "try\ndo shell script \"echo bad >&2; exit 4\"\non error msg number n\nreturn msg & "
               "\"/\" & n\nend try",
               "bad/4"),
        result("on error with an empty error output",
               "try\ndo shell script \"exit 9\"\non error m\nreturn m\nend try",
               "The command exited with a non-zero status."),
        result("return from inside try",
               "try\nreturn \"early\"\non error\nreturn \"handler\"\nend try\nreturn \"late\"",
               "early"),
        result("error caught with its number",
               "try\nerror \"boom\" number 42\non error m number n\nreturn m & n\nend try",
               "boom42"),
        runError("failing shell command",
                 "on run\n  do shell script \"echo oops >&2; exit 3\"\nend run", 3, "oops", {2, 3}),
        runError("error statement", "error \"boom\" number 42", 42, "boom", {1, 1}),
        runError("error without number", "error \"boom\"", errors::generic, "boom", {1, 1}),
        runError("error without message", "error number 7", 7, "An error of type 7 has occurred.",
                 {1, 1}),
        runError("undefined variable", "set a to \"x\"\nreturn a & missing",
                 errors::undefinedVariable, "The variable missing is not defined.", {2, 12}),
        runError("condition that is not boolean", "if \"yes\" then return 1", errors::cantMakeType,
                 "into type boolean", {1, 4}),
        runError("number joined to text", "return 1 & \"a\"", errors::cantMakeType,
                 "Can’t make 1 into type text.", {1, 10}),
        runError("POSIX path of text", "return POSIX path of \"x\"", errors::cantGet,
                 "Can’t get POSIX path of \"x\".", {1, 8}),
        runError("home of the local domain", "return path to home folder from local domain",
                 errors::folderNotFound, "home folder", {1, 8}),
        syntaxError("unterminated string", "set x to \"abc", "but found end of script", {1, 10}),
        syntaxError("unknown escape", R"(return "a\qb")", "Unknown escape", {1, 10}),
        syntaxError("unknown character", "return 1 @ 2", "unknown token", {1, 10}),
        syntaxError("text after a continuation", "return \"a\" ¬ \"b\"", "after", {1, 12}),
        syntaxError("unterminated block comment", "(* open\nreturn 1", "*)", {1, 1}),
        syntaxError("missing then", "if true\nreturn 1\nend if",
                    "Expected “then” but found end of line", {1, 8}),
        syntaxError("end if closing the run handler", "on run\nif true then\nreturn 1\nend run",
                    "Expected “end if” but found “end run”", {4, 1}),
        syntaxError("missing end", "on run\nreturn 1", "Expected “end run” but found end of script",
                    {2, 9}),
        syntaxError("two run handlers", "on run\nend run\non run\nend run",
                    "specified more than once", {3, 1}, errors::duplicateRunHandler),
        syntaxError("run handler and top-level statements", "set x to 1\non run\nend run",
                    "specified more than once", {1, 1}, errors::duplicateRunHandler),
        syntaxError("other handlers", "on idle\nend idle", "Expected “run” but found identifier",
                    {1, 4}),
        syntaxError("keyword as variable", "set then to 1",
                    "Expected variable name but found “then”", {1, 5}),
        syntaxError("two statements on a line", "set x to 1 set y to 2",
                    "Expected end of line but found “set”", {1, 12}),
        syntaxError("missing operand", "return \"a\" &",
                    "Expected expression but found end of script", {1, 13}),
        syntaxError("number too large", "return 99999999999999999999", "too large", {1, 8}),
        syntaxError("invalid UTF-8", "return \"a\"\nreturn \"\xC3\x28\"", "UTF-8", {2, 9}),
        syntaxError("NUL byte", std::string("return \"a\0\"", 11), "UTF-8", {1, 10}),
        syntaxError("deep parentheses", std::string(200, '(') + "1" + std::string(200, ')'),
                    "nested too deeply", {1, 51}),
        syntaxError("long chain of &",
                    "return \"\"" +
                        [] {
                          std::string chain;
                          // Each round adds 5 characters to the 9 of `return ""`, so the nth `&`
                          // stands at column 9 + 5 * (n - 1) + 2. Column 5006 in the expected
                          // place is therefore the 1000th operator, and 1500 rounds go well past
                          // it. There are no parentheses here, so the row covers depth that comes
                          // from operators alone.
                          for (int i = 0; i < 1500; ++i) chain += " & \"\"";
                          return chain;
                        }(),
                    "nested too deeply", {1, 5006})));

// The shell that `do shell script` uses starts commands in "/", with a plain PATH and
// nothing to read.
TEST(DoShellScript, RunsCommandsInAPlainSetting) {
  // The script probes its setting from inside: pwd shows the working folder, echo the search path,
  // and cat copies standard input until it ends. Had the command inherited an open terminal as its
  // input, cat would wait there and the test would hang.
  ScriptError error;
  const auto script =
      Script::compile(R"(return do shell script "pwd; echo $PATH; cat; echo done")", error);
  ASSERT_TRUE(script) << describe(error);
  SystemShell shell;
  const RunResult outcome = script->run(Environment{home, &shell});
  ASSERT_TRUE(outcome.succeeded) << describe(outcome.error);
  // Nothing stands between the PATH line and "done" because cat found no input. The line end after
  // "done" is missing since the result drops the output's final one.
  EXPECT_EQ(outcome.result, "/\n/usr/bin:/bin:/usr/sbin:/sbin\ndone");
}

TEST(DoShellScript, ReportsAShellThatCannotStart) {
  ScriptError error;
  const auto script = Script::compile(R"(do shell script "true")", error);
  ASSERT_TRUE(script);
  // Compiling takes no shell, so the bad path comes to light in the run, as a script error rather
  // than as the exit status of a command.
  SystemShell shell(SystemShellOptions{.shellPath = "/nonexistent/sh"});
  const RunResult outcome = script->run(Environment{home, &shell});
  ASSERT_FALSE(outcome.succeeded);
  EXPECT_EQ(outcome.error.number, errors::componentFailure);
  EXPECT_THAT(outcome.error.message, HasSubstr("could not be started"));
}

// `$$` is the process id of the shell itself, so the shell running the command is killed by the
// signal and has no exit status of its own to return.
TEST(DoShellScript, ReportsASignalAsStatus) {
  ScriptError error;
  const auto script = Script::compile(R"(do shell script "kill -TERM $$")", error);
  ASSERT_TRUE(script);
  SystemShell shell;
  const RunResult outcome = script->run(Environment{home, &shell});
  ASSERT_FALSE(outcome.succeeded);
  // SIGTERM is 15, so the script sees error 143, after the shell convention of 128 plus the signal
  // number.
  EXPECT_EQ(outcome.error.number, 128 + 15);
}

TEST(PathTo, FailsWithoutAHomeFolder) {
  ScriptError error;
  const auto script = Script::compile("path to home folder", error);
  ASSERT_TRUE(script);
  // The script contains no `do shell script`, so the run gets by with a null shell. The absent
  // home makes the path expression fail, with the same number the table expects for the home
  // folder of the local domain.
  const RunResult outcome = script->run(Environment{std::nullopt, nullptr});
  ASSERT_FALSE(outcome.succeeded);
  EXPECT_EQ(outcome.error.number, errors::folderNotFound);
}

TEST(ScriptError, DescribesItselfWithItsPlace) {
  // With a place, the text starts with line and column, 3:7 here; without one, that prefix and its
  // colon drop out. The number closes the text in both forms.
  EXPECT_EQ(describe(ScriptError{-2741, "Expected x.", SourceLocation{3, 7}}),
            "3:7: Expected x. (-2741)");
  EXPECT_EQ(describe(ScriptError{260, "No file.", std::nullopt}), "No file. (260)");
}

}  // namespace
}  // namespace kavrel::osa
