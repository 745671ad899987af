#pragma once

// App bundles as the blessing sees them: <Name>.app/Contents/MacOS/<executable>, its
// Contents/Info.plist, and the helpers in Contents/Library/LaunchServices. A bundle is
// opened once and every file is then reached from that folder without following links, so
// that what is judged is the bundle the running app was started from.

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/plist/property_list.h"
#include "platform/posix/unique_fd.h"
#include "platform/servicemanagement/verdict.h"

namespace kavrel::servicemanagement {

struct AppBundle {
  std::string path;            // absolute, ending in ".app"
  std::string executableName;  // the file in Contents/MacOS
};

// The bundle of an executable at <path>.app/Contents/MacOS/<name> (absolute, no "." or ".."
// components, no empty ones). Nothing for a path of any other shape.
std::optional<AppBundle> bundleOfExecutable(std::string_view executable);

class OpenBundle {
 public:
  // Opens the bundle folder and confirms that its Contents/MacOS/<name> is the file
  // `executable` describes (device and inode). kSMErrorJobPlistNotFound when it is not.
  static Verdict open(const AppBundle& bundle, const struct stat& executable, OpenBundle& out);

  // Contents/Info.plist, parsed: a dictionary. kSMErrorInvalidPlist when it is missing,
  // too large or malformed.
  Verdict readInfo(plist::Value& info) const;

  // The bytes of Contents/Library/LaunchServices/<label>, a regular file of at most
  // maxHelperSize bytes. kSMErrorJobPlistNotFound when there is none.
  Verdict readHelper(std::string_view label, std::string& bytes) const;

  // The bytes of Contents/Resources/<name> (one file name, no folder), a regular file of at
  // most `limit` bytes. kSMErrorJobPlistNotFound when there is none or it is larger.
  Verdict readResource(std::string_view name, std::string& bytes, std::size_t limit) const;

  const AppBundle& bundle() const { return bundle_; }

 private:
  AppBundle bundle_;
  posix::UniqueFd folder_;
};

// The name the user knows the app by: CFBundleDisplayName, else CFBundleName, else the
// bundle's folder name without ".app". Control characters are dropped, invalid UTF-8 falls
// back to the next source, and the name is cut to maxDisplayNameSize bytes.
std::string displayName(const plist::Value& info, const AppBundle& bundle);

// Opens a regular file below `folder` by a relative path, following no link on the way.
// Not valid, with errno set, when any step fails; ENOENT for something that is not a
// regular file at the end.
posix::UniqueFd openFileBelow(int folder, std::string_view path, int flags = 0);

}  // namespace kavrel::servicemanagement
