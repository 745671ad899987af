/*
 * Encodes a request and a reply and decodes them back, then gives both decoders messages that
 * break the NUL-separated format or its limits.
 */
#include "platform/launchd/control_protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kavrel::launchd {
namespace {

using namespace std::string_literals;

TEST(ControlProtocol, RequestsAndRepliesSurviveTheRoundTrip) {
  Request request{{"bootstrap", "gui/501", "/Users/alice/Library/LaunchAgents/a b.plist"}};
  std::optional<Request> decoded = decodeRequest(encodeRequest(request));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->fields, request.fields);
  Reply reply{113, "", "Could not find service\n"};
  std::optional<Reply> back = decodeReply(encodeReply(reply));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, 113);
  EXPECT_EQ(back->err, reply.err);
}

TEST(ControlProtocol, RefusesMalformedMessages) {
  EXPECT_FALSE(decodeRequest(""));
  EXPECT_FALSE(decodeRequest("\0gui/501"s));
  EXPECT_FALSE(decodeRequest(std::string(kMaxRequestSize + 1, 'a')));
  // The s suffix keeps the embedded NULs, where a plain literal would end at the first. The cases
  // have too few or too many fields, a status that is not purely digits, or one just outside 0 to
  // 255.
  for (const std::string& reply :
       {""s, "0"s, "0\0out"s, "x\0\0"s, "-1\0\0"s, "256\0\0"s, "1\0a\0b\0c"s, " 1\0\0"s}) {
    EXPECT_FALSE(decodeReply(reply)) << reply;
  }
}

}  // namespace
}  // namespace kavrel::launchd
