// check_app_bundle EXECUTABLE [LABEL]: the build's check of an assembled app bundle, with the
// rules SMJobBless applies: the executable sits in <Name>.app/Contents/MacOS and is the
// Info.plist's CFBundleExecutable, the Info.plist is well-formed and names the bundle, and
// for LABEL the helper is in Contents/Library/LaunchServices, carries both lists, and both
// sides' requirements compile. Signatures are judged when the blessing happens, not here.

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "platform/codesign/requirement.h"
#include "platform/servicemanagement/blessing.h"
#include "platform/servicemanagement/bundle.h"

namespace sm = kavrel::servicemanagement;

namespace {

int refuse(const std::string& why) {
  static_cast<void>(std::fprintf(stderr, "check_app_bundle: %s\n", why.c_str()));
  return 1;
}

bool compiles(const std::string& text, std::string& error) {
  kavrel::codesign::Requirement requirement;
  return kavrel::codesign::Requirement::create(text, requirement, &error) ==
         kavrel::codesign::Status::success;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) return refuse("usage: check_app_bundle EXECUTABLE [LABEL]");
  const std::string executable = argv[1];
  const std::optional<sm::AppBundle> bundle = sm::bundleOfExecutable(executable);
  struct stat status {};
  if (!bundle) return refuse(executable + " is not in <Name>.app/Contents/MacOS");
  if (::stat(executable.c_str(), &status) != 0) return refuse("no file " + executable);
  sm::OpenBundle opened;
  kavrel::plist::Value info;
  if (sm::Verdict result = sm::OpenBundle::open(*bundle, status, opened); !result) {
    return refuse(result.reason);
  }
  if (sm::Verdict result = opened.readInfo(info); !result) return refuse(result.reason);
  for (const char* key : {"CFBundleExecutable", "CFBundleIdentifier"}) {
    const kavrel::plist::Value* value = info.find(key);
    if (value == nullptr || !value->isString() || value->text.empty()) {
      return refuse(std::string("Info.plist has no ") + key);
    }
  }
  if (info.find("CFBundleExecutable")->text != bundle->executableName) {
    return refuse("CFBundleExecutable is not " + bundle->executableName);
  }
  if (argc == 2) return 0;

  const std::string label = argv[2];
  if (!sm::isValidBlessLabel(label)) return refuse("not a valid label: " + label);
  std::string helper;
  if (sm::Verdict result = opened.readHelper(label, helper); !result) {
    return refuse(result.reason);
  }
  sm::HelperDescription description;
  if (sm::Verdict read = sm::readHelperDescription(helper, description); !read) {
    return refuse(read.reason);
  }
  // Every requirement is taken as met: only the lists' shape and texts are checked here.
  const sm::Verdict shaped = sm::checkBlessing(
      label, description, info, [](const auto&) { return kavrel::codesign::Status::success; },
      [](const auto&) { return kavrel::codesign::Status::success; });
  if (!shaped) return refuse(shaped.reason);
  std::string error;
  for (const std::string& client : description.authorizedClients) {
    if (!compiles(client, error)) return refuse("SMAuthorizedClients: " + error);
  }
  if (!compiles(info.find("SMPrivilegedExecutables")->find(label)->text, error)) {
    return refuse("SMPrivilegedExecutables: " + error);
  }
  return 0;
}
