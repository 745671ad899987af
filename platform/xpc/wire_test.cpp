/*
 * Holds the wire format to its contract from both ends: what encode() accepts must decode to an
 * equal frame, and what breaks a limit or the layout must be refused. Encoded frames are cut,
 * patched or extended to reach particular decoding rules. The later tests feed such bytes to
 * FrameBuffer in pieces and check its status and the memory it still holds. The tests share no
 * state.
 */
#include "platform/xpc/wire.h"

#include <gtest/gtest.h>

namespace kavrel::xpc::wire {
namespace {

// The span points into the string and copies nothing, so the string must outlive it and stay
// unchanged meanwhile.
std::span<const std::byte> bytesOf(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

// Drops the four prefix bytes, since decodeBody() takes the body alone. Should encode() fail, out
// stays empty and substr() throws, which ends the test.
std::string bodyOf(const Frame& frame) {
  std::string out;
  EXPECT_TRUE(encode(frame, out));
  return out.substr(kLengthPrefix);
}

TEST(Wire, FramesRoundTrip) {
  // The values sit on edges: a call id with all 64 bits set, a two-byte UTF-8 letter, nil and the
  // empty string as distinct values, and a NUL inside a string, whose length 3 is given because a
  // bare literal would stop at the NUL.
  const std::vector<Frame> frames = {
      {Kind::Call, 1, "pingWithReply:", {}},
      {Kind::Call, ~0ull, "storeName:reply:", {std::string("börje")}},
      {Kind::Reply, 42, {}, {true, std::monostate{}}},
      {Kind::Reply, 43, {}, {false, std::string()}},
      {Kind::Reply, 44, {}, {std::string("a\0b", 3)}},
  };
  for (const Frame& frame : frames) {
    std::string out;
    ASSERT_TRUE(encode(frame, out));
    ASSERT_EQ(bodyLength(std::span<const std::byte, kLengthPrefix>(bytesOf(out).first<4>())),
              out.size() - kLengthPrefix);
    EXPECT_EQ(decodeBody(bytesOf(out).subspan(kLengthPrefix)), frame);
  }
}

TEST(Wire, EncodeRefusesWhatTheOtherSideWouldRefuse) {
  std::string out;
  EXPECT_FALSE(encode({Kind::Call, 1, "", {}}, out));
  EXPECT_FALSE(encode({Kind::Call, 1, "has space:", {}}, out));
  EXPECT_FALSE(encode({Kind::Reply, 1, "selector:", {}}, out));
  EXPECT_FALSE(encode({Kind::Reply, 1, {}, std::vector<Value>(kMaxValues + 1, true)}, out));
  EXPECT_FALSE(encode({Kind::Reply, 1, {}, {std::string("\xff")}}, out));
  // The text alone fills the 1048576 bytes allowed, leaving nothing for kind, call id and count;
  // 20 bytes less, as below, does fit.
  EXPECT_FALSE(encode({Kind::Reply, 1, {}, {std::string(kMaxFrameBody, 'x')}}, out));
  // The refused frames all went to the same string, so one check shows that none of them left a
  // byte behind.
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(encode({Kind::Reply, 1, {}, {std::string(kMaxFrameBody - 20, 'x')}}, out));
}

TEST(Wire, MalformedBodiesAreRefused) {
  const std::string ping = bodyOf({Kind::Call, 1, "pingWithReply:", {}});
  const std::string reply = bodyOf({Kind::Reply, 1, {}, {true, std::string("ok")}});
  struct Case {
    const char* what;
    std::string body;
  };
  // One kind byte and eight for the call id put a reply's value count at offset 9 and its first
  // tag at 10. A ping ends in its zero value count, so cutting three bytes loses the count and two
  // selector characters. The last case sets the count to 0x11, which is 17, one above kMaxValues.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"unknown kind", "\x03" + ping.substr(1)},
      {"short call id", ping.substr(0, 5)},
      {"selector past the end", ping.substr(0, ping.size() - 3)},
      {"no value count", ping.substr(0, ping.size() - 1)},
      {"trailing byte", ping + "x"},
      {"unknown tag", reply.substr(0, 10) + "\x07"},
      {"bool other than 0 or 1",
       [&] {
         std::string b = reply;
         b[11] = 2;  // kind, call id, count, tag, then the bool
         return b;
       }()},
      {"string past the end", reply.substr(0, reply.size() - 1)},
      {"string not UTF-8",
       [&] {
         std::string b = reply;
         b[b.size() - 1] = '\xc0';
         return b;
       }()},
      {"string with a bad continuation byte",
       [&] {
         std::string b = reply;
         b[b.size() - 2] = '\xc3';  // "ok" becomes a lead byte and then 'k'
         return b;
       }()},
      {"selector not printable",
       [&] {
         std::string b = ping;
         b[11] = '\n';
         return b;
       }()},
      {"too many values", bodyOf({Kind::Reply, 1, {}, {}}).substr(0, 9) + "\x11"},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(decodeBody(bytesOf(test.body)), std::nullopt) << test.what;
  }
}

TEST(Wire, ValuesMatchDeclaredTypes) {
  const std::array<WireType, 2> status{WireType::Bool, WireType::OptionalString};
  EXPECT_TRUE(matches(std::vector<Value>{true, std::monostate{}}, status));
  EXPECT_TRUE(matches(std::vector<Value>{false, std::string()}, status));
  EXPECT_FALSE(matches(std::vector<Value>{std::string(), true}, status));
  EXPECT_FALSE(matches(std::vector<Value>{true}, status));
  const std::array<WireType, 1> text{WireType::String};
  EXPECT_FALSE(matches(std::vector<Value>{std::monostate{}}, text));
  // As an argument a nil stands for a string; a bool still does not.
  EXPECT_TRUE(matchesArguments(std::vector<Value>{std::monostate{}}, text));
  EXPECT_TRUE(matchesArguments(std::vector<Value>{true, std::monostate{}}, status));
  EXPECT_FALSE(matchesArguments(std::vector<Value>{true}, text));
  // Nil stands in for strings alone, so it does not fit Bool; the count is short here as well.
  EXPECT_FALSE(matchesArguments(std::vector<Value>{std::monostate{}}, status));
}

TEST(Wire, BufferReassemblesFramesSplitAnywhere) {
  std::string stream;
  std::vector<Frame> sent;
  for (std::uint64_t i = 1; i <= 20; ++i) {
    sent.push_back({Kind::Reply, i, {}, {std::string(i * 3000, 'a')}});
    ASSERT_TRUE(encode(sent.back(), stream));
  }
  const std::size_t largestFrame = 20 * 3000 + 32;
  for (std::size_t piece : {1u, 7u, 4096u, 70000u}) {
    FrameBuffer buffer;
    std::vector<Frame> received;
    std::size_t at = 0;
    Frame frame;
    while (at < stream.size()) {
      const std::size_t n = std::min(piece, stream.size() - at);
      buffer.append(std::as_bytes(std::span(stream).subspan(at, n)));
      at += n;
      // Never much more than one frame and one piece, however long the stream.
      EXPECT_LE(buffer.capacity(), 2 * (largestFrame + piece));
      // One piece can complete several frames: the first 70000 bytes hold the six frames of 3000
      // to 18000 characters, 63000 in all, and part of the seventh. Frames are therefore taken
      // until next() stops, and it must stop with needMore, not malformed.
      FrameBuffer::Status status;
      while ((status = buffer.next(frame)) == FrameBuffer::Status::frame) received.push_back(frame);
      ASSERT_EQ(status, FrameBuffer::Status::needMore);
    }
    EXPECT_EQ(received, sent) << piece;
    EXPECT_FALSE(buffer.holdsPartialFrame());
  }
}

TEST(Wire, BufferRefusesAnOversizedAnnouncementAtOnce) {
  FrameBuffer buffer;
  // One above the limit, 1048577. No body byte follows, so the refusal must come from the prefix
  // alone.
  const std::uint32_t tooLong = kMaxFrameBody + 1;
  buffer.append(std::as_bytes(std::span(&tooLong, 1)));  // little-endian host
  Frame frame;
  EXPECT_EQ(buffer.next(frame), FrameBuffer::Status::malformed);
}

// A prefix that announces the largest body reserves nothing: the buffer holds what came.
TEST(Wire, BufferHoldsOnlyWhatArrived) {
  FrameBuffer buffer;
  const std::uint32_t largest = kMaxFrameBody;
  buffer.append(std::as_bytes(std::span(&largest, 1)));
  const std::string some(100, 'x');
  buffer.append(std::as_bytes(std::span(some)));
  Frame frame;
  EXPECT_EQ(buffer.next(frame), FrameBuffer::Status::needMore);
  EXPECT_TRUE(buffer.holdsPartialFrame());
  // At most 208 bytes, twice the 104 that arrived, against the 1048576 announced.
  EXPECT_LE(buffer.capacity(), 2 * (sizeof(largest) + some.size()));

  // Once the frames are taken the buffer lets go of its memory.
  FrameBuffer small;
  std::string bytes;
  ASSERT_TRUE(encode({Kind::Reply, 1, {}, {true}}, bytes));
  small.append(std::as_bytes(std::span(bytes)));
  EXPECT_EQ(small.next(frame), FrameBuffer::Status::frame);
  EXPECT_FALSE(small.holdsPartialFrame());
  // Clearing a vector keeps its capacity, so zero means the storage itself was released.
  EXPECT_EQ(small.capacity(), 0u);
  EXPECT_EQ(small.framesTaken(), 1u);
}

// A peer that sent one large frame and then always has the next one begun holds no more
// than what waits.
TEST(Wire, BufferLetsALargeFrameGoWhileTheNextOneArrives) {
  std::string bytes;
  ASSERT_TRUE(encode({Kind::Reply, 1, {}, {std::string(kMaxFrameBody - 20, 'x')}}, bytes));
  std::string next;
  ASSERT_TRUE(encode({Kind::Reply, 2, {}, {true}}, next));
  // Three bytes are less than a prefix, so the second frame's length is still unknown when the
  // first is taken.
  bytes += next.substr(0, 3);
  FrameBuffer buffer;
  buffer.append(std::as_bytes(std::span(bytes)));
  Frame frame;
  ASSERT_EQ(buffer.next(frame), FrameBuffer::Status::frame);
  EXPECT_TRUE(buffer.holdsPartialFrame());
  EXPECT_LE(buffer.capacity(), std::size_t{64} * 1024);

  buffer.append(std::as_bytes(std::span(next).subspan(3)));
  ASSERT_EQ(buffer.next(frame), FrameBuffer::Status::frame);
  EXPECT_EQ(frame, (Frame{Kind::Reply, 2, {}, {true}}));
  EXPECT_EQ(buffer.capacity(), 0u);
}

}  // namespace
}  // namespace kavrel::xpc::wire
