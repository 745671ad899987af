// A sender of its own for the tests: a separate process, so that logd sees a pid and
// executable other than the test's, and one that can be run as another user.
//
//   oslog_test_sender [--socket PATH] [--count N] [--subsystem S] [--category C]
//                     [--type default|info|debug|error|fault] [--text TEXT]
//                     [--claim PID:UID] [--public TEXT]
//
// Sends --count messages (default 1) "TEXT N"; --claim sends one message whose packet
// claims other credentials, and prints whether the kernel let it; --public sends TEXT as
// os_log_create's log would (a %{public}s and a %s of it).

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/oslog/os_log.h"
#include "platform/oslog/record.h"
#include "platform/oslog/sender.h"

using namespace kavrel::oslog;

int main(int argc, char** argv) {
  std::string socketPath = wire::kSocketPath;
  long count = 1;
  std::string subsystem = "com.kavrel.test";
  std::string category = "sender";
  std::string text = "message";
  std::string claim;
  std::string shown;
  LogType type = LogType::defaultType;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    const char* value = argv[i + 1];
    if (option == "--socket") {
      socketPath = value;
    } else if (option == "--count") {
      count = std::stol(value);
    } else if (option == "--subsystem") {
      subsystem = value;
    } else if (option == "--category") {
      category = value;
    } else if (option == "--text") {
      text = value;
    } else if (option == "--claim") {
      claim = value;
    } else if (option == "--public") {
      shown = value;
    } else if (option == "--type") {
      type = typeNamed(value).value_or(LogType::defaultType);
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  detail::Sender sender(socketPath);
  if (!claim.empty()) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      std::printf("cannot connect: %s\n", std::strerror(errno));
      return 1;
    }
    wire::Message m;
    m.subsystem = subsystem;
    m.category = category;
    m.text = text;
    char packet[wire::kMaxPacketBytes];
    iovec vector{packet, wire::encode(m, packet)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_CREDENTIALS;
    c->cmsg_len = CMSG_LEN(sizeof(ucred));
    ucred claimed{};
    std::sscanf(claim.c_str(), "%d:%u", &claimed.pid, &claimed.uid);
    claimed.gid = claimed.uid == 0 ? 0 : ::getgid();
    std::memcpy(CMSG_DATA(c), &claimed, sizeof claimed);
    if (::sendmsg(fd, &message, 0) < 0) {
      std::printf("claim refused: %s\n", std::strerror(errno));
    } else {
      std::printf("claim sent\n");
    }
    // And one honest message, so the test knows when logd has read the claim's connection.
    m.text = "honest";
    iovec honest{packet, wire::encode(m, packet)};
    message.msg_iov = &honest;
    message.msg_control = nullptr;
    message.msg_controllen = 0;
    ::sendmsg(fd, &message, 0);
    ::shutdown(fd, SHUT_WR);
    char ignored;
    [[maybe_unused]] const ssize_t end = ::recv(fd, &ignored, 1, 0);
    return 0;
  }
  const Log log(subsystem, category, sender);
  if (!shown.empty()) {
    os_log(log, "public %{public}s private %s number %d", shown, shown, 7);
  }
  for (long i = 0; i < count; ++i) {
    os_log_with_type(log, type, "%{public}s %ld", text, i);
  }
  sender.drain(std::chrono::seconds(10));
  std::printf("pid %d dropped %llu\n", static_cast<int>(::getpid()),
              static_cast<unsigned long long>(sender.dropped()));
  return 0;
}
