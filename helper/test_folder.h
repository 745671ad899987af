#pragma once

// Files and folders for the helper's tests.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "platform/posix/temporary_folder.h"

namespace kavrel::helper::testing {

using posix::testing::TemporaryFolder;

inline std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Names of the entries in a folder, including hidden ones.
inline std::set<std::string> entriesOf(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

}  // namespace kavrel::helper::testing
