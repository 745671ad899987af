#include "platform/servicemanagement/installation.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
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

constexpr int launchctlNotLoaded = 3;     // bootout of a label that is not loaded
constexpr std::size_t suffixLength = 24;  // hex digits of a temporary name's random part

// Every signal that can be held, from construction to destruction: those that arrived
// meanwhile take effect then. Faults are left alone (holding them is undefined).
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t all;
    sigfillset(&all);
    for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) {
      sigdelset(&all, fault);
    }
    sigprocmask(SIG_BLOCK, &all, &before_);
  }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;
  ~SignalsHeld() { sigprocmask(SIG_SETMASK, &before_, nullptr); }

 private:
  sigset_t before_;
};

// "." + label + "." + 24 lower-case hex digits: a temporary or kept name of this tool.
bool isTemporaryName(std::string_view name, std::string_view label) {
  const std::size_t prefix = 1 + label.size() + 1;
  if (name.size() != prefix + suffixLength || name[0] != '.' ||
      name.substr(1, label.size()) != label || name[prefix - 1] != '.') {
    return false;
  }
  const std::string_view suffix = name.substr(prefix);
  return suffix.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

Verdict failure(std::string reason) {
  return {kSMErrorInternalFailure, std::move(reason)};
}

std::optional<std::string> randomSuffix() {
  std::array<unsigned char, suffixLength / 2> bytes{};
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
  // Apart from the caller's terminal, so that a Ctrl+C there cannot end it mid-request.
  request.newSession = true;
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
  const auto reached = [&](InstallStep step) {
    if (locations.stepReached) locations.stepReached(step);
  };

  // From the first file written to the end, the install runs through whatever signal comes
  // (sudo relays the user's Ctrl+C, a logout, the app being killed): ended halfway, it left
  // the old job booted out and the new one never loaded.
  const SignalsHeld held;
  // Another blessing's temporaries are not stale: one install at a time.
  while (::flock(tools.get(), LOCK_EX) != 0) {
    if (errno != EINTR)
      return failure("cannot lock the install folder: " + posix::errorText(errno));
  }
  // What a killed install left: the owner's regular files of the temporary names.
  const auto isTemporary = [label](std::string_view name) { return isTemporaryName(name, label); };
  posix::removeLeftovers(tools.get(), isTemporary, locations.owner);
  posix::removeLeftovers(daemons.get(), isTemporary, locations.owner);

  std::optional<FolderEntry> newHelper, newJob, earlierHelper, earlierJob;
  if (Verdict written = writeTemporary(tools.get(), label, helper, 0544, locations, newHelper);
      !written) {
    return written;
  }
  if (Verdict written = writeTemporary(daemons.get(), label, job, 0644, locations, newJob);
      !written) {
    return written;
  }
  reached(InstallStep::temporariesWritten);
  if (Verdict kept = keepEarlier(tools.get(), helperName, label, earlierHelper); !kept) return kept;
  if (Verdict kept = keepEarlier(daemons.get(), jobName, label, earlierJob); !kept) return kept;
  reached(InstallStep::earlierKept);

  if (::renameat(tools.get(), newHelper->name().c_str(), tools.get(), helperName.c_str()) != 0) {
    return failure("cannot install the helper: " + posix::errorText(errno));
  }
  newHelper->release();
  reached(InstallStep::helperRenamed);
  if (::renameat(daemons.get(), newJob->name().c_str(), daemons.get(), jobName.c_str()) != 0) {
    const int error = errno;
    putBack(tools.get(), helperName, earlierHelper);
    return failure("cannot install the job: " + posix::errorText(error));
  }
  newJob->release();
  reached(InstallStep::jobRenamed);

  const std::string target = "system/" + std::string(label);
  const posix::ProcessResult bootout = launchctl(locations, {"bootout", target});
  const bool wasLoaded = bootout.status == 0;
  if (!wasLoaded && bootout.status != launchctlNotLoaded) {
    putBack(tools.get(), helperName, earlierHelper);
    putBack(daemons.get(), jobName, earlierJob);
    return failure("launchctl bootout failed: " + firstLine(bootout.standardError));
  }
  reached(InstallStep::bootedOut);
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
  reached(InstallStep::bootstrapped);
  return {};
}

}  // namespace kavrel::servicemanagement
