#pragma once

// A temporary folder for tests, deleted with everything in it.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace kavrel::posix::testing {

class TemporaryFolder {
 public:
  explicit TemporaryFolder(
      const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
    std::string pattern = parent / "kavrel-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  ~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::string& path() const { return path_; }
  // The path of `name` in the folder, which need not exist.
  std::string path(std::string_view name) const { return path_ + "/" + std::string(name); }
  // Makes the folder `name` (and those above it) and returns its path.
  std::string folder(std::string_view name) const {
    std::filesystem::create_directories(path(name));
    return path(name);
  }
  // Writes the file `name` with `content` and `mode` and returns its path.
  std::string file(std::string_view name, std::string_view content, mode_t mode = 0644) const {
    const std::string result = path(name);
    std::ofstream(result, std::ios::binary) << content;
    ::chmod(result.c_str(), mode);
    return result;
  }

 private:
  std::string path_;
};

}  // namespace kavrel::posix::testing
