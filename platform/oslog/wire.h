#pragma once

// What travels on logd's socket, a SOCK_SEQPACKET stream: one packet per message. A packet
// says nothing about who sent it; logd learns that from the kernel.
//
//   message         1, type, dropped (u32), time (i64 ns since the epoch), subsystem length
//                   (u8), category length (u8), text length (u16), then the three texts
//   stream request  2, flags (kStreamInfo | kStreamDebug); logd then sends the records it
//                   takes, one store line per packet (record.h)

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/oslog/os_log.h"

namespace kavrel::oslog::wire {

// logd's socket, in a folder only root may write, so that nobody can stand in for logd.
inline constexpr const char* kSocketPath = "/private/var/run/logd.socket";

inline constexpr std::uint8_t kMessage = 1;
inline constexpr std::uint8_t kStreamRequest = 2;
inline constexpr std::uint8_t kStreamInfo = 1;
inline constexpr std::uint8_t kStreamDebug = 2;

inline constexpr std::size_t kMessageHeaderBytes = 1 + 1 + 4 + 8 + 1 + 1 + 2;
inline constexpr std::size_t kMaxPacketBytes =
    kMessageHeaderBytes + 2 * kMaxNameBytes + kMaxMessageBytes;

struct Message {
  LogType type = LogType::defaultType;
  std::uint32_t dropped = 0;  // messages this sender dropped since its last one got through
  std::int64_t time = 0;
  std::string_view subsystem;
  std::string_view category;
  std::string_view text;
};

// The packet, its texts cut to their limits; `buffer` holds at least kMaxPacketBytes.
std::size_t encode(const Message& message, char* buffer);
// A message packet, or nothing when it is malformed (its views point into `packet`).
std::optional<Message> decode(std::string_view packet);

bool isKnownType(std::uint8_t type);

}  // namespace kavrel::oslog::wire
