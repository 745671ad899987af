#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/oslog/os_log.h"
#include "platform/posix/io.h"
#include "platform/posix/process.h"
#include "platform/posix/session_environment.h"
#include "platform/servicemanagement/blessing.h"
#include "platform/servicemanagement/blessing_errors.h"
#include "platform/servicemanagement/bundle.h"
#include "platform/servicemanagement/service_management.h"

namespace kavrel::servicemanagement {
namespace {

constexpr int sudoFailed = 1;  // sudo's own exit status: not authorized, cancelled, no password

bool fail(CFErrorRef* error, long code) {
  static const oslog::Log log = oslog::os_log_create("com.apple.ServiceManagement", "SMJobBless");
  oslog::os_log_error(log, "blessing failed: CFErrorDomainLaunchd error %ld", code);
  if (error != nullptr) *error = makeBlessingError(code);
  return false;
}

// The path a symbolic link such as /proc/self/exe names; the path itself for a file.
std::optional<std::string> resolvedPath(const std::string& path) {
  std::array<char, 4096> buffer{};
  const ssize_t size = ::readlink(path.c_str(), buffer.data(), buffer.size());
  if (size < 0) return errno == EINVAL ? std::optional<std::string>(path) : std::nullopt;
  if (static_cast<std::size_t>(size) == buffer.size()) return std::nullopt;
  return std::string(buffer.data(), static_cast<std::size_t>(size));
}

}  // namespace

bool SMJobBless(std::string_view domain, std::string_view label, AuthorizationRef authorization,
                CFErrorRef* error) {
  return SMJobBless(domain, label, authorization, error, BlessingSettings{});
}

bool SMJobBless(std::string_view domain, std::string_view label, AuthorizationRef authorization,
                CFErrorRef* error, const BlessingSettings& settings) {
  if (error != nullptr) error->reset();
  if (domain != kSMDomainSystemLaunchd || !isValidBlessLabel(label)) {
    return fail(error, kSMErrorInternalFailure);
  }
  if (!isLiveAuthorization(authorization)) return fail(error, kSMErrorAuthorizationFailure);

  // The app is the calling process's executable, in <App>.app/Contents/MacOS. What can be
  // checked without privilege is checked before anyone is asked for a password; the tool
  // checks it all again as root.
  struct stat executable {};
  const std::optional<std::string> executablePath = resolvedPath(settings.executable);
  if (!executablePath || ::stat(settings.executable.c_str(), &executable) != 0) {
    return fail(error, kSMErrorInternalFailure);
  }
  const std::optional<AppBundle> bundle = bundleOfExecutable(*executablePath);
  if (!bundle) return fail(error, kSMErrorJobPlistNotFound);
  OpenBundle opened;
  plist::Value info;
  std::string helper;
  if (Verdict result = OpenBundle::open(*bundle, executable, opened); !result) {
    return fail(error, result.code);
  }
  if (Verdict result = opened.readInfo(info); !result) return fail(error, result.code);
  if (Verdict result = opened.readHelper(label, helper); !result) {
    return fail(error, result.code);
  }
  HelperDescription description;
  if (Verdict read = readHelperDescription(helper, description); !read) {
    return fail(error, read.code);
  }
  helper.clear();
  if (::access(settings.blessingTool.c_str(), X_OK) != 0)
    return fail(error, kSMErrorInternalFailure);

  // sudo authenticates the user who runs the app, through the platform's password prompt
  // (its askpass), and runs the tool as root. -k: every blessing asks anew.
  posix::ProcessRequest request;
  request.executable = settings.sudo;
  request.arguments = {settings.sudo,
                       "-A",
                       "-k",
                       "-p",
                       passwordPrompt(displayName(info, *bundle)),
                       "--",
                       settings.blessingTool,
                       std::string(label)};
  // An environment of SMJobBless's own, never the caller's: sudo reads SUDO_ASKPASS and its
  // like from it, and hands it to the password prompt, which must not load a caller's
  // plugins (QT_PLUGIN_PATH) or libraries (LD_PRELOAD) while it holds the password. The
  // prompt needs only to find the display and the user's language.
  request.environment = posix::sessionEnvironment(posix::currentEnvironment());
  std::string failed;
  const std::optional<posix::ProcessResult> ran = posix::runProcess(request, failed);
  if (!ran) return fail(error, kSMErrorInternalFailure);
  // What sudo and the tool said about a failure goes where the platform's log would have it:
  // the caller's standard error, as launchd's jobs' does.
  static_cast<void>(posix::writeAll(STDERR_FILENO, ran->standardError));
  if (const std::optional<long> verdict = parseVerdict(ran->standardOutput, ran->status)) {
    return *verdict == 0 ? true : fail(error, *verdict);
  }
  if (ran->status == sudoFailed && ran->standardOutput.empty()) {
    return fail(error, kSMErrorAuthorizationFailure);
  }
  return fail(error, kSMErrorInternalFailure);
}

}  // namespace kavrel::servicemanagement
