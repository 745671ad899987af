/*
 * Reads process identities from /proc and pidfds, keeps a small count file per asking process, and
 * looks up group membership. identifyRequester walks two steps up the process tree, and its
 * asker's pid and start time then name the file that TryRecord::open reads and countTry rewrites.
 * The count passes from one run of the prompt to the next only through that file, so open must
 * come before countTry. processStart serves both halves: it confirms parent links and tells which
 * count files are stale.
 */
#include "platform/servicemanagement/security_agent/prompt_session.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>
#include <vector>

#include "platform/posix/accounts.h"
#include "platform/posix/io.h"
#include "platform/posix/numbers.h"

namespace kavrel::servicemanagement {
namespace {

constexpr std::size_t maxStatSize = 4096;
constexpr std::size_t maxRecordSize = 16;
constexpr int maxRecordsScanned = 1024;
constexpr int maxTries = 1000;  // far above any sudo's limit; a record beyond it is garbage
constexpr auto administratorGroup = "admin";

// With a zero timeout poll returns at once: 0 while the process runs, 1 once it has exited, even
// if not yet reaped. A poll error (-1) also counts as ended.
bool ended(const posix::UniqueFd& pidfd) {
  pollfd ready{pidfd.get(), POLLIN, 0};
  return ::poll(&ready, 1, 0) != 0;
}

// The pidfd is opened before the start time is read, and nothing here proves that both describe
// one process. The caller has to check that afterwards, as identifyRequester does.
std::optional<HeldProcess> hold(pid_t pid) {
  HeldProcess held;
  held.pid = pid;
  held.pidfd = posix::UniqueFd(posix::pidfdOpen(pid));
  if (!held.pidfd) return std::nullopt;
  const std::optional<ProcessStart> start = processStart(pid);
  if (!start) return std::nullopt;
  held.startTime = start->startTime;
  return held;
}

std::string recordName(pid_t pid, unsigned long long startTime) {
  return std::to_string(pid) + "." + std::to_string(startTime);
}

// Removes the records of askers that are no longer running.
void removeEnded(int folder) {
  // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is used
  // and the caller's folder stays open for unlinkat.
  const int listing = ::dup(folder);
  if (listing < 0) return;
  DIR* entries = ::fdopendir(listing);
  if (entries == nullptr) {
    ::close(listing);
    return;
  }
  std::vector<std::string> ended;
  int scanned = 0;
  while (const dirent* entry = ::readdir(entries)) {
    if (++scanned > maxRecordsScanned) break;
    const std::string_view name = entry->d_name;
    const std::size_t dot = name.find('.');
    // Skips "." and "..", whose first dot is at position 0, and names without a dot.
    if (dot == std::string_view::npos || dot == 0) continue;
    const std::optional<pid_t> pid = posix::parseNumber<pid_t>(name.substr(0, dot));
    const std::optional<unsigned long long> start =
        posix::parseNumber<unsigned long long>(name.substr(dot + 1));
    if (!pid || !start) continue;
    const std::optional<ProcessStart> running = processStart(*pid);
    // A pid in use again has another start time: "812.5000" goes when pid 812 now started at 9000.
    // Names are only collected here and unlinked after the listing is closed.
    if (!running || running->startTime != *start) ended.emplace_back(name);
  }
  ::closedir(entries);
  for (const std::string& name : ended) ::unlinkat(folder, name.c_str(), 0);
}

}  // namespace

std::optional<ProcessStart> processStart(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::string text;
  if (posix::readFile("/proc/" + std::to_string(pid) + "/stat", text, maxStatSize)) {
    return std::nullopt;
  }
  // "pid (comm) state ppid …": the name may hold anything, so the fields start after the
  // last parenthesis; the start time is the 22nd field.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(text).substr(close + 1);
  // Counting starts at field 3, the state, so field n lands at index n - 3: the parent (4) at 1,
  // the start time (22) at 19. Twenty entries are therefore enough.
  while (!rest.empty() && fields.size() < 20) {
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    if (end > 0) fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  if (fields.size() < 20) return std::nullopt;
  const std::optional<pid_t> parent = posix::parseNumber<pid_t>(fields[1]);
  const std::optional<unsigned long long> start =
      posix::parseNumber<unsigned long long>(fields[19]);
  if (!parent || !start) return std::nullopt;
  return ProcessStart{*parent, *start};
}

std::optional<Requester> identifyRequester() {
  // The parent: while getppid() still answers it, the pidfd names that very process.
  const pid_t parent = ::getppid();
  std::optional<HeldProcess> asker = hold(parent);
  // If the parent exited before the pidfd was opened, this process has been reparented and
  // getppid() gives another pid.
  if (!asker || ::getppid() != parent) return std::nullopt;
  const std::optional<ProcessStart> askerStart = processStart(parent);
  if (!askerStart || askerStart->startTime != asker->startTime) return std::nullopt;
  // An orphaned asker belongs to a reaper, not to whoever asked.
  if (askerStart->parent <= 1) return std::nullopt;
  std::optional<HeldProcess> requester = hold(askerStart->parent);
  // A process's children are handed to a reaper before its pid can be reused, so the asker
  // still naming it as parent after the pidfd was opened means the pidfd names it.
  const std::optional<ProcessStart> again = processStart(parent);
  if (!requester || !again || again->parent != askerStart->parent || ended(asker->pidfd)) {
    return std::nullopt;
  }
  return Requester{std::move(*asker), std::move(*requester)};
}

std::string TryRecord::defaultFolder() {
  return "/tmp/SecurityAgent." + std::to_string(::getuid());
}

std::optional<TryRecord> TryRecord::open(const std::string& folder, const HeldProcess& asker) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  posix::UniqueFd opened =
      posix::openAt(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat info {};
  // The checks run on the opened descriptor, not the path, so they hold for the very directory
  // used later. Any group or other bit refuses it: 0755 & 077 is 055, while 0700 & 077 is 0.
  if (!opened || ::fstat(opened.get(), &info) != 0 || !S_ISDIR(info.st_mode) ||
      info.st_uid != ::getuid() || (info.st_mode & 077) != 0) {
    return std::nullopt;
  }
  removeEnded(opened.get());
  std::string name = recordName(asker.pid, asker.startTime);
  int earlier = 0;
  if (posix::UniqueFd record =
          posix::openAt(opened.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)) {
    std::string text;
    if (!posix::readAll(record.get(), text, maxRecordSize)) {
      const std::optional<int> count = posix::parseNumber<int>(text);
      // A missing, unreadable or out-of-range record leaves the count at 0, a first try.
      if (count && *count > 0 && *count < maxTries) earlier = *count;
    }
  }
  return TryRecord(std::move(opened), std::move(name), earlier);
}

bool TryRecord::countTry() {
  const posix::UniqueFd record = posix::openAt(
      folder_.get(), name_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  // earlier_ itself stays unchanged, so a second call on the same object writes the same number
  // again. From 0 it writes "1", which the next prompt for this asker reads as one earlier try.
  return record && !posix::writeAll(record.get(), std::to_string(earlier_ + 1));
}

bool isAdministrator(uid_t user) {
  if (user == 0) return true;
  const std::optional<posix::Account> account = posix::accountForUid(user);
  // Unsure: the password panel, and sudo decides.
  if (!account) return true;
  const std::optional<std::vector<gid_t>> groups = posix::groupsOf(*account);
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  if (!groups ||
      ::getgrnam_r(administratorGroup, &entry, buffer.data(), buffer.size(), &found) != 0) {
    return true;
  }
  // The lookup succeeded but there is no such group, so nobody except root qualifies. A failed
  // lookup, by contrast, has already returned true above.
  if (found == nullptr) return false;
  return std::find(groups->begin(), groups->end(), found->gr_gid) != groups->end();
}

}  // namespace kavrel::servicemanagement
