/*
 * Finds an app bundle from its executable's path and reads files out of it through one open folder
 * descriptor. bundleOfExecutable() works on text alone; OpenBundle::open() ties that text to the
 * disk by device and inode and then keeps the folder, so it must succeed before the read methods
 * are used. Those reads go through openFileBelow(), which walks one component at a time, and they
 * report failures as Verdicts. displayName() works separately, on an already parsed Info.plist.
 */
#include "platform/servicemanagement/bundle.h"

#include <fcntl.h>
#include <unicode/uchar.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "platform/posix/io.h"
#include "platform/posix/utf8.h"
#include "platform/servicemanagement/blessing_constants.h"
#include "platform/servicemanagement/service_management.h"

namespace kavrel::servicemanagement {
namespace {

// Empty components are kept so that callers can refuse them: "a//b" gives "a", "", "b", a trailing
// slash gives a last "", and empty text gives a single "". The views point into `path`, which must
// outlive them.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// A NUL is refused because the name is later passed as a C string, which would end there. Slashes
// need no test, as components() has already split on them.
bool isPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('\0') == std::string_view::npos;
}

// The UTF-8 text without control characters; nothing when it is not UTF-8.
std::optional<std::string> printable(std::string_view text) {
  std::string out;
  if (text.size() > INT32_MAX) return std::nullopt;
  for (std::size_t i = 0; i < text.size();) {
    // nextScalar moves i past one character, so the bytes from start to i are its whole encoding.
    const std::size_t start = i;
    const UChar32 c = posix::nextScalar(text, i);
    if (c < 0) return std::nullopt;
    if (u_iscntrl(c) || c == 0x2028 || c == 0x2029) continue;
    // Testing the whole character before appending keeps the cut between characters. Text after
    // the cut is not decoded, so malformed bytes there go unnoticed.
    if (out.size() + (i - start) > maxDisplayNameSize) break;
    out.append(text.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::optional<AppBundle> bundleOfExecutable(std::string_view executable) {
  if (executable.empty() || executable.front() != '/') return std::nullopt;
  // The leading slash is dropped first; otherwise it would yield an empty first component and
  // every path would be refused.
  const std::vector<std::string_view> parts = components(executable.substr(1));
  // <…>/<Name>.app/Contents/MacOS/<name>
  if (parts.size() < 4) return std::nullopt;
  for (std::string_view part : parts) {
    if (!isPlainName(part)) return std::nullopt;
  }
  const std::size_t n = parts.size();
  const std::string_view app = parts[n - 4];
  // The size test refuses a folder called just ".app", which has no name in front of the suffix.
  if (parts[n - 3] != "Contents" || parts[n - 2] != "MacOS" || app.size() <= 4 ||
      !app.ends_with(".app")) {
    return std::nullopt;
  }
  // For "/A.app/Contents/MacOS/a", 23 bytes: less 1 for "a", 1 for the slash before it and 15 for
  // "/Contents/MacOS" leaves 6, which is "/A.app".
  const std::size_t bundleEnd =
      executable.size() - parts[n - 1].size() - 1 - std::string_view("/Contents/MacOS").size();
  return AppBundle{std::string(executable.substr(0, bundleEnd)), std::string(parts[n - 1])};
}

// Each component is opened relative to the descriptor of the one before. `folder` is only borrowed
// and stays open; `flags` applies to the last component alone. An empty path is one empty
// component and fails with EINVAL, so `current` is valid once the loop ends.
posix::UniqueFd openFileBelow(int folder, std::string_view path, int flags) {
  const std::vector<std::string_view> parts = components(path);
  posix::UniqueFd current;
  int at = folder;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!isPlainName(parts[i])) {
      errno = EINVAL;
      return {};
    }
    const std::string name(parts[i]);
    const bool last = i + 1 == parts.size();
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal
    // from becoming the controlling one.
    posix::UniqueFd next =
        posix::openAt(at, name.c_str(),
                      last ? (O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | flags)
                           : (O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    if (!next) {
      // O_NOFOLLOW and O_DIRECTORY report a link or a non-folder with these codes; callers see
      // both as a missing file.
      if (errno == ELOOP || errno == ENOTDIR) errno = ENOENT;
      return {};
    }
    // `next` had to be opened first, because this assignment closes the folder that `at` referred
    // to.
    current = std::move(next);
    at = current.get();
  }
  struct stat status {};
  // Asking the descriptor rather than the path means the type checked is that of the file that
  // will be read.
  if (::fstat(current.get(), &status) != 0) return {};
  if (!S_ISREG(status.st_mode)) {
    errno = ENOENT;
    return {};
  }
  // Reads block as usual from here on.
  const int fileFlags = ::fcntl(current.get(), F_GETFL);
  if (fileFlags < 0 || ::fcntl(current.get(), F_SETFL, fileFlags & ~O_NONBLOCK) != 0) return {};
  return current;
}

Verdict OpenBundle::open(const AppBundle& bundle, const struct stat& executable, OpenBundle& out) {
  posix::UniqueFd folder =
      posix::openAt(AT_FDCWD, bundle.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!folder) {
    return {kSMErrorJobPlistNotFound,
            "cannot open " + bundle.path + ": " + posix::errorText(errno)};
  }
  const posix::UniqueFd file = openFileBelow(
      folder.get(), std::string(bundleExecutableFolder) + "/" + bundle.executableName);
  struct stat found {};
  if (!file || ::fstat(file.get(), &found) != 0 || found.st_dev != executable.st_dev ||
      found.st_ino != executable.st_ino) {
    return {kSMErrorJobPlistNotFound, bundle.path + " does not hold the running executable"};
  }
  // `out` is filled only after the match, so a refused open leaves it as it was.
  out.bundle_ = bundle;
  out.folder_ = std::move(folder);
  return {};
}

Verdict OpenBundle::readInfo(plist::Value& info) const {
  const std::string where = bundle_.path + "/" + std::string(bundleInfoPlistPath);
  const posix::UniqueFd file = openFileBelow(folder_.get(), bundleInfoPlistPath);
  std::string text;
  if (!file) return {kSMErrorInvalidPlist, "cannot open " + where + ": " + posix::errorText(errno)};
  if (std::error_code failed = posix::readAll(file.get(), text, maxInfoPlistSize)) {
    return {kSMErrorInvalidPlist, "cannot read " + where + ": " + failed.message()};
  }
  std::string error;
  if (!plist::parse(text, info, error)) return {kSMErrorInvalidPlist, where + ": " + error};
  // Callers look keys up in the result, so an array or a bare string is refused even though it
  // parsed.
  if (info.type != plist::Value::Type::dictionary) {
    return {kSMErrorInvalidPlist, where + ": the top-level value must be a dictionary"};
  }
  return {};
}

// The label must already have passed isValidBlessLabel(), as runBlessingTool() sees to. Here it is
// simply joined to the path, where a slash would be walked as one more folder.
Verdict OpenBundle::readHelper(std::string_view label, std::string& bytes) const {
  const std::string relative = std::string(bundleHelperFolder) + "/" + std::string(label);
  const std::string where = bundle_.path + "/" + relative;
  const posix::UniqueFd file = openFileBelow(folder_.get(), relative);
  if (!file) {
    return {kSMErrorJobPlistNotFound, "no helper at " + where + ": " + posix::errorText(errno)};
  }
  if (std::error_code failed = posix::readAll(file.get(), bytes, maxHelperSize)) {
    return {kSMErrorJobPlistNotFound, "cannot read " + where + ": " + failed.message()};
  }
  return {};
}

Verdict OpenBundle::readResource(std::string_view name, std::string& bytes,
                                 std::size_t limit) const {
  // A slash is refused here because openFileBelow() would take it as a step into a subfolder.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return {kSMErrorJobPlistNotFound, "not a resource name: " + std::string(name)};
  }
  const std::string relative = "Contents/Resources/" + std::string(name);
  const posix::UniqueFd file = openFileBelow(folder_.get(), relative);
  if (!file) {
    return {kSMErrorJobPlistNotFound,
            "no resource at " + bundle_.path + "/" + relative + ": " + posix::errorText(errno)};
  }
  if (std::error_code failed = posix::readAll(file.get(), bytes, limit)) {
    return {kSMErrorJobPlistNotFound,
            "cannot read " + bundle_.path + "/" + relative + ": " + failed.message()};
  }
  return {};
}

std::string displayName(const plist::Value& info, const AppBundle& bundle) {
  for (std::string_view key : {"CFBundleDisplayName", "CFBundleName"}) {
    const plist::Value* value = info.find(key);
    if (value == nullptr || !value->isString()) continue;
    // A name that is malformed, or empty once cleaned, moves on to the next key just as a missing
    // one does.
    if (std::optional<std::string> name = printable(value->text); name && !name->empty()) {
      return *name;
    }
  }
  const std::size_t slash = bundle.path.rfind('/');
  std::string folder = bundle.path.substr(slash + 1);
  // Relies on the path ending in ".app", as bundleOfExecutable() guarantees; on a shorter name the
  // subtraction would wrap around.
  folder.resize(folder.size() - std::string_view(".app").size());
  return printable(folder).value_or("");
}

}  // namespace kavrel::servicemanagement
