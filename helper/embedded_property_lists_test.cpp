#include "helper/embedded_property_lists.h"

#include <gtest/gtest.h>

#include <string>

#include "helper/elf_sections.h"

namespace kavrel::helper {
namespace {

TEST(EmbeddedPropertyLists, HelperCarriesTheInformationList) {
  EXPECT_EQ(testing::sectionOf(KAVREL_HELPER_EXECUTABLE, infoPlistSection),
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
  EXPECT_EQ(testing::sectionOf(KAVREL_HELPER_EXECUTABLE, launchdPlistSection),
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
