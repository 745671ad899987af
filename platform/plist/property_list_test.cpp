/*
 * Holds the reader and the writer to one format: what the writer emits must read back unchanged,
 * and malformed input must be refused with a message. document() puts the standard frame around a
 * value, and its text serves both as the reader's input and as the writer's expected output. The
 * tests cover accepted values, layout, refusals, references, escaping and the line named in a
 * message, and each builds its own values.
 */
#include "platform/plist/property_list.h"

#include <gtest/gtest.h>

#include <string>

namespace kavrel::plist {
namespace {

// The frame matches the start and end of write()'s result byte for byte, so comparing the two also
// checks the declaration and the DOCTYPE. `value` goes in unescaped, and for such a comparison it
// must end with a line feed, since write() puts </plist> on a line of its own.
std::string document(const std::string& value) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n" +
         value + "</plist>\n";
}

TEST(PropertyList, ReadsEveryKindOfValueInOrder) {
  Value value;
  std::string error;
  ASSERT_TRUE(parse(document("<dict>\n"
                             "\t<key>b</key><string>x &amp; &lt;y&gt;</string>\n"
                             "\t<key>a</key><array><true/><false/><integer>-12</integer>"
                             "<real>1.5e3</real><date>2024-01-02T03:04:05Z</date>"
                             "<data>AAEC</data><dict/></array>\n"
                             "</dict>\n"),
                    value, error))
      << error;
  ASSERT_EQ(value.type, Value::Type::dictionary);
  // Asserted rather than expected: the indexing below would read past the end of a shorter vector.
  ASSERT_EQ(value.dictionary.size(), 2u);
  // "b" stands first because it was read first; a sorted dictionary would put "a" here.
  EXPECT_EQ(value.dictionary[0].key, "b");
  EXPECT_EQ(value.find("b")->text, "x & <y>");
  const Value& array = *value.find("a");
  ASSERT_EQ(array.array.size(), 7u);
  EXPECT_TRUE(array.array[0].boolean);
  EXPECT_FALSE(array.array[1].boolean);
  // A number stays as the text that was read, so writing it again cannot change its form.
  EXPECT_EQ(array.array[2].text, "-12");
  EXPECT_EQ(array.array[6].type, Value::Type::dictionary);
  EXPECT_EQ(value.find("missing"), nullptr);
}

TEST(PropertyList, WritesWhatItReadsInThePlatformLayout) {
  Value job;
  job.type = Value::Type::dictionary;
  job.set("Label", Value::string("com.example.a&b"));
  Value services;
  services.type = Value::Type::dictionary;
  Value yes;
  yes.type = Value::Type::boolean;
  yes.boolean = true;
  services.set("com.example", yes);
  job.set("MachServices", services);
  // Label must keep its place before MachServices. An appended second Label would also give a list
  // that the reader refuses for its duplicate key.
  job.set("Label", Value::string("com.example.job"));  // replaced in place
  const std::string text = write(job);
  EXPECT_EQ(text, document("<dict>\n"
                           "\t<key>Label</key>\n"
                           "\t<string>com.example.job</string>\n"
                           "\t<key>MachServices</key>\n"
                           "\t<dict>\n"
                           "\t\t<key>com.example</key>\n"
                           "\t\t<true/>\n"
                           "\t</dict>\n"
                           "</dict>\n"));
  Value again;
  std::string error;
  ASSERT_TRUE(parse(text, again, error)) << error;
  // Value has no comparison of its own, so equal output stands for equal values.
  EXPECT_EQ(write(again), text);
  // The top value need not be a dictionary; a single string makes a complete list.
  EXPECT_EQ(write(Value::string("<&>")), document("<string>&lt;&amp;&gt;</string>\n"));
  // A carriage return, read from a reference, is written as one.
  ASSERT_TRUE(parse(document("<string>a&#13;b</string>\n"), again, error)) << error;
  EXPECT_EQ(again.text, "a\rb");
  EXPECT_EQ(write(again), document("<string>a&#13;b</string>\n"));
}

TEST(PropertyList, RefusesWhatIsNotAWellFormedList) {
  // Arrays nested maxNesting + 2 deep, 34 with the limit at 32. Every one is closed, so depth is
  // the only fault.
  std::string nested;
  for (int i = 0; i < maxNesting + 2; ++i) nested += "<array>";
  for (int i = 0; i < maxNesting + 2; ++i) nested += "</array>";
  // Each document should break just the rule it is named after: the loop below checks that it is
  // refused with some message, not which one, so a second fault could hide a rule that no longer
  // works.
  const struct {
    const char* name;
    std::string xml;
  } cases[] = {
      {"not XML", "plist"},
      {"no plist element", "<?xml version=\"1.0\"?><dict/>"},
      {"two values", "<plist><string/><string/></plist>"},
      {"no value", "<plist></plist>"},
      {"unknown element", "<plist><map/></plist>"},
      {"key without value", "<plist><dict><key>a</key></dict></plist>"},
      {"value without key", "<plist><dict><string>a</string></dict></plist>"},
      {"duplicate key", "<plist><dict><key>a</key><true/><key>a</key><false/></dict></plist>"},
      {"text in a dict", "<plist><dict>x<key>a</key><true/></dict></plist>"},
      {"element in a string", "<plist><string>a<b/></string></plist>"},
      {"content in true", "<plist><true>1</true></plist>"},
      {"bad integer", "<plist><integer>12a</integer></plist>"},
      {"bad real", "<plist><real>1..2</real></plist>"},
      {"bad date", "<plist><date>2024-01-02 03:04:05</date></plist>"},
      {"bad data", "<plist><data>AA*=</data></plist>"},
      {"attribute on a value", "<plist><string id=\"x\">a</string></plist>"},
      {"NUL by reference", "<plist><string>a&#0;b</string></plist>"},
      {"NUL by hexadecimal reference", "<plist><string>a&#x00;b</string></plist>"},
      {"surrogate by reference", "<plist><string>&#xD800;</string></plist>"},
      {"reference beyond Unicode", "<plist><string>&#x110000;</string></plist>"},
      {"upper-case X in a reference", "<plist><string>&#X41;</string></plist>"},
      {"bare ampersand", "<plist><string>Tom & Jerry</string></plist>"},
      {"bare ampersand in a key", "<plist><dict><key>a&b</key><true/></dict></plist>"},
      {"ampersand at the end", "<plist><string>Tom &</string></plist>"},
      {"undefined entity", "<plist><string>Tom &Jerry;</string></plist>"},
      {"bare ampersand in an attribute", "<plist version=\"1&0\"><true/></plist>"},
      {"]]> in text", "<plist><string>a]]>b</string></plist>"},
      {"control character", "<plist><string>a\x01b</string></plist>"},
      {"not UTF-8", "<plist><string>a\xC3(</string></plist>"},
      {"internal DOCTYPE subset",
       "<!DOCTYPE plist [<!ENTITY e \"x\">]><plist><string>a</string></plist>"},
      {"nested too deeply", "<plist>" + nested + "</plist>"},
      {"too large", "<plist><string>" + std::string(maxDocumentSize, 'a') + "</string></plist>"},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so a message left by an earlier one cannot satisfy the check for a
    // non-empty error.
    Value value;
    std::string error;
    EXPECT_FALSE(parse(c.xml, value, error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
}

TEST(PropertyList, ResolvesTheReferencesXmlDefinesAndKeepsCdataAndCommentsAsWritten) {
  Value value;
  std::string error;
  // The comment holds a bare '&', which is refused in ordinary text but has no meaning inside a
  // comment or CDATA.
  ASSERT_TRUE(parse(document("<!-- Tom & Jerry --><array><string>&quot;&apos;&#65;&#x42;&#xe9;"
                             "&#x1F600;</string><string><![CDATA[Tom & <Jerry>]]></string>"
                             "</array>\n"),
                    value, error))
      << error;
  ASSERT_EQ(value.array.size(), 2u);
  // Decimal 65 is 'A' and hexadecimal 42 is 'B'. The last two references need two and four bytes
  // of UTF-8, so multi-byte encoding is covered too.
  EXPECT_EQ(value.array[0].text, "\"'AB\u00e9\U0001F600");
  EXPECT_EQ(value.array[1].text, "Tom & <Jerry>");
}

TEST(PropertyList, EscapedTextIsReadBackAsItWas) {
  // The "\r\n" pair is the hard part: written raw it would be read back as a single line feed.
  // Quotes need no escape in element content.
  const std::string text = "Tom & Jerry <home> \r\n\"'";
  Value value;
  std::string error;
  ASSERT_TRUE(parse(document("<string>" + escaped(text) + "</string>\n"), value, error)) << error;
  EXPECT_EQ(value.text, text);
  // Text without special characters comes through unchanged, spaces and slashes included.
  EXPECT_EQ(escaped("/Users/alice/Library/a b"), "/Users/alice/Library/a b");
}

TEST(PropertyList, NamesTheLineOfTheFault) {
  Value value;
  std::string error;
  ASSERT_FALSE(parse("<plist>\n<dict>\n<key>a</key>\n<integer>x</integer>\n</dict>\n</plist>",
                     value, error));
  EXPECT_EQ(error, "line 4: malformed <integer>");
  ASSERT_FALSE(parse("<plist>\n<string>Tom &Jerry;</string>\n</plist>", value, error));
  EXPECT_EQ(error, "line 2: undefined reference &Jerry;");
  ASSERT_FALSE(parse("<plist>\n\n<string>Tom & Jerry</string>\n</plist>", value, error));
  EXPECT_EQ(error, "line 3: '&' that starts no reference");
}

}  // namespace
}  // namespace kavrel::plist
