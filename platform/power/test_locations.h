#pragma once

// For the power module's tests: every location in a temporary folder, so that no test reads
// or writes the machine's, and a way to write the files there.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/posix/temporary_folder.h"
#include "platform/power/power_locations.h"

namespace kavrel::power::testing {

class PowerFilesTest : public ::testing::Test {
 protected:
  PowerFilesTest() {
    locations_.directory = folder_.path("db");
    locations_.settingsFile = locations_.directory + "/settings";
    locations_.journalFile = locations_.directory + "/journal";
    locations_.batteryFile = locations_.directory + "/battery";
    locations_.thermalFile = locations_.directory + "/thermal";
    locations_.lidFile = locations_.directory + "/lid";
    locations_.lidSwitchDirectory = folder_.path("lid");
    locations_.powerSupplyDirectory = folder_.path("power_supply");
    locations_.cpuDirectory = folder_.path("cpu");
    locations_.powerDaemonSocket = folder_.path("powerd");
  }

  // Writes `text` to `path`, making the folders above it.
  static void write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
  }

  static std::string contentOf(const std::string& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }

  posix::testing::TemporaryFolder folder_;
  PowerLocations locations_;
};

}  // namespace kavrel::power::testing
