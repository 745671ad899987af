/*
 * Exercises the memo's validity window, its eviction order, replacement under one key and the
 * make-up of its keys. Each test that stores blocks uses a memo of its own instead of the shared
 * one, so what one test remembers cannot reach another. Blocks carry only a time span, since that
 * is all find looks at in them.
 */
#include "platform/codesign/signature_memo.h"

#include <gtest/gtest.h>

#include <set>

namespace kavrel::codesign {
namespace {

std::shared_ptr<const VerifiedBlock> blockValid(std::time_t from, std::time_t until) {
  auto block = std::make_shared<VerifiedBlock>();
  block->validFrom = from;
  block->validUntil = until;
  return block;
}

SignatureMemo::Key keyNumbered(std::size_t n) {
  SignatureMemo::Key key{};
  // The low byte goes first and the next one second, so 1 gives 1, 0 and 256 gives 0, 1. Numbers
  // up to 65535 stay distinct.
  key[0] = static_cast<std::uint8_t>(n);
  key[1] = static_cast<std::uint8_t>(n >> 8);
  return key;
}

TEST(SignatureMemo, GivesABlockOnlyWithinTheValidityOfItsChain) {
  SignatureMemo memo;
  memo.remember(keyNumbered(1), blockValid(1000, 2000));
  struct Case {
    std::time_t now;
    bool found;
  };
  // The seconds 1000 and 2000 themselves are inside the span, and one second beyond either is
  // outside.
  for (const Case& c : {Case{999, false}, Case{1000, true}, Case{1500, true}, Case{2000, true},
                        Case{2001, false}}) {
    EXPECT_EQ(memo.find(keyNumbered(1), c.now) != nullptr, c.found) << c.now;
  }
  EXPECT_EQ(memo.find(keyNumbered(2), 1500), nullptr);
}

TEST(SignatureMemo, HoldsAtMostItsCapacityAndLetsTheOldestGo) {
  SignatureMemo memo;
  // Stores keys 0 to 64, one more than the 64 slots. The last store wraps round to the first slot
  // and overwrites key 0.
  for (std::size_t i = 0; i <= SignatureMemo::capacity; ++i) {
    memo.remember(keyNumbered(i), blockValid(0, 10));
  }
  EXPECT_EQ(memo.find(keyNumbered(0), 5), nullptr);
  for (std::size_t i = 1; i <= SignatureMemo::capacity; ++i) {
    EXPECT_NE(memo.find(keyNumbered(i), 5), nullptr) << i;
  }
}

TEST(SignatureMemo, RememberingAKeyAgainReplacesItsBlock) {
  SignatureMemo memo;
  memo.remember(keyNumbered(1), blockValid(0, 10));
  memo.remember(keyNumbered(1), blockValid(20, 30));
  // Time 5 lies in the first block's span but not in the second's, so finding nothing shows that
  // the first block is gone.
  EXPECT_EQ(memo.find(keyNumbered(1), 5), nullptr);
  EXPECT_NE(memo.find(keyNumbered(1), 25), nullptr);
  // The entry was replaced, not added: the capacity's worth of others leaves it in place
  // until its turn comes.
  for (std::size_t i = 2; i < SignatureMemo::capacity + 1; ++i) {
    // Keys 2 to 64 are 63 entries, which with key 1 fill the 64 slots exactly, so nothing is
    // pushed out.
    memo.remember(keyNumbered(i), blockValid(0, 10));
  }
  EXPECT_NE(memo.find(keyNumbered(1), 25), nullptr);
}

TEST(SignatureMemo, KeysDifferWhenAnyInputDiffers) {
  const format::Sha256 anchors{}, otherAnchors{1};
  const std::vector<std::uint8_t> directory{1, 2, 3}, cms{4, 5, 6};
  // {1, 2, 3, 4} with {5, 6} joins to the same six bytes as {1, 2, 3} with {4, 5, 6}; only the
  // lengths hashed in front, 4 and 2 against 3 and 3, tell them apart.
  const std::vector<std::uint8_t> longerDirectory{1, 2, 3, 4}, shorterCms{5, 6};
  const std::vector<std::uint8_t> otherCms{4, 5, 7};
  std::set<SignatureMemo::Key> keys;
  for (const auto& key : {SignatureMemo::keyFor(anchors, directory, cms),
                          SignatureMemo::keyFor(otherAnchors, directory, cms),
                          SignatureMemo::keyFor(anchors, directory, otherCms),
                          // The same bytes in all, split differently.
                          SignatureMemo::keyFor(anchors, longerDirectory, shorterCms),
                          SignatureMemo::keyFor(anchors, cms, directory)}) {
    ASSERT_TRUE(key);
    keys.insert(*key);
  }
  // The set merges equal keys, so five entries mean that no two of the five inputs share a key.
  EXPECT_EQ(keys.size(), 5u);
  EXPECT_EQ(SignatureMemo::keyFor(anchors, directory, cms),
            SignatureMemo::keyFor(anchors, directory, cms));
}

}  // namespace
}  // namespace kavrel::codesign
