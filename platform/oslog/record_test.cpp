/*
 * Checks that a record survives the trip through its store line, that damaged lines are refused,
 * and that the text helpers hold at their edges. The line tests share one sample record and damage
 * its stored form in one place at a time, so a refusal points to a single cause.
 */
#include "platform/oslog/record.h"

#include <gtest/gtest.h>

namespace kavrel::oslog {
namespace {

Record sample() {
  Record r;
  r.time = 1'700'000'000'123'456'789;
  r.type = LogType::error;
  r.pid = 42;
  r.uid = 501;
  r.process = "/usr/libexec/some tool";
  r.subsystem = "com.kavrel.test";
  r.category = "records";
  // Seven bytes, which the test of malformed lines cuts off by that length.
  r.message = "refused";
  return r;
}

TEST(Record, ALineIsOneRecordWhateverItsTextsHold) {
  Record r = sample();
  // A sender trying to end its line and forge another one after it.
  r.message = "one\n1\t0\t1\t0\t/sbin/launchd\tcom.kavrel.app.helper\tx\tforged\ttab\\end\x01\x7f";
  // Written raw, this tab would make a ninth field.
  r.category = "a\tb";
  const std::string line = storeLine(r);
  // The first line end found is the final one, so the message's own was escaped.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  const auto back = parseStoreLine(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
}

TEST(Record, MalformedLinesAreNotRecords) {
  std::string line = storeLine(sample());
  line.pop_back();
  for (const std::string& bad : {
           std::string(""), line.substr(0, line.rfind('\t')),  // a field short
           line + "\textra",                                   // a field too many
           "x" + line,                                         // time not a number
           line.substr(0, line.size() - 7) + "bad\\q",         // unknown escape
           line + "\\",                                        // escape cut off
           line + "\\x4",                                      // hex escape cut off
       }) {
    EXPECT_FALSE(parseStoreLine(bad)) << bad;
  }
  std::string badType = line;
  // Overwrites two characters, so the sample's type must be one that prints with two digits;
  // otherwise the tab after it would go too.
  badType.replace(badType.find('\t') + 1, 2, "99");
  EXPECT_FALSE(parseStoreLine(badType));
}

TEST(Record, TextThatIsNotUtf8IsMadeSo) {
  EXPECT_EQ(validUtf8("plain é"), "plain é");
  // The literal is split because \xff followed directly by b would be read as one longer hex
  // escape.
  EXPECT_EQ(validUtf8("a\xff"
                      "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(validUtf8("\xC3"), "\xEF\xBF\xBD");                  // cut short
  // Each of the two bytes gets its own replacement.
  EXPECT_EQ(validUtf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
}

TEST(Record, TypesByName) {
  for (const LogType t :
       {LogType::defaultType, LogType::info, LogType::debug, LogType::error, LogType::fault}) {
    EXPECT_EQ(typeNamed(typeName(t)), t);
  }
  EXPECT_EQ(typeNamed("error"), LogType::error);
  EXPECT_EQ(typeNamed("FAULT"), LogType::fault);
  // An unknown name gives no type, where typeName falls back to "Default".
  EXPECT_FALSE(typeNamed("warning"));
  EXPECT_EQ(processName("/usr/bin/logger"), "logger");
  EXPECT_EQ(processName(""), "");
}

}  // namespace
}  // namespace kavrel::oslog
