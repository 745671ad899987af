/*
 * Checks the filter at three levels: single entries, a list, and the environment of a real
 * process. The first test runs tables of accepted and refused entries through isSessionVariable,
 * the second looks at order and repeated names in sessionEnvironment. The last one changes a
 * process's environment, so it works in a forked child and reports through the exit status.
 */
#include "platform/posix/session_environment.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace kavrel::posix {
namespace {

// The accepted entries sit at the edges of each form: five digits in a display number, a
// three-letter language, a three-digit region, a modifier without a codeset. The entry is streamed
// into the message because the loop would otherwise not tell which one failed.
TEST(SessionEnvironment, KeepsDisplayAndLocaleVariablesOfTheirForm) {
  for (const char* kept :
       {"DISPLAY=:0", "DISPLAY=:12.1", "DISPLAY=:99999", "XAUTHORITY=/run/user/501/gdm/Xauthority",
        "XAUTHORITY=/Users/alice/.Xauthority", "LANG=C", "LANG=POSIX", "LANG=C.UTF-8",
        "LANG=de_DE.UTF-8", "LC_ALL=en_US", "LC_MESSAGES=sr_RS@latin", "LC_TIME=es_419.UTF-8",
        "LC_CTYPE=ast_ES.utf8", "LC_IDENTIFICATION=fr_FR", "LANGUAGE=de_DE:de:en", "LANGUAGE=de"}) {
    EXPECT_TRUE(isSessionVariable(kept)) << kept;
  }
  // The first entries fail by name alone, the later ones mostly by value. Many are one step away
  // from a valid form: "DISPLAY=:123456" has a sixth digit, "LANG=de_de" a lower-case region, and
  // the guid-only bus address lacks a key that names a place.
  for (const char* refused : {
           "SUDO_ASKPASS=/Users/alice/bin/fake-prompt",
           "LD_PRELOAD=/Users/alice/evil.so",
           "LD_LIBRARY_PATH=/Users/alice",
           "QT_PLUGIN_PATH=/Users/alice/plugins",
           "QT_QPA_PLATFORM_PLUGIN_PATH=/Users/alice/plugins",
           "QT_STYLE_OVERRIDE=evil",
           "PATH=/usr/bin",
           "HOME=/Users/alice",
           "DISPLAY",
           "DISPLAY=",
           "DISPLAY=:",
           "DISPLAY=:0.",
           "DISPLAY=:0.0.0",
           "DISPLAY=host:0",
           "DISPLAY=unix:0",
           "DISPLAY=:123456",
           "DISPLAY=:-1",
           "DISPLAY=:0 ",
           "XAUTHORITY=relative/file",
           "XAUTHORITY=/Users/alice/../bob/.Xauthority",
           "XAUTHORITY=/Users/alice/..",
           "XAUTHORITY=/with space",
           "XAUTHORITY=/with\nline",
           "LANG=",
           "LANG=de_DE/../../evil",
           "LANG=/Users/alice/locale",
           "LANG=../evil",
           "LANG=de_de",
           "LANG=d_DE",
           "LANG=deutsch",
           "LANG=de_DE.",
           "LANG=de_DE@",
           "LANG=de_DE.UTF 8",
           "LANG=Cx",
           "LANGUAGE=",
           "LANGUAGE=de::en",
           "LANGUAGE=de:",
           "LANGUAGE=de:/evil",
           "LC_EVIL=de_DE",
           "lang=de_DE",
           "XDG_RUNTIME_DIR=run/user/501",
           "DBUS_SESSION_BUS_ADDRESS=tcp:host=evil.example,port=1",
           "DBUS_SESSION_BUS_ADDRESS=unix:path=/x;tcp:host=evil",
           "DBUS_SESSION_BUS_ADDRESS=unix:guid=0123",
           "DBUS_SESSION_BUS_ADDRESS=unix:path=",
           "DBUS_SESSION_BUS_ADDRESS=unix:runtime=yes",
           "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=yes",
       }) {
    EXPECT_FALSE(isSessionVariable(refused)) << refused;
  }
}

// "LANG=en_US" is dropped as a repeat, while "DISPLAY=host:0" already fails by its form. The
// result follows the input's order, not the alphabet.
TEST(SessionEnvironment, KeepsTheFirstOfANameInOrder) {
  EXPECT_EQ(sessionEnvironment({"PATH=/bin", "LANG=de_DE.UTF-8", "LD_PRELOAD=/x.so", "DISPLAY=:1",
                                "LANG=en_US", "SUDO_ASKPASS=/x", "DISPLAY=host:0"}),
            (std::vector<std::string>{"LANG=de_DE.UTF-8", "DISPLAY=:1"}));
  EXPECT_TRUE(sessionEnvironment({}).empty());
}

TEST(SessionEnvironment, TheProcessKeepsOnlyItsOwnSessionVariables) {
  // In a child, so that the test's own environment stays.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must leave through _exit on this path, or it would return into the test runner and
  // go on with the tests a second time.
  if (child == 0) {
    ::clearenv();
    ::setenv("QT_PLUGIN_PATH", "/tmp/plugins", 1);
    ::setenv("DISPLAY", ":4", 1);
    ::setenv("LANG", "../x", 1);
    ::setenv("LANGUAGE", "fr:de", 1);
    keepOnlySessionEnvironment();
    const char* display = ::getenv("DISPLAY");
    const char* language = ::getenv("LANGUAGE");
    const bool kept = display != nullptr && std::string(display) == ":4" && language != nullptr &&
                      std::string(language) == "fr:de";
    // One is dropped for its name, the other for its value.
    const bool dropped = ::getenv("QT_PLUGIN_PATH") == nullptr && ::getenv("LANG") == nullptr;
    ::_exit(kept && dropped ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code means something only after a normal exit, so a child killed by a signal fails
  // the test as well.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace kavrel::posix
