// launchctl: asks launchd to load, unload and describe jobs.
//   launchctl bootstrap <domain-target> <plist-path>…
//   launchctl bootout <domain-target>/<label>
//   launchctl print <domain-target>[/<label>]
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/launchd/control_protocol.h"
#include "platform/launchd/launchd_constants.h"
#include "platform/launchd/target.h"
#include "platform/posix/io.h"
#include "platform/posix/unique_fd.h"

namespace {

using kavrel::launchd::Reply;
using kavrel::launchd::Request;
using kavrel::posix::UniqueFd;

// The exit status for wrong arguments, an unrecognized target and an unknown subcommand; "help"
// prints the same texts but exits with 0.
constexpr int kUsage = 64;

// Returns the status as well as printing, so a caller can end with "return usage(verb)". A verb
// without a text of its own gets the general list.
int usage(const std::string& verb) {
  std::string text;
  if (verb == "bootstrap") {
    text = "Usage: launchctl bootstrap <domain-target> [service-path, service-path2, ...]\n";
  } else if (verb == "bootout") {
    text =
        "Usage: launchctl bootout <service-target>\n"
        "<service-target> takes a form of <domain-target>/<service-id>.\n";
  } else if (verb == "print") {
    text = "Usage: launchctl print <domain-target> | <service-target>\n";
  } else {
    text =
        "Usage: launchctl <subcommand> ... | help [subcommand]\n"
        "Subcommands:\n"
        "\tbootstrap\tBootstraps a domain or a service into a domain.\n"
        "\tbootout\t\tTears down a domain or removes a service from a domain.\n"
        "\tprint\t\tPrints a description of a domain or service.\n";
  }
  (void)kavrel::posix::writeAll(STDERR_FILENO, text);
  return kUsage;
}

int unrecognizedTarget(const std::string& verb) {
  (void)kavrel::posix::writeAll(STDERR_FILENO, "Unrecognized target specifier.\n");
  return usage(verb);
}

// One request, one reply. The file (if any) travels beside the request.
int send(const Request& request, int fd) {
  // SOCK_SEQPACKET keeps message boundaries: one sendmsg is one request and one recv takes one
  // reply, with no length prefix and no joining of pieces.
  UniqueFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path(kavrel::launchd::kControlSocketPath);
  // Copies the terminating zero too: 24 characters and the zero make 25 bytes. If
  // kControlSocketPath changes, it must still fit in sun_path.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (!socket ||
      ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    (void)std::fprintf(stderr, "launchctl: cannot reach launchd at %s: %s\n", path.c_str(),
                       kavrel::posix::errorText(errno).c_str());
    return 1;
  }
  std::string message = kavrel::launchd::encodeRequest(request);
  iovec vector{message.data(), message.size()};
  msghdr header{};
  header.msg_iov = &vector;
  header.msg_iovlen = 1;
  // Aligned as a cmsghdr because the CMSG macros read and write one in place. CMSG_SPACE counts
  // the trailing padding, while cmsg_len below takes CMSG_LEN, which does not.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  // A negative fd means there is no file to pass; the header then carries no control data.
  if (fd >= 0) {
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    cmsghdr* rights = CMSG_FIRSTHDR(&header);
    rights->cmsg_level = SOL_SOCKET;
    // SCM_RIGHTS gives the receiver its own descriptor for the same open file, so the caller may
    // close this one once the message is sent.
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &fd, sizeof fd);
  }
  ssize_t sent;
  do {
    // With MSG_NOSIGNAL a connection closed by launchd gives an error here instead of a SIGPIPE,
    // which would end the program before it could print its message.
    sent = ::sendmsg(socket.get(), &header, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  // One byte larger than the largest reply, so an oversized one fills the extra byte instead of
  // being cut to a size that looks allowed.
  std::string buffer(kavrel::launchd::kMaxReplySize + 1, '\0');
  ssize_t received = -1;
  // After a failed send, received stays -1: no reply is waited for, and the message below is
  // printed.
  if (sent == static_cast<ssize_t>(message.size())) {
    do {
      received = ::recv(socket.get(), buffer.data(), buffer.size(), 0);
    } while (received < 0 && errno == EINTR);
  }
  std::optional<Reply> reply;
  // Zero bytes mean that launchd closed the connection without a reply.
  if (received > 0) {
    reply = kavrel::launchd::decodeReply(
        std::string_view(buffer.data(), static_cast<std::size_t>(received)));
  }
  if (!reply) {
    (void)std::fprintf(stderr, "launchctl: no valid reply from launchd\n");
    return 1;
  }
  (void)kavrel::posix::writeAll(STDOUT_FILENO, reply->out);
  (void)kavrel::posix::writeAll(STDERR_FILENO, reply->err);
  return reply->status;
}

// Sends one request for each path and goes on after a failure. The status is that of the last path
// that failed: results of 0, 5 and 0 give 5.
int bootstrap(const std::vector<std::string>& arguments) {
  if (arguments.size() < 2) return usage("bootstrap");
  if (!kavrel::launchd::parseDomainTarget(arguments[0])) return unrecognizedTarget("bootstrap");
  int status = 0;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    // O_NONBLOCK in the open below keeps a FIFO without a writer from blocking it.
    const std::string& path = arguments[i];
    // Opened here, with the caller's own rights: launchd never opens a path for a caller.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file) {
      // Saved at once, because later calls may overwrite errno.
      int error = errno;
      (void)std::fprintf(stderr, "%s: %s\nBootstrap failed: 5: Input/output error\n", path.c_str(),
                         kavrel::posix::errorText(error).c_str());
      status = 5;
      continue;
    }
    int result = send(Request{{"bootstrap", arguments[0], path}}, file.get());
    if (result != 0) status = result;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.empty()) return usage("");
  std::string verb = arguments.front();
  arguments.erase(arguments.begin());
  if (verb == "bootstrap") return bootstrap(arguments);
  if (verb == "bootout") {
    if (arguments.size() != 1) return usage(verb);
    // Checked before connecting, so a malformed target gets its usage text even when launchd can't
    // be reached.
    if (!kavrel::launchd::parseServiceTarget(arguments[0])) return unrecognizedTarget(verb);
    return send(Request{{"bootout", arguments[0]}}, -1);
  }
  if (verb == "print") {
    if (arguments.size() != 1) return usage(verb);
    // print takes a domain or a service, so the target is refused just when neither parser accepts
    // it.
    if (!kavrel::launchd::parseDomainTarget(arguments[0]) &&
        !kavrel::launchd::parseServiceTarget(arguments[0])) {
      return unrecognizedTarget(verb);
    }
    return send(Request{{"print", arguments[0]}}, -1);
  }
  if (verb == "help") {
    // Help was asked for, so the status from usage is dropped, though the text still goes to
    // standard error.
    usage(arguments.empty() ? "" : arguments.front());
    return 0;
  }
  (void)std::fprintf(stderr, "Unrecognized subcommand: %s\n", verb.c_str());
  return usage("");
}
