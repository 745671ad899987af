/*
 * Keeps log records as lines in numbered files in one folder and reads them back in number order.
 * Opening a store picks the highest number present, repairs an unfinished last line and prunes old
 * files. Each append then either extends that file or moves on to the next number and prunes
 * again. The size held in memory decides when to move on, so it has to follow each write. Reading
 * lists the folder afresh and needs no open store.
 */
#include "platform/oslog/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdio>

#include "platform/posix/io.h"
#include "platform/posix/numbers.h"

namespace kavrel::oslog {

namespace {

constexpr std::string_view kPrefix = "logdata.";
constexpr std::string_view kSuffix = ".log";
constexpr std::size_t kSequenceDigits = 16;
// A file is read whole; none is larger than its limit, but a file put there by hand might be.
constexpr std::size_t kReadLimit = 64 * 1024 * 1024;

// The length must match exactly, 8 + 16 + 4 = 28 characters, so "logdata.1.log" is refused. This
// lets a number alone stand for a file: fileName pads it back to the same 16 places.
std::optional<std::uint64_t> sequenceOf(std::string_view name) {
  if (name.size() != kPrefix.size() + kSequenceDigits + kSuffix.size() ||
      !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  const std::string_view digits = name.substr(kPrefix.size(), kSequenceDigits);
  return posix::parseNumber<std::uint64_t>(digits);
}

std::string fileName(std::uint64_t sequence) {
  char name[64];
  std::snprintf(name, sizeof name, "logdata.%016" PRIu64 ".log", sequence);
  return name;
}

// Sets `error` when the folder cannot be opened and otherwise leaves it untouched, so callers hand
// in a cleared one. An empty result without an error means a folder with no store files.
std::vector<std::uint64_t> sequences(const std::string& folder, std::error_code& error) {
  std::vector<std::uint64_t> found;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    error = posix::lastError();
    return found;
  }
  while (const dirent* entry = ::readdir(dir)) {
    if (const auto s = sequenceOf(entry->d_name)) found.push_back(*s);
  }
  ::closedir(dir);
  // readdir promises no order; callers take the front as the oldest and the back as the newest.
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

std::optional<Store> Store::open(const std::string& folder, StoreLimits limits, gid_t group,
                                 std::error_code& error) {
  error = posix::makeDirectories(folder, 0750);
  if (error) return std::nullopt;
  // The folder and what is in it are root's; the group (admin) may read them.
  if (::chown(folder.c_str(), ::geteuid(), group) != 0 || ::chmod(folder.c_str(), 0750) != 0) {
    error = posix::lastError();
    return std::nullopt;
  }
  Store store(folder, limits, group);
  const std::vector<std::uint64_t> existing = sequences(folder, error);
  if (error) return std::nullopt;
  error = store.begin(existing.empty() ? 1 : existing.back());
  if (error) return std::nullopt;
  if (store.size_ > 0) {
    // Starts as a line end so that a failed read adds nothing to the file.
    char last = '\n';
    if (::pread(store.file_.get(), &last, 1, static_cast<off_t>(store.size_ - 1)) == 1 &&
        last != '\n') {
      error = posix::writeAll(store.file_.get(), "\n");
      if (error) return std::nullopt;
      // The added byte counts towards the limit like any other.
      ++store.size_;
    }
  }
  // The folder may hold more files than these limits allow, for instance after a run with higher
  // ones.
  store.removeOldest();
  return store;
}

// The members change after the last check has passed, so on failure the store keeps its current
// file, number and size.
std::error_code Store::begin(std::uint64_t sequence) {
  const std::string path = folder_ + "/" + fileName(sequence);
  // Reading is needed for the look at the last byte in open; O_APPEND puts each write at the end;
  // O_NOFOLLOW makes a symbolic link under this name an error.
  posix::UniqueFd file =
      posix::openAt(AT_FDCWD, path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW, 0640);
  if (!file) return posix::lastError();
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return posix::lastError();
  if (!S_ISREG(status.st_mode)) return std::make_error_code(std::errc::invalid_argument);
  // The mode given at opening is narrowed by the umask and has no effect on an existing file, so
  // owner and mode are set here explicitly.
  if (::fchown(file.get(), ::geteuid(), group_) != 0 || ::fchmod(file.get(), 0640) != 0) {
    return posix::lastError();
  }
  file_ = std::move(file);
  sequence_ = sequence;
  size_ = static_cast<std::size_t>(status.st_size);
  return {};
}

void Store::removeOldest() {
  std::error_code error;
  // If the listing fails it is empty and nothing is removed. With a limit of 3 and files 4 to 7,
  // file 4 goes.
  std::vector<std::uint64_t> existing = sequences(folder_, error);
  while (existing.size() > limits_.files) {
    ::unlink((folder_ + "/" + fileName(existing.front())).c_str());
    existing.erase(existing.begin());
  }
}

std::error_code Store::append(const Record& record) {
  const std::string line = storeLine(record);
  // With a limit of 1000, a 60-byte line still fits after 940 bytes but begins a new file after
  // 950. An empty file is never left behind for a long line, since the next would have no more
  // room.
  if (size_ > 0 && size_ + line.size() > limits_.fileBytes) {
    if (const std::error_code error = begin(sequence_ + 1)) return error;
    removeOldest();
  }
  // A line too long for any file would still be one record: it is cut to fit.
  const std::size_t room = std::min(line.size(), limits_.fileBytes);
  std::string fitted = line.substr(0, room);
  if (room < line.size()) fitted.back() = '\n';
  if (const std::error_code error = posix::writeAll(file_.get(), fitted)) return error;
  size_ += fitted.size();
  return {};
}

std::uintmax_t Store::bytes() const {
  std::error_code error;
  std::uintmax_t total = 0;
  for (const std::string& path : storeFiles(folder_, error)) {
    struct stat status {};
    // A file removed since the listing adds nothing to the total.
    if (::stat(path.c_str(), &status) == 0) total += static_cast<std::uintmax_t>(status.st_size);
  }
  return total;
}

std::vector<std::string> storeFiles(const std::string& folder, std::error_code& error) {
  std::vector<std::string> paths;
  for (const std::uint64_t s : sequences(folder, error))
    paths.push_back(folder + "/" + fileName(s));
  return paths;
}

std::error_code readStore(const std::string& folder,
                          const std::function<void(const Record&)>& each) {
  std::error_code error;
  const std::vector<std::string> files = storeFiles(folder, error);
  if (error) return error;
  for (const std::string& path : files) {
    std::string content;
    // A file removed by rotation since it was listed holds nothing the reader still needs.
    if (const std::error_code read = posix::readFile(path, content, kReadLimit)) {
      if (read == std::errc::no_such_file_or_directory) continue;
      // Records from earlier files have already been handed to `each` by this point.
      return read;
    }
    std::string_view rest = content;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      if (end == std::string_view::npos) break;  // being written
      if (const auto record = parseStoreLine(rest.substr(0, end))) each(*record);
      rest.remove_prefix(end + 1);
    }
  }
  return {};
}

}  // namespace kavrel::oslog
