// log: shows the store (`log show`) and what logd takes as it comes (`log stream`).

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/oslog/predicate.h"
#include "platform/oslog/show.h"
#include "platform/oslog/store.h"
#include "platform/oslog/wire.h"

namespace {

using namespace kavrel::oslog;

// Exit status for a command line that cannot be used; stream also returns it when the caller may
// not stream.
constexpr int kUsage = 64;

// Returns the status instead of exiting, so callers can write `return usage(...)`; the help
// command ignores it and returns 0.
int usage(const char* problem = nullptr) {
  if (problem != nullptr) std::fprintf(stderr, "log: %s\n", problem);
  std::fprintf(
      stderr,
      "usage:\n"
      "    log show [--last <num>[s|m|h|d]] [--start <date>] [--end <date>]\n"
      "             [--predicate <predicate>] [--info] [--debug]\n"
      "             [--style default|compact|syslog|json|ndjson]\n"
      "    log stream [--predicate <predicate>] [--info] [--debug]\n"
      "               [--style default|compact|syslog|json|ndjson] [--timeout <num>[s|m|h|d]]\n");
  return kUsage;
}

// Filled by parseOptions and then only read. Start and end are absolute times in nanoseconds,
// while timeout is a length of time. An unset optional means no bound.
struct Options {
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;
  std::optional<std::int64_t> timeout;
  std::string predicateText;
  Predicate predicate;
  bool info = false;
  bool debug = false;
  Style style = Style::standard;
};

// Wall-clock time in nanoseconds since the epoch, the scale on which show compares record times
// with --last. The cast comes before the multiplication so that the product is computed in 64
// bits.
std::int64_t now() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The options; on a mistake, the message and nothing.
std::optional<std::string> parseOptions(const std::vector<std::string_view>& args, bool stream,
                                        Options& o) {
  // Options are applied from left to right, so a later one replaces an earlier one that sets the
  // same field. --last and --start share o.start: whichever comes last decides.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    // Takes the next argument as the option's value and moves i onto it, so the loop does not read
    // it again as an option. It gives nothing when the option is the last argument.
    const auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 == args.size()) return std::nullopt;
      return args[++i];
    };
    if (a == "--info") {
      o.info = true;
    } else if (a == "--debug") {
      o.debug = true;
    } else if (a == "--style") {
      const auto v = value();
      const auto style = v ? styleNamed(*v) : std::nullopt;
      if (!style) return "--style needs one of default, compact, syslog, json, ndjson";
      o.style = *style;
    } else if (a == "--predicate") {
      const auto v = value();
      if (!v) return "--predicate needs a predicate";
      auto parsed = Predicate::parse(*v);
      // parse returns either a Predicate or a string that says what is wrong, so the string has to
      // be ruled out before std::get below.
      if (auto* failure = std::get_if<std::string>(&parsed)) {
        return "Invalid predicate: " + *failure;
      }
      // The source text is kept beside the parsed form because stream prints it in its opening
      // line.
      o.predicateText = std::string(*v);
      o.predicate = std::move(std::get<Predicate>(parsed));
    } else if (!stream && a == "--last") {
      // --last, --start and --end are accepted for show only, and --timeout for stream only; with
      // the other command they end in the "unknown option" branch.
      const auto v = value();
      const auto d = v ? durationOf(*v) : std::nullopt;
      if (!d) return "--last needs a time such as 30s, 5m, 2h or 1d";
      o.start = now() - *d;
    } else if (!stream && (a == "--start" || a == "--end")) {
      const auto v = value();
      const auto date = v ? dateOf(*v) : std::nullopt;
      if (!date) return std::string(a) + " needs a date such as \"2026-01-31 12:00:00\"";
      (a == "--start" ? o.start : o.end) = *date;
    } else if (stream && a == "--timeout") {
      const auto v = value();
      const auto d = v ? durationOf(*v) : std::nullopt;
      if (!d) return "--timeout needs a time such as 30s or 5m";
      o.timeout = *d;
    } else {
      return "unknown option " + std::string(a);
    }
  }
  return std::nullopt;
}

// Shared by show and stream. --debug lets info records through as well, but --info does not let
// debug records through. Records of other types depend on the predicate alone.
bool wanted(const Record& r, const Options& o) {
  if (r.type == LogType::debug && !o.debug) return false;
  if (r.type == LogType::info && !o.info && !o.debug) return false;
  return o.predicate.matches(r);
}

int show(const Options& o) {
  std::fputs(heading(o.style).c_str(), stdout);
  bool first = true;
  if (o.style == Style::json) std::fputs("[", stdout);
  // Records are printed as they are read, not collected first. Both time bounds are inclusive: a
  // record exactly at start or end is shown.
  const std::error_code error = readStore(kStoreFolder, [&](const Record& r) {
    if ((o.start && r.time < *o.start) || (o.end && r.time > *o.end) || !wanted(r, o)) return;
    // The separator goes before a record, since whether another will follow is not known when one
    // is written. Two records give "[", newline, A, comma and newline, B; no records give "[]".
    if (o.style == Style::json) std::fputs(first ? "\n" : ",\n", stdout);
    first = false;
    std::fputs(formatRecord(r, o.style).c_str(), stdout);
  });
  // The array is closed even when reading failed, so standard output still ends with a bracket;
  // the error goes to standard error.
  if (o.style == Style::json) std::fputs(first ? "]\n" : "\n]\n", stdout);
  if (error) {
    std::fprintf(stderr, "log: Could not open the log store at %s: %s\n", kStoreFolder,
                 error.message().c_str());
    return 1;
  }
  return 0;
}

// Root may stream, and so may a member of the group "admin", whether it is the process's primary
// group or a supplementary one. Without such a group, only root may.
bool mayStream() {
  if (::getuid() == 0) return true;
  const group* admin = ::getgrnam("admin");
  if (admin == nullptr) return false;
  if (::getgid() == admin->gr_gid) return true;
  gid_t groups[256];
  // On failure getgroups returns -1, so the loop does not run and the answer is no.
  const int n = ::getgroups(256, groups);
  for (int i = 0; i < n; ++i) {
    if (groups[i] == admin->gr_gid) return true;
  }
  return false;
}

// Set by the signal handler and polled by stream's loop; volatile sig_atomic_t is the type a
// handler may portably write.
volatile sig_atomic_t interrupted = 0;

int stream(const Options& o) {
  if (!mayStream()) {
    std::fprintf(stderr, "log: Must be admin to run 'stream' command\n");
    return kUsage;
  }
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and the last byte is left alone, so the path is terminated whatever
  // its length.
  std::strncpy(address.sun_path, wire::kSocketPath, sizeof address.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "log: Cannot reach logd at %s: %s\n", wire::kSocketPath,
                 std::strerror(errno));
    return 1;
  }
  std::uint8_t flags = 0;
  if (o.info) flags |= wire::kStreamInfo;
  if (o.debug) flags |= wire::kStreamDebug;
  // The request is a single packet of two bytes: what is asked for, then the flags for the extra
  // levels.
  const char request[2] = {static_cast<char>(wire::kStreamRequest), static_cast<char>(flags)};
  if (::send(fd, request, sizeof request, MSG_NOSIGNAL) != sizeof request) {
    std::fprintf(stderr, "log: Cannot reach logd: %s\n", std::strerror(errno));
    return 1;
  }
  struct sigaction action {};
  // The handler only sets the flag. A poll it interrupts returns -1, the loop sees the flag and
  // ends, and the JSON array is still closed.
  action.sa_handler = [](int) { interrupted = 1; };
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  if (o.style == Style::standard || o.style == Style::compact) {
    if (!o.predicateText.empty()) {
      std::printf("Filtering the log data using \"%s\"\n", o.predicateText.c_str());
    }
    std::fputs(heading(o.style).c_str(), stdout);
  }
  if (o.style == Style::json) std::fputs("[", stdout);
  // Flushed before the first wait, so that a reader at the other end of a pipe sees the opening at
  // once.
  std::fflush(stdout);
  const std::int64_t end = o.timeout ? now() + *o.timeout : 0;
  bool first = true;
  int status = 0;
  while (!interrupted) {
    // -1 makes poll wait without limit, which is what happens when no --timeout was given.
    int wait = -1;
    if (o.timeout) {
      const std::int64_t left = end - now();
      if (left <= 0) break;
      // Rounded up: with 400,000 ns left the division gives 0, and a wait of 0 ms would spin until
      // the end. With the 1 added, poll sleeps for 1 ms.
      wait = static_cast<int>(left / 1'000'000) + 1;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, wait);
    // A timeout or an interrupted poll goes back to the top, where the flag and the time left
    // decide whether to stop.
    if (ready <= 0) continue;
    char packet[wire::kMaxPacketBytes * 8];
    // The socket keeps packet boundaries, so one recv yields one packet, which is parsed below as
    // one whole store line.
    const ssize_t n = ::recv(fd, packet, sizeof packet, 0);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      std::fprintf(stderr, "log: logd ended the stream\n");
      status = 1;
      break;
    }
    const auto record = parseStoreLine(std::string_view(packet, static_cast<std::size_t>(n)));
    // Lines that do not parse are skipped without ending the stream, and the level options are
    // applied here again, along with the predicate.
    if (!record || !wanted(*record, o)) continue;
    if (o.style == Style::json) std::fputs(first ? "\n" : ",\n", stdout);
    first = false;
    std::fputs(formatRecord(*record, o.style).c_str(), stdout);
    std::fflush(stdout);
  }
  if (o.style == Style::json) std::fputs(first ? "]\n" : "\n]\n", stdout);
  ::close(fd);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view command = argv[1];
  if (command != "show" && command != "stream") {
    if (command == "help" || command == "--help" || command == "-h") {
      usage();
      return 0;
    }
    return usage(("unknown command " + std::string(command)).c_str());
  }
  // The check on argc above guarantees that argv + 2 is not past argv + argc; with just a command
  // the list is empty.
  const std::vector<std::string_view> args(argv + 2, argv + argc);
  Options options;
  if (const auto problem = parseOptions(args, command == "stream", options)) {
    std::fprintf(stderr, "log: %s\n", problem->c_str());
    return kUsage;
  }
  return command == "show" ? show(options) : stream(options);
}
