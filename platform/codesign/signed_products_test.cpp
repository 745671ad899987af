// The build's signed products are the form that ships: stripped, signed after stripping, and
// linked to their debug information in a file beside them, where debuggers and the
// sanitizers' symbolizer find it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/codesign/testing.h"

namespace kavrel::codesign {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string readelf = "/usr/bin/readelf";
const std::string addr2line = "/usr/bin/addr2line";

// The "ID PATH" lines the build writes for every product it signs.
std::vector<std::pair<std::string, std::string>> signedProducts() {
  std::vector<std::pair<std::string, std::string>> products;
  std::ifstream list(KAVREL_SIGNED_PRODUCTS);
  std::string line;
  while (std::getline(list, line)) {
    const std::size_t space = line.find(' ');
    if (space != std::string::npos)
      products.emplace_back(line.substr(0, space), line.substr(space + 1));
  }
  return products;
}

// Section names with their types, one line each, as readelf shows them.
std::string sections(const std::string& file) {
  const testing::ToolResult shown = testing::run(readelf, {"--sections", "--wide", file});
  EXPECT_EQ(shown.status, 0) << file << ": " << shown.err;
  return shown.out;
}

TEST(SignedProducts, AreStrippedSignedAndLinkedToTheirDebugInformation) {
  const auto products = signedProducts();
  ASSERT_FALSE(products.empty());
  for (const auto& [identifier, path] : products) {
    SCOPED_TRACE(path);
    const std::string shipped = sections(path);
    EXPECT_THAT(shipped, Not(HasSubstr(" .debug_info ")));
    EXPECT_THAT(shipped, Not(HasSubstr(" .symtab ")));
    EXPECT_THAT(shipped, HasSubstr(" .gnu_debuglink "));
    // The debug file holds the debug information itself, not just its place.
    EXPECT_THAT(sections(path + ".debug"), ::testing::ContainsRegex(" \\.debug_info +PROGBITS "));

    const testing::ToolResult verified =
        testing::run(KAVREL_CODESIGN_TOOL,
                     {"--verify", "--anchors", KAVREL_IDENTITY_DIR "/RootCertificates.pem", path});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    const testing::ToolResult displayed = testing::run(KAVREL_CODESIGN_TOOL, {"--display", path});
    EXPECT_THAT(displayed.out, HasSubstr("Identifier=" + identifier + "\n"));
  }
}

// Where peerFrame lies in the build-signed peer, as the peer itself reports it.
std::string peerFrameAddress(const testing::ToolResult& ran) {
  return "0x" + ran.out.substr(0, ran.out.find('\n'));
}

TEST(SignedProducts, DebuggersFindTheSourceOfAFrameOnlyThroughTheDebugFile) {
  const testing::ToolResult ran = testing::run(KAVREL_BUILD_SIGNED_PEER, {"frame"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  const std::string address = peerFrameAddress(ran);

  const testing::ToolResult found =
      testing::run(addr2line, {"--functions", "--exe", KAVREL_BUILD_SIGNED_PEER, address});
  EXPECT_EQ(found.out.substr(0, found.out.find('\n')), "peerFrame");
  EXPECT_THAT(found.out, HasSubstr("testdata/peer.cpp:"));

  // The same file without its debug file beside it names nothing.
  testing::TemporaryFolder alone;
  const std::string copy = alone.path("peer");
  ASSERT_TRUE(testing::copyFile(KAVREL_BUILD_SIGNED_PEER, copy));
  const testing::ToolResult lost = testing::run(addr2line, {"--functions", "--exe", copy, address});
  EXPECT_THAT(lost.out, HasSubstr("??"));
  EXPECT_THAT(lost.out, Not(HasSubstr("peer.cpp")));
}

TEST(SignedProducts, SanitizerStackTracesNameTheSourceOfAFrame) {
#ifndef KAVREL_SANITIZED
  GTEST_SKIP() << "built without a sanitizer";
#endif
  const testing::ToolResult ran = testing::run(KAVREL_BUILD_SIGNED_PEER, {"frame"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_THAT(ran.err, ::testing::ContainsRegex("in peerFrame [^ ]*testdata/peer\\.cpp:[0-9]+"));
}

}  // namespace
}  // namespace kavrel::codesign
