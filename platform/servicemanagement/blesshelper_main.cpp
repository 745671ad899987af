// blesshelper LABEL: the privileged half of SMJobBless, run as root through sudo by the app
// that blesses. It finds that app from its own process tree, checks the app's and the
// helper's signatures against each other's requirements, and only then installs the helper
// and replaces its launchd job. Its verdict goes to standard output (blessing.h); a reason
// for a refusal goes to standard error.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/codesign/codesign.h"
#include "platform/posix/io.h"
#include "platform/servicemanagement/blessing.h"
#include "platform/servicemanagement/bundle.h"
#include "platform/servicemanagement/caller.h"
#include "platform/servicemanagement/installation.h"

namespace sm = kavrel::servicemanagement;
namespace cs = kavrel::codesign;

namespace {

int answer(const sm::Verdict& verdict) {
  const std::string line = sm::verdictLine(verdict.code);
  static_cast<void>(kavrel::posix::writeAll(STDOUT_FILENO, line));
  if (!verdict.reason.empty()) {
    static_cast<void>(
        kavrel::posix::writeAll(STDERR_FILENO, "blesshelper: " + verdict.reason + "\n"));
  }
  return sm::verdictExitStatus(verdict.code);
}

sm::Verdict internal(std::string reason) {
  return {sm::kSMErrorInternalFailure, std::move(reason)};
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The helper's bytes in a sealed memory file, so that the signature judged is that of the
// very bytes that will be installed.
cs::Status staticCodeOf(const std::string& bytes, kavrel::posix::UniqueFd& memory,
                        cs::StaticCode& out) {
  memory.reset(::memfd_create("blessed-helper", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!memory || kavrel::posix::writeAll(memory.get(), bytes) ||
      ::fcntl(memory.get(), F_ADD_SEALS,
              F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    return cs::Status::internalError;
  }
  return cs::StaticCode::createWithPath("/proc/self/fd/" + std::to_string(memory.get()),
                                        cs::kSecCSDefaultFlags, out);
}

sm::Verdict bless(const std::string& label) {
  sm::Caller caller;
  if (sm::Verdict found = sm::identifyCaller(std::string(sm::sudoPath), caller); !found) {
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
  struct stat after {};
  std::string executable(4096, '\0');
  const ssize_t length = ::readlink(exe.c_str(), executable.data(), executable.size());
  if (::stat(exe.c_str(), &before) != 0 || length <= 0 ||
      static_cast<std::size_t>(length) == executable.size()) {
    return internal("cannot find the calling app's executable");
  }
  executable.resize(static_cast<std::size_t>(length));

  const std::optional<sm::AppBundle> bundle = sm::bundleOfExecutable(executable);
  if (!bundle) return {sm::kSMErrorJobPlistNotFound, executable + " is not in an app bundle"};
  sm::OpenBundle opened;
  kavrel::plist::Value info;
  std::string helper;
  if (sm::BundleResult result = sm::OpenBundle::open(*bundle, before, opened); !result) {
    return {result.code, result.reason};
  }
  if (sm::BundleResult result = opened.readInfo(info); !result) return {result.code, result.reason};
  if (sm::BundleResult result = opened.readHelper(label, helper); !result) {
    return {result.code, result.reason};
  }

  kavrel::posix::UniqueFd memory;
  cs::StaticCode helperCode;
  if (staticCodeOf(helper, memory, helperCode) != cs::Status::success) {
    return internal("cannot hold the helper for checking");
  }
  sm::HelperDescription description;
  if (sm::Verdict read = sm::readHelperDescription(helper, description); !read) return read;
  // Each code is judged once, its validity and the other side's requirement together.
  sm::Verdict admitted = sm::checkBlessing(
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

  const sm::InstallLocations locations;
  std::string job;
  if (sm::Verdict made =
          sm::jobPropertyList(description, sm::installedHelperPath(locations, label), job);
      !made) {
    return made;
  }
  return sm::installHelper(label, helper, job, locations);
}

}  // namespace

int main(int argc, char** argv) {
  if (::getuid() != 0 || ::geteuid() != 0)
    return answer(internal("must be run as root through sudo"));
  if (argc != 2 || !sm::isValidBlessLabel(argv[1]))
    return answer(internal("usage: blesshelper LABEL"));
  return answer(bless(argv[1]));
}
