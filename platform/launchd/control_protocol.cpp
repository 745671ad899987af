/*
 * Packs a request or reply into one message of fields separated by NULs and takes it apart again,
 * refusing what is too long or has the wrong shape.
 */
#include "platform/launchd/control_protocol.h"

#include <optional>

#include "platform/posix/numbers.h"

namespace kavrel::launchd {
namespace {

// n NULs give n + 1 fields, empty ones included: "a", NUL, NUL, "b" gives "a", "" and "b". An
// empty message gives one empty field, so the result always has a front().
std::vector<std::string> split(std::string_view message) {
  std::vector<std::string> fields;
  for (;;) {
    std::size_t end = message.find('\0');
    fields.emplace_back(message.substr(0, end));
    if (end == std::string_view::npos) break;
    message.remove_prefix(end + 1);
  }
  return fields;
}

// No field may hold a NUL: split would take it for a separator.
std::string join(const std::vector<std::string>& fields) {
  std::string message;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i != 0) message.push_back('\0');
    message += fields[i];
  }
  return message;
}

}  // namespace

std::string encodeRequest(const Request& request) {
  return join(request.fields);
}

std::optional<Request> decodeRequest(std::string_view message) {
  if (message.empty() || message.size() > kMaxRequestSize) return std::nullopt;
  Request request{split(message)};
  if (request.fields.front().empty()) return std::nullopt;
  return request;
}

std::string encodeReply(const Reply& reply) {
  return join({std::to_string(reply.status), reply.out, reply.err});
}

std::optional<Reply> decodeReply(std::string_view message) {
  if (message.size() > kMaxReplySize) return std::nullopt;
  std::vector<std::string> fields = split(message);
  if (fields.size() != 3) return std::nullopt;
  Reply reply;
  const std::optional<int> status = posix::parseNumber<int>(fields[0]);
  // An exit status has to fit in 0 to 255.
  if (!status || *status < 0 || *status > 255) return std::nullopt;
  reply.status = *status;
  reply.out = std::move(fields[1]);
  reply.err = std::move(fields[2]);
  return reply;
}

}  // namespace kavrel::launchd
