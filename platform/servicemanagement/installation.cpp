#include "platform/servicemanagement/installation.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

#include "platform/posix/io.h"
#include "platform/posix/process.h"

namespace kavrel::servicemanagement {
namespace {

constexpr int launchctlNotLoaded = 3;  // bootout of a label that is not loaded

Verdict failure(std::string reason) {
  return {kSMErrorInternalFailure, std::move(reason)};
}

std::optional<std::string> randomSuffix() {
  std::array<unsigned char, 12> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xf];
  }
  return out;
}

// A name in one folder that is removed when this goes, unless it was handed on.
class FolderEntry {
 public:
  FolderEntry(int folder, std::string name) : folder_(folder), name_(std::move(name)) {}
  FolderEntry(const FolderEntry&) = delete;
  FolderEntry& operator=(const FolderEntry&) = delete;
  ~FolderEntry() {
    if (!name_.empty()) ::unlinkat(folder_, name_.c_str(), 0);
  }
  const std::string& name() const { return name_; }
  // The entry is no longer ours to remove (renamed away, or never made).
  void release() { name_.clear(); }
  bool present() const { return !name_.empty(); }

 private:
  int folder_;
  std::string name_;
};

// A new file in `folder` under an unpredictable name, written, owned and flushed.
Verdict writeTemporary(int folder, std::string_view label, std::string_view bytes, mode_t mode,
                       const InstallLocations& locations, std::optional<FolderEntry>& out) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::optional<std::string> suffix = randomSuffix();
    if (!suffix) return failure("no random bytes: " + posix::errorText(errno));
    std::string name = "." + std::string(label) + "." + *suffix;
    posix::UniqueFd file = posix::openAt(folder, name.c_str(),
                                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, 0600);
    if (!file && errno == EEXIST) continue;
    if (!file) return failure("cannot create " + name + ": " + posix::errorText(errno));
    out.emplace(folder, std::move(name));
    if (std::error_code failed = posix::writeAll(file.get(), bytes)) {
      return failure("cannot write " + out->name() + ": " + failed.message());
    }
    if (::fchown(file.get(), locations.owner, locations.group) != 0 ||
        ::fchmod(file.get(), mode) != 0 || ::fsync(file.get()) != 0 || !file.close()) {
      return failure("cannot finish " + out->name() + ": " + posix::errorText(errno));
    }
    return {};
  }
  return failure("no free temporary name");
}

// A second name for what is at `name` now, so it can be put back; none when nothing is
// there.
Verdict keepEarlier(int folder, const std::string& name, std::string_view label,
                    std::optional<FolderEntry>& out) {
  struct stat status {};
  if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Verdict{}
                           : failure("cannot look at " + name + ": " + posix::errorText(errno));
  }
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::optional<std::string> suffix = randomSuffix();
    if (!suffix) return failure("no random bytes: " + posix::errorText(errno));
    std::string kept = "." + std::string(label) + "." + *suffix;
    if (::linkat(folder, name.c_str(), folder, kept.c_str(), 0) == 0) {
      out.emplace(folder, std::move(kept));
      return {};
    }
    if (errno != EEXIST) return failure("cannot keep " + name + ": " + posix::errorText(errno));
  }
  return failure("no free temporary name");
}

posix::ProcessResult launchctl(const InstallLocations& locations,
                               std::vector<std::string> arguments) {
  posix::ProcessRequest request;
  request.executable = locations.launchctl;
  arguments.insert(arguments.begin(), locations.launchctl);
  request.arguments = std::move(arguments);
  request.environment = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
  request.workingDirectory = "/";
  std::string failed;
  std::optional<posix::ProcessResult> result = posix::runProcess(request, failed);
  return result.value_or(posix::ProcessResult{-1, "", "cannot run launchctl: " + failed});
}

std::string firstLine(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

// Either the earlier name (kept) goes back to `name`, or, with none, the new file goes.
void putBack(int folder, const std::string& name, std::optional<FolderEntry>& kept) {
  if (kept) {
    if (::renameat(folder, kept->name().c_str(), folder, name.c_str()) == 0) kept->release();
  } else {
    ::unlinkat(folder, name.c_str(), 0);
  }
}

}  // namespace

std::string installedHelperPath(const InstallLocations& locations, std::string_view label) {
  return locations.helperToolsFolder + "/" + std::string(label);
}

Verdict installHelper(std::string_view label, std::string_view helper, std::string_view job,
                      const InstallLocations& locations) {
  if (!isValidBlessLabel(label)) return failure("not a valid label");
  const posix::UniqueFd tools = posix::openAt(AT_FDCWD, locations.helperToolsFolder.c_str(),
                                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  const posix::UniqueFd daemons = posix::openAt(AT_FDCWD, locations.launchDaemonsFolder.c_str(),
                                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!tools || !daemons)
    return failure("cannot open the install folders: " + posix::errorText(errno));
  const std::string helperName(label);
  const std::string jobName = std::string(label) + ".plist";
  const std::string jobPath = locations.launchDaemonsFolder + "/" + jobName;

  std::optional<FolderEntry> newHelper, newJob, earlierHelper, earlierJob;
  if (Verdict written = writeTemporary(tools.get(), label, helper, 0544, locations, newHelper);
      !written) {
    return written;
  }
  if (Verdict written = writeTemporary(daemons.get(), label, job, 0644, locations, newJob);
      !written) {
    return written;
  }
  if (Verdict kept = keepEarlier(tools.get(), helperName, label, earlierHelper); !kept) return kept;
  if (Verdict kept = keepEarlier(daemons.get(), jobName, label, earlierJob); !kept) return kept;

  if (::renameat(tools.get(), newHelper->name().c_str(), tools.get(), helperName.c_str()) != 0) {
    return failure("cannot install the helper: " + posix::errorText(errno));
  }
  newHelper->release();
  if (::renameat(daemons.get(), newJob->name().c_str(), daemons.get(), jobName.c_str()) != 0) {
    const int error = errno;
    putBack(tools.get(), helperName, earlierHelper);
    return failure("cannot install the job: " + posix::errorText(error));
  }
  newJob->release();

  const std::string target = "system/" + std::string(label);
  const posix::ProcessResult bootout = launchctl(locations, {"bootout", target});
  const bool wasLoaded = bootout.status == 0;
  if (!wasLoaded && bootout.status != launchctlNotLoaded) {
    putBack(tools.get(), helperName, earlierHelper);
    putBack(daemons.get(), jobName, earlierJob);
    return failure("launchctl bootout failed: " + firstLine(bootout.standardError));
  }
  const posix::ProcessResult bootstrap = launchctl(locations, {"bootstrap", "system", jobPath});
  if (bootstrap.status != 0) {
    putBack(tools.get(), helperName, earlierHelper);
    putBack(daemons.get(), jobName, earlierJob);
    // The earlier job was running until now; it runs again from its own files.
    if (wasLoaded && earlierJob) {
      static_cast<void>(launchctl(locations, {"bootstrap", "system", jobPath}));
    }
    return failure("launchctl bootstrap failed: " + firstLine(bootstrap.standardError) + " " +
                   firstLine(bootstrap.standardOutput));
  }
  return {};
}

}  // namespace kavrel::servicemanagement
