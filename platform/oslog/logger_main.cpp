// logger: a line for the log from a script, sent under the identity the kernel gives logd
// (logger's own pid, the user who ran it). `logger [-t TAG] [-p PRIORITY] [MESSAGE …]`; with
// no message, each line of standard input is one. A tag in reverse-DNS form stands for the
// subsystem, so that a script's lines are found the way a program's are.

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "platform/oslog/sender.h"

namespace {

using namespace kavrel::oslog;

// syslog's levels, as the unified log has them.
std::optional<LogType> priorityType(std::string_view priority) {
  const std::size_t dot = priority.rfind('.');
  const std::string_view level =
      dot == std::string_view::npos ? priority : priority.substr(dot + 1);
  if (level == "emerg" || level == "panic" || level == "alert" || level == "crit") {
    return LogType::fault;
  }
  if (level == "err" || level == "error") return LogType::error;
  if (level == "warning" || level == "warn" || level == "notice") return LogType::defaultType;
  if (level == "info") return LogType::info;
  if (level == "debug") return LogType::debug;
  return std::nullopt;
}

std::int64_t now() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  std::string tag;
  LogType type = LogType::defaultType;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if ((a == "-t" || a == "-p") && i + 1 < argc) {
      const std::string_view value = argv[++i];
      if (a == "-t") {
        tag = value;
      } else if (const auto t = priorityType(value)) {
        type = *t;
      } else {
        std::fprintf(stderr, "logger: unknown priority %s\n", argv[i]);
        return 1;
      }
    } else if (a.starts_with("-") && a.size() > 1) {
      std::fprintf(stderr, "usage: logger [-t tag] [-p priority] [message ...]\n");
      return 1;
    } else {
      break;
    }
  }
  detail::Sender& sender = detail::Sender::shared();
  const auto send = [&](std::string_view text) {
    wire::Message m;
    m.type = type;
    m.time = now();
    m.subsystem = tag;
    m.text = text;
    sender.send(m);
  };
  if (i < argc) {
    std::string text;
    for (; i < argc; ++i) {
      if (!text.empty()) text += ' ';
      text += argv[i];
    }
    send(text);
  } else {
    std::string line;
    while (std::getline(std::cin, line)) send(line);
  }
  // logd names the sender from its process while it runs: stay until it has read the lines.
  sender.drain(std::chrono::seconds(2));
  return 0;
}
