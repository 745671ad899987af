/*
 * Checks the two property lists carried inside the built helper executable. Each test extracts a
 * section, compares it byte for byte with its source file, and then parses it to compare the
 * values with the constants the helper's code uses. A change to a name, version or client list on
 * one side alone therefore fails here.
 */
#include "helper/embedded_property_lists.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helper/client_authorization.h"
#include "helper/helper_constants.h"
#include "helper/test_folder.h"
#include "platform/plist/property_list.h"
#include "platform/servicemanagement/elf_sections.h"

namespace kavrel::helper {
namespace {

// The bytes of a section of the built helper, as the blessing tool reads them.
std::string sectionOf(std::string_view name) {
  const std::string file = testing::contentOf(KAVREL_HELPER_EXECUTABLE);
  const servicemanagement::ElfSection section = servicemanagement::elfSection(file, name);
  // Copies the content out, so the result does not depend on the local file buffer.
  return section.status == servicemanagement::ElfSectionStatus::found ? std::string(section.content)
                                                                      : "";
}

plist::Value parsed(const std::string& xml) {
  plist::Value value;
  std::string error;
  // A parse failure is recorded but does not stop the test; the value is returned as it stands and
  // later checks run on it.
  EXPECT_TRUE(plist::parse(xml, value, error)) << error;
  return value;
}

// A key that is absent and one that holds another type both give "(missing)", so a comparison
// fails with readable text instead of following a null pointer.
std::string stringAt(const plist::Value& list, std::string_view key) {
  const plist::Value* value = list.find(key);
  return value != nullptr && value->isString() ? value->text : "(missing)";
}

TEST(EmbeddedPropertyLists, HelperCarriesItsInformationList) {
  const std::string section = sectionOf(infoPlistSection);
  ASSERT_FALSE(section.empty());
  EXPECT_EQ(section, testing::contentOf(KAVREL_INFO_PLIST));
  const plist::Value list = parsed(section);
  const std::string name(HelperPowerConstants::machServiceName);
  EXPECT_EQ(stringAt(list, "CFBundleIdentifier"), name);
  EXPECT_EQ(stringAt(list, "CFBundleExecutable"), name);
  // Name and version joined by one space must equal the ping text, so a version change has to be
  // made in both places.
  EXPECT_EQ(stringAt(list, "CFBundleName") + " " + stringAt(list, "CFBundleShortVersionString"),
            HelperPowerConstants::pingText);
  // The apps that may bless the helper are the clients it serves.
  std::vector<std::string> clients;
  if (const plist::Value* authorized = list.find("SMAuthorizedClients")) {
    for (const plist::Value& requirement : authorized->array) clients.push_back(requirement.text);
  }
  std::vector<std::string> expected;
  for (std::string_view identifier : allowedClientIdentifiers) {
    expected.push_back("identifier \"" + std::string(identifier) + "\"");
  }
  // Compares whole vectors, so order and number count as well as the texts.
  EXPECT_EQ(clients, expected);
}

TEST(EmbeddedPropertyLists, HelperCarriesItsLaunchdJobDescription) {
  const std::string section = sectionOf(launchdPlistSection);
  ASSERT_FALSE(section.empty());
  EXPECT_EQ(section, testing::contentOf(KAVREL_LAUNCHD_PLIST));
  const plist::Value list = parsed(section);
  const std::string name(HelperPowerConstants::machServiceName);
  EXPECT_EQ(stringAt(list, "Label"), name);
  const plist::Value* services = list.find("MachServices");
  ASSERT_NE(services, nullptr);
  // Must stop the test on failure, since front() on an empty dictionary is undefined. Exactly one
  // service is allowed.
  ASSERT_EQ(services->dictionary.size(), 1u);
  EXPECT_EQ(services->dictionary.front().key, name);
  const plist::Value* runAtLoad = list.find("RunAtLoad");
  ASSERT_NE(runAtLoad, nullptr);
  EXPECT_TRUE(runAtLoad->boolean);
}

}  // namespace
}  // namespace kavrel::helper
