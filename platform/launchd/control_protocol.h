#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::launchd {

// launchctl and launchd speak over a Unix SOCK_SEQPACKET socket: one request message, at
// most one open file passed beside it (the property list to bootstrap, opened by the
// caller with the caller's rights), then one reply message. Fields are separated by NUL.
//   request: verb, arguments…
//   reply:   exit status (decimal), standard output text, standard error text
inline constexpr std::size_t kMaxRequestSize = 8 * 1024;
inline constexpr std::size_t kMaxReplySize = 64 * 1024;

struct Request {
  std::vector<std::string> fields;  // fields[0] is the verb
};

struct Reply {
  int status = 0;
  std::string out;
  std::string err;
};

std::string encodeRequest(const Request& request);
std::optional<Request> decodeRequest(std::string_view message);
std::string encodeReply(const Reply& reply);
std::optional<Reply> decodeReply(std::string_view message);

}  // namespace kavrel::launchd
