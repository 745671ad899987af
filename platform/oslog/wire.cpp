/*
 * Packs a log message into one flat packet and unpacks it again. Both directions share a fixed
 * header of 18 bytes, followed by subsystem, category and text without separators; the header's
 * lengths tell them apart. The field order in encode and the offsets in decode must change
 * together. Integers travel in the machine's own byte order, as a local socket allows.
 */
#include "platform/oslog/wire.h"

#include <cstring>

namespace kavrel::oslog::wire {

namespace {

// Copying bytes avoids unaligned access: the 32-bit count, for one, sits at offset 2. The returned
// pointer is where the next field goes.
template <typename T>
char* put(char* at, T value) {
  std::memcpy(at, &value, sizeof value);
  return at + sizeof value;
}

template <typename T>
T get(const char* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

}  // namespace

bool isKnownType(std::uint8_t type) {
  switch (static_cast<LogType>(type)) {
    case LogType::defaultType:
    case LogType::info:
    case LogType::debug:
    case LogType::error:
    case LogType::fault:
      return true;
  }
  // Reached by a byte that matches no enumerator, as a packet from another process may carry.
  return false;
}

std::size_t encode(const Message& message, char* buffer) {
  // The header records the lengths after cutting, so they agree with the bytes that follow.
  const std::string_view subsystem = detail::cutAtCharacter(message.subsystem, kMaxNameBytes);
  const std::string_view category = detail::cutAtCharacter(message.category, kMaxNameBytes);
  const std::string_view text = detail::cutAtCharacter(message.text, kMaxMessageBytes);
  char* at = buffer;
  at = put<std::uint8_t>(at, kMessage);
  at = put<std::uint8_t>(at, static_cast<std::uint8_t>(message.type));
  at = put<std::uint32_t>(at, message.dropped);
  at = put<std::int64_t>(at, message.time);
  at = put<std::uint8_t>(at, static_cast<std::uint8_t>(subsystem.size()));
  at = put<std::uint8_t>(at, static_cast<std::uint8_t>(category.size()));
  at = put<std::uint16_t>(at, static_cast<std::uint16_t>(text.size()));
  for (const std::string_view part : {subsystem, category, text}) {
    // An empty part may have no storage at all, which memcpy must not be given.
    if (part.empty()) continue;
    std::memcpy(at, part.data(), part.size());
    at += part.size();
  }
  return static_cast<std::size_t>(at - buffer);
}

std::optional<Message> decode(std::string_view packet) {
  // The size test comes first, since the reads below rely on a whole header being there.
  if (packet.size() < kMessageHeaderBytes || get<std::uint8_t>(packet.data()) != kMessage) {
    return std::nullopt;
  }
  const char* at = packet.data();
  Message m;
  const auto type = get<std::uint8_t>(at + 1);
  if (!isKnownType(type)) return std::nullopt;
  m.type = static_cast<LogType>(type);
  m.dropped = get<std::uint32_t>(at + 2);
  m.time = get<std::int64_t>(at + 6);
  const std::size_t subsystem = get<std::uint8_t>(at + 14);
  const std::size_t category = get<std::uint8_t>(at + 15);
  const std::size_t text = get<std::uint16_t>(at + 16);
  // The sum must match exactly: lengths 3, 2 and 5 need a packet of 18 + 10 = 28 bytes, and one
  // byte more or less is refused. The substr calls below therefore stay in range.
  if (text > kMaxMessageBytes ||
      packet.size() != kMessageHeaderBytes + subsystem + category + text) {
    return std::nullopt;
  }
  std::string_view rest = packet.substr(kMessageHeaderBytes);
  m.subsystem = rest.substr(0, subsystem);
  m.category = rest.substr(subsystem, category);
  m.text = rest.substr(subsystem + category);
  return m;
}

}  // namespace kavrel::oslog::wire
