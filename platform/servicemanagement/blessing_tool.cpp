/*
 * Carries one blessing from the command line to an exit status. The entry point turns away bad
 * invocations, bless() works through the steps in order, and the first refusing Verdict ends the
 * run; answer() turns the final Verdict into output and status. The caller's executable is statted
 * before its bundle is opened and again after the signature checks, and installHelper() comes
 * last, so an earlier refusal installs nothing. The helper is read once, and that one string is
 * described, checked and installed.
 */
#include "platform/servicemanagement/blessing_tool.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/codesign/codesign.h"
#include "platform/oslog/os_log.h"
#include "platform/posix/io.h"
#include "platform/servicemanagement/blessing.h"
#include "platform/servicemanagement/bundle.h"
#include "platform/servicemanagement/caller.h"
#include "platform/servicemanagement/installation.h"

namespace kavrel::servicemanagement {
namespace {

namespace cs = kavrel::codesign;

// The verdict line is written for every outcome, the reason only when there is one. Failed writes
// are ignored, so the exit status still carries the verdict when an output is closed.
int answer(const Verdict& verdict) {
  const std::string line = verdictLine(verdict.code);
  static_cast<void>(kavrel::posix::writeAll(STDOUT_FILENO, line));
  if (!verdict.reason.empty()) {
    static const oslog::Log log =
        oslog::os_log_create("com.apple.ServiceManagement", "blesshelper");
    oslog::os_log_error(log, "blessing refused (%ld): %{public}s", verdict.code,
                        verdict.reason.c_str());
    // Read while this process still runs, so that the log names it.
    oslog::waitUntilLogRead(std::chrono::seconds(1));
    static_cast<void>(
        kavrel::posix::writeAll(STDERR_FILENO, "blesshelper: " + verdict.reason + "\n"));
  }
  return verdictExitStatus(verdict.code);
}

Verdict internal(std::string reason) {
  return {kSMErrorInternalFailure, std::move(reason)};
}

// Inode numbers are unique only within one file system, so the device must match too.
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The helper's bytes in a sealed memory file, so that the signature judged is that of the
// very bytes that will be installed.
cs::Status staticCodeOf(const std::string& bytes, kavrel::posix::UniqueFd& memory,
                        cs::StaticCode& out) {
  // Without MFD_ALLOW_SEALING the F_ADD_SEALS call below would fail.
  memory.reset(::memfd_create("blessed-helper", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  // The bytes must be written before sealing, since F_SEAL_WRITE blocks later writes. F_SEAL_SEAL
  // then fixes the set of seals itself.
  if (!memory || kavrel::posix::writeAll(memory.get(), bytes) ||
      ::fcntl(memory.get(), F_ADD_SEALS,
              F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    return cs::Status::internalError;
  }
  // Descriptor 7, for example, becomes /proc/self/fd/7. That path resolves only while the
  // descriptor is open, so the caller owns `memory` and keeps it until the helper has been judged.
  return cs::StaticCode::createWithPath("/proc/self/fd/" + std::to_string(memory.get()),
                                        cs::kSecCSDefaultFlags, out);
}

Verdict bless(const std::string& label, const InstallLocations& locations) {
  Caller caller;
  if (Verdict found = identifyCaller(std::string(sudoPath), caller); !found) {
    return found;
  }

  cs::Anchors anchors;
  if (cs::Anchors::load(std::string(cs::platformAnchorPath), anchors) != cs::Status::success) {
    return internal("cannot read the platform's root certificates");
  }
  cs::Code app;
  if (cs::copyGuestWithAttributes({caller.pid, caller.pidfd.get()}, cs::kSecCSDefaultFlags, app) !=
      cs::Status::success) {
    return internal("the calling app went away");
  }
  const std::string exe = "/proc/" + std::to_string(caller.pid) + "/exe";
  struct stat before {};
  // A process keeps its pid, and its pidfd stays valid, across execve. The pidfd alone therefore
  // does not show that the same program is still running; comparing the two stats does.
  struct stat after {};
  std::string executable(4096, '\0');
  const ssize_t length = ::readlink(exe.c_str(), executable.data(), executable.size());
  // stat follows the /proc link to the running file itself, while readlink gives only its path as
  // text. readlink cuts long paths silently, so a result that fills all 4096 bytes counts as cut
  // and is refused; 4095 is the longest accepted.
  if (::stat(exe.c_str(), &before) != 0 || length <= 0 ||
      static_cast<std::size_t>(length) == executable.size()) {
    return internal("cannot find the calling app's executable");
  }
  executable.resize(static_cast<std::size_t>(length));

  const std::optional<AppBundle> bundle = bundleOfExecutable(executable);
  if (!bundle) return {kSMErrorJobPlistNotFound, executable + " is not in an app bundle"};
  OpenBundle opened;
  kavrel::plist::Value info;
  std::string helper;
  // Passing `before` ties the bundle found by path to the file that is actually running.
  if (Verdict result = OpenBundle::open(*bundle, before, opened); !result) return result;
  if (Verdict result = opened.readInfo(info); !result) return result;
  if (Verdict result = opened.readHelper(label, helper); !result) return result;

  kavrel::posix::UniqueFd memory;
  cs::StaticCode helperCode;
  if (staticCodeOf(helper, memory, helperCode) != cs::Status::success) {
    return internal("cannot hold the helper for checking");
  }
  HelperDescription description;
  if (Verdict read = readHelperDescription(helper, description); !read) return read;
  // Each code is judged once, its validity and the other side's requirement together.
  Verdict admitted = checkBlessing(
      label, description, info,
      [&](const cs::Requirement& requirement) {
        return cs::checkValidity(app, cs::kSecCSDefaultFlags, &requirement, anchors);
      },
      [&](const cs::Requirement& requirement) {
        return cs::checkValidity(helperCode, cs::kSecCSDefaultFlags, &requirement, anchors);
      });
  if (!admitted) return admitted;
  // The app judged is still the one whose bundle was read.
  if (::stat(exe.c_str(), &after) != 0 || !sameFile(before, after)) {
    return internal("the calling app changed its executable");
  }

  std::string job;
  // Built before anything is installed, so a failure here leaves the installed helper and job as
  // they were.
  if (Verdict made = jobPropertyList(description, installedHelperPath(locations, label), job);
      !made) {
    return made;
  }
  return installHelper(label, helper, job, locations);
}

}  // namespace

int runBlessingTool(int argc, char** argv, const InstallLocations& locations) {
  // Both ids must be 0: a set-user-ID start by an ordinary user would change only the effective
  // one.
  if (::getuid() != 0 || ::geteuid() != 0)
    return answer(internal("must be run as root through sudo"));
  // The count is tested first, so argv[1] is read only when it exists. The label later becomes a
  // file name in the bundle and part of the installed path, hence the check before any use.
  if (argc != 2 || !isValidBlessLabel(argv[1])) return answer(internal("usage: blesshelper LABEL"));
  return answer(bless(argv[1], locations));
}

}  // namespace kavrel::servicemanagement
