#pragma once

// A recording stand-in for pmset in tests: accepts `-a disablesleep 0|1`, appends the value
// to a journal and keeps it as the setting that `-g` shows; fails on request (the setting
// unchanged), exits 0 without changing the setting on request, and can be held inside a run
// until the test lets it go.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "helper/test_folder.h"

namespace kavrel::helper::testing {

class FakePmset {
 public:
  FakePmset() {
    const std::string journal = folder.path("journal");
    mkfifo(folder.path("held").c_str(), 0600);
    mkfifo(folder.path("go").c_str(), 0600);
    std::ofstream(journal).flush();
    const std::string base = folder.path();
    path_ =
        folder.file("pmset",
                    "#!/bin/sh\n"
                    "base='" +
                        base +
                        "'\n"
                        "if [ $# -eq 1 ] && [ \"$1\" = -g ]; then\n"
                        "  if [ -e \"$base/shown\" ]; then\n"
                        "    cat \"$base/shown\"; exit 0\n"
                        "  fi\n"
                        "  echo 'System-wide power settings:'\n"
                        "  if [ -e \"$base/setting\" ]; then\n"
                        "    printf ' SleepDisabled\\t\\t%s\\n' \"$(cat \"$base/setting\")\"\n"
                        "  fi\n"
                        "  echo 'Currently in use:'\n"
                        "  echo ' sleep                1'\n"
                        "  exit 0\n"
                        "fi\n"
                        "if [ $# -ne 3 ] || [ \"$1\" != -a ] || [ \"$2\" != disablesleep ]; then\n"
                        "  echo \"unexpected arguments: $*\" >&2; exit 64\n"
                        "fi\n"
                        "echo \"$3\" >> \"$base/journal\"\n"
                        "if [ -e \"$base/hold\" ]; then\n"
                        "  rm \"$base/hold\"\n"
                        "  echo held > \"$base/held\"\n"
                        "  read line < \"$base/go\"\n"
                        "fi\n"
                        "if [ -e \"$base/fail\" ]; then\n"
                        "  printf '  pmset: cannot change disablesleep\\n' >&2; exit 1\n"
                        "fi\n"
                        "[ -e \"$base/stuck\" ] || echo \"$3\" > \"$base/setting\"\n",
                    0755);
  }

  const std::string& path() const { return path_; }

  // The values of disablesleep that pmset was run with, oldest first.
  std::vector<std::string> journal() const {
    std::vector<std::string> values;
    std::istringstream lines(contentOf(folder.path("journal")));
    for (std::string line; std::getline(lines, line);) values.push_back(line);
    return values;
  }

  void setFailing(bool failing) {
    if (failing) {
      folder.file("fail", "");
    } else {
      std::filesystem::remove(folder.path("fail"));
    }
  }
  bool failing() const { return std::filesystem::exists(folder.path("fail")); }

  // Runs exit 0 but leave the setting as it was.
  void setStuck(bool stuck) {
    if (stuck) {
      folder.file("stuck", "");
    } else {
      std::filesystem::remove(folder.path("stuck"));
    }
  }
  // `-g` exits 0 and prints `text` in place of the report; none: the report again.
  void setShown(const std::optional<std::string>& text) {
    if (text) {
      folder.file("shown", *text);
    } else {
      std::filesystem::remove(folder.path("shown"));
    }
  }
  // The setting `-g` shows: "0", "1", or "" before the first change.
  std::string sleepDisabled() const {
    std::string value = contentOf(folder.path("setting"));
    if (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
  }

  // The next run stops after writing the journal, until letGo.
  void holdNextRun() { folder.file("hold", ""); }
  void waitUntilHeld() {
    std::ifstream held(folder.path("held"));
    std::string line;
    std::getline(held, line);
  }
  void letGo() { std::ofstream(folder.path("go")) << "go\n"; }

 private:
  TemporaryFolder folder;
  std::string path_;
};

}  // namespace kavrel::helper::testing
