/*
 * Checks the signature format's encoders against its parsers, and its parsers against damaged
 * input. The directory tests start from sample(), encode it and either expect every field back or
 * spoil the bytes and expect no result. The identifier tests probe the allowed characters and the
 * length limits. The trailer test separates files that carry no signature from files whose
 * signature cannot be used. The byte offsets written here follow the encoded layout, so a change
 * of that layout has to be carried over to them.
 */
#include "platform/codesign/signature_format.h"

#include <gtest/gtest.h>

namespace kavrel::codesign::format {
namespace {

CodeDirectory sample() {
  CodeDirectory directory;
  directory.identifier = "com.tamsel.kavrel";
  directory.teamIdentifier = "KAVRELTEAM";
  directory.codeLimit = 123456;
  // Each byte holds its own index, so a hash that comes back shifted, reversed or cut short cannot
  // compare equal.
  for (std::size_t i = 0; i < directory.hash.size(); ++i) {
    directory.hash[i] = static_cast<std::uint8_t>(i);
  }
  return directory;
}

TEST(CodeDirectory, RoundTrips) {
  for (const std::optional<std::string>& team :
       {std::optional<std::string>("KAVRELTEAM"), std::optional<std::string>()}) {
    // Two teams and two flag values give four combinations. An absent team has to come back as
    // nullopt rather than as an empty string.
    for (const std::uint32_t flags : {0u, runtimeFlag}) {
      CodeDirectory directory = sample();
      directory.teamIdentifier = team;
      directory.flags = flags;
      const auto decoded = decodeCodeDirectory(encode(directory));
      ASSERT_TRUE(decoded);
      EXPECT_EQ(decoded->identifier, directory.identifier);
      EXPECT_EQ(decoded->teamIdentifier, team);
      EXPECT_EQ(decoded->flags, flags);
      EXPECT_EQ(decoded->codeLimit, directory.codeLimit);
      EXPECT_EQ(decoded->hash, directory.hash);
    }
  }
}

// Signatures made before the directory had flags stay readable, without any.
TEST(CodeDirectory, ReadsTheVersionWithoutFlagsAsNoFlags) {
  CodeDirectory directory = sample();
  // The flag is set before encoding, so the zero expected below can only come from how version 1
  // is read, not from a directory that had no flags to begin with.
  directory.flags = runtimeFlag;
  std::vector<std::uint8_t> bytes = encode(directory);
  bytes[5] = 1;                                        // version 1
  bytes.erase(bytes.begin() + 8, bytes.begin() + 12);  // which had no flags field
  const auto decoded = decodeCodeDirectory(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->flags, 0u);
  EXPECT_EQ(decoded->identifier, directory.identifier);
  EXPECT_EQ(decoded->codeLimit, directory.codeLimit);
  EXPECT_EQ(decoded->hash, directory.hash);
}

TEST(CodeDirectory, RejectsEveryMalformedForm) {
  // Each mutation below spoils one byte of a fresh copy of these bytes, so a rejection can be put
  // down to that byte alone.
  const std::vector<std::uint8_t> good = encode(sample());
  const std::size_t flags = 8;                               // offset of the flags' first byte
  const std::size_t identifierLength = 20;                   // offset of its length byte
  // With the identifier's length byte at 20 and its 17 characters at 21 to 37, the team's length
  // byte is at 38. Changing the identifier in sample() moves it.
  const std::size_t teamLength = identifierLength + 1 + 17;  // after "com.tamsel.kavrel"
  struct Mutation {
    const char* name;
    std::size_t offset;
    std::uint8_t value;
  };
  // Offset 24 is the identifier's first '.', and offset 40 the team's second character. Shortening
  // the identifier to 3 makes byte 24, that same '.', stand where the team's length belongs.
  for (const Mutation& m :
       {Mutation{"magic", 0, 'X'}, Mutation{"version", 5, 3}, Mutation{"hash type", 6, 1},
        Mutation{"unknown flag", flags + 3, 1}, Mutation{"unknown high flag", flags, 0x80},
        Mutation{"hash size", 7, 20}, Mutation{"identifier too long", identifierLength, 200},
        Mutation{"identifier too short", identifierLength, 3},
        Mutation{"empty identifier", identifierLength, 0},
        Mutation{"space in identifier", identifierLength + 4, ' '},
        Mutation{"control character in team", teamLength + 2, '\n'},
        Mutation{"team runs over", teamLength, 250}}) {
    std::vector<std::uint8_t> bytes = good;
    bytes[m.offset] = m.value;
    EXPECT_FALSE(decodeCodeDirectory(bytes)) << m.name;
  }
  std::vector<std::uint8_t> longer = good;
  longer.push_back(0);
  EXPECT_FALSE(decodeCodeDirectory(longer)) << "trailing byte";
  // Tries every proper prefix, from no bytes at all to one byte short, so a cut inside any field
  // is covered.
  for (std::size_t size = 0; size < good.size(); ++size) {
    EXPECT_FALSE(decodeCodeDirectory(std::span(good).first(size))) << "truncated to " << size;
  }
}

TEST(Identifiers, ArePrintableAndBounded) {
  EXPECT_TRUE(isValidIdentifier("com.tamsel.kavrel.wakelatch"));
  EXPECT_FALSE(isValidIdentifier(""));
  EXPECT_FALSE(isValidIdentifier("com tamsel"));
  // 0x7f is the DEL control character, directly above '~', the last printable ASCII character.
  EXPECT_FALSE(isValidIdentifier("com.\x7f"));
  // The two bytes are a UTF-8 'é'; bytes outside ASCII are refused even where they form a letter.
  EXPECT_FALSE(isValidIdentifier("caf\xc3\xa9"));
  EXPECT_TRUE(isValidIdentifier(std::string(maxIdentifierSize, 'a')));
  EXPECT_FALSE(isValidIdentifier(std::string(maxIdentifierSize + 1, 'a')));
  EXPECT_TRUE(isValidTeamIdentifier("KAVRELTEAM"));
  EXPECT_FALSE(isValidTeamIdentifier(std::string(maxTeamIdentifierSize + 1, 'A')));
}

TEST(Trailer, DescribesOnlyABlockThatFits) {
  Layout layout;
  auto trailer = encodeTrailer(100, 2000);
  ASSERT_EQ(parseTrailer(10000, trailer, layout), TrailerState::present);
  EXPECT_EQ(layout.codeDirectorySize, 100u);
  EXPECT_EQ(layout.cmsSize, 2000u);
  // The code is what remains before the block: 10000 - 2100 - trailerSize, or 7900 - trailerSize
  // bytes. The next check confirms that the block then ends exactly at the end of the file.
  EXPECT_EQ(layout.codeLimit, 10000u - trailerSize - 2100u);
  EXPECT_EQ(layout.blockOffset() + layout.blockSize(), 10000u);

  // Exactly no code before the block is still a block that fits.
  EXPECT_EQ(parseTrailer(trailerSize + 2100, trailer, layout), TrailerState::present);
  EXPECT_EQ(layout.codeLimit, 0u);

  struct Case {
    const char* name;
    std::uint64_t fileSize;
    std::array<std::uint8_t, trailerSize> trailer;
    TrailerState expected;
  };
  // Takes the trailer by value, so each case alters its own copy and the shared one stays valid
  // for the others.
  auto withByte = [](std::array<std::uint8_t, trailerSize> t, std::size_t at, std::uint8_t v) {
    t[at] = v;
    return t;
  };
  for (const Case& c : {
           // One byte less than the block needs. In these cases absent means that no trailer was
           // recognised, because the file is too short or the magic is missing; once the magic is
           // there, a bad field or size is malformed. In the last case, 32-bit arithmetic would
           // bring both sizes plus the trailer to trailerSize - 2, which would seem to fit.
           Case{"block larger than file", trailerSize + 2099, trailer, TrailerState::malformed},
           Case{"file shorter than a trailer", trailerSize - 1, trailer, TrailerState::absent},
           Case{"no magic", 10000, withByte(trailer, trailerSize - 2, 'x'), TrailerState::absent},
           Case{"unknown version", 10000, withByte(trailer, 0, 2), TrailerState::malformed},
           Case{"reserved byte set", 10000, withByte(trailer, 2, 1), TrailerState::malformed},
           Case{"empty code directory", 10000, encodeTrailer(0, 2000), TrailerState::malformed},
           Case{"empty signature", 10000, encodeTrailer(100, 0), TrailerState::malformed},
           Case{"oversized code directory", 1 << 20,
                encodeTrailer(static_cast<std::uint32_t>(maxCodeDirectorySize + 1), 2000),
                TrailerState::malformed},
           Case{"oversized signature", 1 << 20,
                encodeTrailer(100, static_cast<std::uint32_t>(maxCmsSize + 1)),
                TrailerState::malformed},
           Case{"sizes that would wrap", 10000, encodeTrailer(0xffffffff, 0xffffffff),
                TrailerState::malformed},
       }) {
    EXPECT_EQ(parseTrailer(c.fileSize, c.trailer, layout), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace kavrel::codesign::format
