#include "helper/embedded_property_lists.h"

#include <gtest/gtest.h>

#include <string>

#include "helper/test_folder.h"
#include "platform/servicemanagement/elf_sections.h"

namespace kavrel::helper {
namespace {

// The bytes of a section of the built helper, as the blessing tool reads them.
std::string sectionOf(std::string_view name) {
  const std::string file = testing::contentOf(KAVREL_HELPER_EXECUTABLE);
  const servicemanagement::ElfSection section = servicemanagement::elfSection(file, name);
  return section.status == servicemanagement::ElfSectionStatus::found ? std::string(section.content)
                                                                      : "";
}

TEST(EmbeddedPropertyLists, HelperCarriesTheInformationList) {
  EXPECT_EQ(sectionOf(infoPlistSection),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>CFBundleDevelopmentRegion</key>\n"
            "\t<string>en</string>\n"
            "\t<key>CFBundleExecutable</key>\n"
            "\t<string>com.kavrel.app.helper</string>\n"
            "\t<key>CFBundleIdentifier</key>\n"
            "\t<string>com.kavrel.app.helper</string>\n"
            "\t<key>CFBundleInfoDictionaryVersion</key>\n"
            "\t<string>6.0</string>\n"
            "\t<key>CFBundleName</key>\n"
            "\t<string>KavrelHelper</string>\n"
            "\t<key>CFBundlePackageType</key>\n"
            "\t<string>BNDL</string>\n"
            "\t<key>CFBundleShortVersionString</key>\n"
            "\t<string>1.0</string>\n"
            "\t<key>CFBundleVersion</key>\n"
            "\t<string>1</string>\n"
            "\t<key>SMAuthorizedClients</key>\n"
            "\t<array>\n"
            "\t\t<string>identifier \"com.tamsel.kavrel\"</string>\n"
            "\t\t<string>identifier \"com.tamsel.kavrel.wakelatch\"</string>\n"
            "\t</array>\n"
            "</dict>\n"
            "</plist>\n");
}

TEST(EmbeddedPropertyLists, HelperCarriesTheLaunchdJobDescription) {
  EXPECT_EQ(sectionOf(launchdPlistSection),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>Label</key>\n"
            "\t<string>com.kavrel.app.helper</string>\n"
            "\t<key>MachServices</key>\n"
            "\t<dict>\n"
            "\t\t<key>com.kavrel.app.helper</key>\n"
            "\t\t<true/>\n"
            "\t</dict>\n"
            "\t<key>RunAtLoad</key>\n"
            "\t<true/>\n"
            "</dict>\n"
            "</plist>\n");
}

}  // namespace
}  // namespace kavrel::helper
