#pragma once

// The helper installed in the sandbox as the blessing tool leaves it, for system tests.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "helper/elf_sections.h"
#include "helper/embedded_property_lists.h"
#include "sandbox/testing/system_test.h"

namespace kavrel::helper::testing {

// Where the sandbox stages the built helper (see sandbox/manifest).
inline const std::string stagedHelperPath = "/usr/local/libexec/kavrel/com.kavrel.app.helper";

// What the blessing tool does: the helper copied into place, its job description from the
// embedded list plus the program path, the job bootstrapped into the system domain.
inline void blessHelper() {
  const std::string helperPath = "/Library/PrivilegedHelperTools/com.kavrel.app.helper";
  const std::string jobPath = "/Library/LaunchDaemons/com.kavrel.app.helper.plist";
  ASSERT_EQ(sandbox::testing::run({"/bin/cp", stagedHelperPath, helperPath}).status, 0);
  ASSERT_EQ(::chmod(helperPath.c_str(), 0544), 0);
  const std::optional<std::string> job = sectionOf(helperPath, launchdPlistSection);
  ASSERT_TRUE(job.has_value());
  const std::string opening = "<dict>\n";
  const size_t dict = job->find(opening);
  ASSERT_NE(dict, std::string::npos);
  std::string withProgram = *job;
  withProgram.insert(dict + opening.size(),
                     "\t<key>Program</key>\n\t<string>" + helperPath + "</string>\n");
  sandbox::testing::writeText(jobPath, withProgram, 0644);
  const sandbox::testing::CommandResult bootstrap =
      sandbox::testing::run({"/bin/launchctl", "bootstrap", "system", jobPath});
  ASSERT_EQ(bootstrap.status, 0) << bootstrap.err;
}

}  // namespace kavrel::helper::testing
