/*
 * Checks the predicate language, the output styles and the reading of durations and dates against
 * fixed records and texts. Two records that differ in all but their time serve as samples, and
 * each predicate case says which of them it must match. The tests of styles and times run with TZ
 * set to UTC, since the expected texts and the dates without a zone depend on the local time.
 */
#include "platform/oslog/predicate.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "platform/oslog/show.h"

namespace kavrel::oslog {
namespace {

// The time is in nanoseconds. Its last digits show that the styles cut and do not round:
// .123456789 is printed as .123456, where rounding would give .123457, and as .123 in the compact
// style.
Record helperError() {
  Record r;
  r.time = 1'798'249'205'123'456'789;  // 2026-12-26 01:40:05.123456 UTC
  r.type = LogType::error;
  r.pid = 321;
  r.uid = 0;
  r.process = "/Library/PrivilegedHelperTools/com.kavrel.app.helper";
  r.subsystem = "com.kavrel.app.helper";
  r.category = "authorization";
  r.message = "refused pid 77: not signed";
  return r;
}

// Starts from helperError() and replaces everything but the time, so that a predicate on another
// field can tell the two apart. The empty category stands for a sender that gave none.
Record watchdogLine() {
  Record r = helperError();
  r.type = LogType::defaultType;
  r.pid = 900;
  r.uid = 501;
  r.process = "/usr/bin/logger";
  r.subsystem = "com.kavrel.wakelatch.watchdog";
  r.category = "";
  r.message = "restored sleep";
  return r;
}

struct PredicateCase {
  const char* predicate;
  bool helper;    // whether helperError() matches
  bool watchdog;  // whether watchdogLine() matches
};

// Each predicate is tried on both records, so one that matched everything or nothing would be
// noticed in the cases that expect one of them. The parenthesised case shows that grouping is
// kept: without the parentheses, `process == "logger"` alone would match the watchdog line, whose
// userID is 501 and not 0.
TEST(Predicate, MatchesAsTheMacsLanguageSpellsIt) {
  for (const auto& c : {
           PredicateCase{"subsystem == \"com.kavrel.app.helper\"", true, false},
           PredicateCase{"subsystem = 'com.kavrel.app.helper'", true, false},
           PredicateCase{"subsystem BEGINSWITH \"com.kavrel\"", true, true},
           PredicateCase{"subsystem beginswith \"com.kavrel.w\"", false, true},
           PredicateCase{"subsystem ENDSWITH \"watchdog\"", false, true},
           PredicateCase{"eventMessage CONTAINS \"signed\"", true, false},
           PredicateCase{"eventMessage CONTAINS[c] \"RESTORED\"", false, true},
           PredicateCase{"eventMessage CONTAINS \"RESTORED\"", false, false},
           PredicateCase{"category == \"authorization\"", true, false},
           PredicateCase{"process == \"logger\"", false, true},
           PredicateCase{"processImagePath BEGINSWITH \"/Library/\"", true, false},
           PredicateCase{"messageType == error", true, false},
           PredicateCase{"messageType == \"default\"", false, true},
           PredicateCase{"messageType == 16", true, false},
           PredicateCase{"messageType != error", false, true},
           PredicateCase{"processID == 900", false, true},
           PredicateCase{"userID == 501", false, true},
           PredicateCase{"subsystem BEGINSWITH \"com.kavrel\" AND messageType == error", true,
                         false},
           PredicateCase{"process == \"logger\" OR category == \"authorization\"", true, true},
           PredicateCase{"process == \"logger\" || category == \"authorization\" && userID == 501",
                         false, true},  // AND binds tighter
           PredicateCase{"(process == \"logger\" || category == \"authorization\") && userID == 0",
                         true, false},
           PredicateCase{"NOT subsystem == \"com.kavrel.app.helper\"", false, true},
           PredicateCase{"!(messageType == error)", false, true},
           PredicateCase{"subsystem == \"com.kavrel.app.helper\" and not processID == 1", true,
                         false},
       }) {
    auto parsed = Predicate::parse(c.predicate);
    // What follows << is evaluated only when the assertion fails, which is when the variant holds
    // the message; otherwise std::get<std::string> would throw.
    ASSERT_TRUE(std::holds_alternative<Predicate>(parsed))
        << c.predicate << ": " << std::get<std::string>(parsed);
    const Predicate& p = std::get<Predicate>(parsed);
    EXPECT_EQ(p.matches(helperError()), c.helper) << c.predicate;
    EXPECT_EQ(p.matches(watchdogLine()), c.watchdog) << c.predicate;
  }
  // A default-constructed predicate stands for no filter.
  EXPECT_TRUE(Predicate().matches(helperError()));
}

// Positions count from 1, and a mistake found at the end of the text is placed one past it:
// `subsystem` has 9 characters, so the absent operator is reported at 10. An operator or value of
// the wrong sort is reported where it starts, as with "warning" at 16.
TEST(Predicate, AMistakeIsSaidWithWhereItIs) {
  struct Case {
    const char* predicate;
    const char* message;
  };
  for (const auto& c : {
           Case{"", "unexpected end of predicate"},
           Case{"sender == \"x\"", "unknown key \"sender\" at character 1"},
           Case{"subsystem", "expected an operator after \"subsystem\" at character 10"},
           Case{"subsystem LIKE \"x\"", "expected an operator after \"subsystem\" at character 11"},
           Case{"subsystem ==", "expected a value after \"==\" at character 13"},
           Case{"subsystem == com", "expected a quoted string for subsystem at character 14"},
           Case{"subsystem == \"x", "unterminated string at character 14"},
           Case{"(subsystem == \"x\"", "missing \")\" for the \"(\" at character 1"},
           Case{"subsystem == \"x\")", "unexpected \")\" at character 17"},
           Case{"subsystem == \"x\" AND", "unexpected end of predicate"},
           Case{"messageType == warning",
                "unknown message type \"warning\" at character 16 (default, info, debug, error, "
                "fault)"},
           Case{"messageType BEGINSWITH \"e\"",
                "\"BEGINSWITH\" does not apply to messageType at "
                "character 13"},
           Case{"processID == \"1\"", "expected a number for processID at character 14"},
           Case{"subsystem == \"x\" # y", "unexpected \"#\" at character 18"},
       }) {
    auto parsed = Predicate::parse(c.predicate);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.predicate;
    EXPECT_EQ(std::get<std::string>(parsed), c.message) << c.predicate;
  }
  // Without the parser's limit, each of these characters would take another level of recursion and
  // the stack could run out. The limit is passed at the 65th, and a message comes back as for any
  // other mistake.
  EXPECT_TRUE(std::holds_alternative<std::string>(Predicate::parse(std::string(100'000, '('))));
  EXPECT_TRUE(std::holds_alternative<std::string>(Predicate::parse(std::string(100'000, '!'))));
}

// Fixes the local time zone for one test and puts the environment back after it, because TZ
// belongs to the whole process and later tests share it.
class Styles : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    if (tz != nullptr) saved_ = tz;
    setenv("TZ", "UTC", 1);
    // The C library keeps the zone it read before; tzset makes it read the changed TZ. TearDown
    // needs it again for the same reason.
    tzset();
  }
  void TearDown() override {
    if (saved_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", saved_.c_str(), 1);
    }
    tzset();
  }
  std::string saved_;
};

// One record in each style, compared to the last space, since programs may read these columns. The
// type is spelled "Error" in the standard and JSON forms, "E" in the compact one, and does not
// appear in the syslog one.
TEST_F(Styles, EachAsTheMacPrintsIt) {
  const Record r = helperError();
  struct Case {
    Style style;
    const char* line;
  };
  for (const auto& c : {
           Case{Style::standard,
                "2026-12-26 01:40:05.123456+0000 Error       321     com.kavrel.app.helper: "
                "[com.kavrel.app.helper:authorization] refused pid 77: not signed\n"},
           Case{Style::compact,
                "2026-12-26 01:40:05.123 E  com.kavrel.app.helper[321] "
                "[com.kavrel.app.helper:authorization] refused pid 77: not signed\n"},
           Case{Style::syslog,
                "2026-12-26 01:40:05.123456+0000  localhost com.kavrel.app.helper[321]: "
                "[com.kavrel.app.helper:authorization] refused pid 77: not signed\n"},
           Case{Style::ndjson,
                "{\"timestamp\":\"2026-12-26 01:40:05.123456+0000\",\"messageType\":\"Error\","
                "\"eventType\":\"logEvent\",\"processID\":321,\"userID\":0,"
                "\"processImagePath\":\"/Library/PrivilegedHelperTools/com.kavrel.app.helper\","
                "\"subsystem\":\"com.kavrel.app.helper\",\"category\":\"authorization\","
                "\"eventMessage\":\"refused pid 77: not signed\"}\n"},
       }) {
    EXPECT_EQ(formatRecord(r, c.style), c.line);
  }
  // The category is empty already, so with the subsystem cleared the whole "[subsystem:category]"
  // part goes, and an empty process path is shown as "?". The quote and the tab stay raw in the
  // compact style but must be escaped in JSON.
  Record bare = watchdogLine();
  bare.subsystem.clear();
  bare.process.clear();
  bare.message = "quote \" and\ttab";
  EXPECT_EQ(formatRecord(bare, Style::compact),
            "2026-12-26 01:40:05.123 Df ?[900] quote \" and\ttab\n");
  EXPECT_NE(formatRecord(bare, Style::json).find("\"eventMessage\":\"quote \\\" and\\ttab\""),
            std::string::npos);
  // This style prints no line of column names above the records.
  EXPECT_EQ(heading(Style::syslog), "");
}

// Durations and dates are both in nanoseconds, so 5m is 300 s, or 300'000'000'000. A number
// without a unit counts as seconds.
TEST_F(Styles, TimesAsTheOptionsTakeThem) {
  EXPECT_EQ(durationOf("5m"), 300'000'000'000);
  EXPECT_EQ(durationOf("30s"), 30'000'000'000);
  EXPECT_EQ(durationOf("30"), 30'000'000'000);
  EXPECT_EQ(durationOf("2h"), 7200'000'000'000);
  EXPECT_EQ(durationOf("1d"), 86400'000'000'000);
  // The last one is well formed but far too large: about 10^14 days is some 8.6 * 10^27 ns, beyond
  // 64 bits, and must be refused rather than wrap around.
  for (const char* bad : {"", "m", "-5m", "5x", "5 m", "99999999999999d"}) {
    EXPECT_FALSE(durationOf(bad)) << bad;
  }
  // A time left out counts as zero: without seconds it is 01:40:00, and a date alone is midnight.
  // With a zone the offset is taken off, so 02:40:05+0100 is the same instant as 01:40:05 in UTC.
  EXPECT_EQ(dateOf("2026-12-26 01:40:05"), 1'798'249'205'000'000'000);
  EXPECT_EQ(dateOf("2026-12-26 01:40"), 1'798'249'200'000'000'000);
  EXPECT_EQ(dateOf("2026-12-26"), 1'798'243'200'000'000'000);
  EXPECT_EQ(dateOf("2026-12-26 02:40:05+0100"), 1'798'249'205'000'000'000);
  EXPECT_EQ(dateOf("2026-12-26 01:40:05 Z"), 1'798'249'205'000'000'000);
  // A zone is a sign and four digits: a second sign is no zone.
  for (const char* bad : {"yesterday", "2026-12-26 01:40:05 CET", "2026-12-26 01:40:05+01",
                          "2026-12-26 01:40:05+-130", "2026-12-26 01:40:05+0160"}) {
    // "+0160" has the right shape but is refused too, as its minutes reach 60.
    EXPECT_FALSE(dateOf(bad)) << bad;
  }
  // 1000 ns past the second is one microsecond, which must keep its leading zeros: .000001.
  EXPECT_EQ(timestamp(1'798'249'205'000'001'000), "2026-12-26 01:40:05.000001+0000");
}

}  // namespace
}  // namespace kavrel::oslog
