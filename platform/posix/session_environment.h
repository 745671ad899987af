#pragma once

// The environment a program of the user's session needs to show a window in the user's
// language, readable by a screen reader, and nothing else: the display's, the locale's and
// the accessibility bus's variables, each only in the form such a variable has. What starts a
// program that must not be configured by its caller (sudo and its password prompt) gives it this
// and no more, so that a caller's SUDO_ASKPASS, LD_PRELOAD or QT_PLUGIN_PATH cannot reach it.

#include <string>
#include <string_view>
#include <vector>

namespace kavrel::posix {

// Whether "NAME=value" is one of those variables with a value of its form:
//   DISPLAY      ":N" or ":N.M" (a local display and screen; decimal, at most 5 digits each)
//   XAUTHORITY, XDG_RUNTIME_DIR
//                an absolute path of printable ASCII, no ".." component
//   DBUS_SESSION_BUS_ADDRESS
//                a local bus: "unix:" and path=, abstract=, dir=, tmpdir=, guid= pairs
//   QT_LINUX_ACCESSIBILITY_ALWAYS_ON  "0" or "1"
//   LANG, LC_ALL, LC_CTYPE, LC_MESSAGES, … (every locale category)
//                "C" or "POSIX", or "ll" / "lll", then "_CC" (or "_NNN"), ".codeset"
//                (letters, digits, '-'), "@modifier" (letters, digits), each optional
//   LANGUAGE     one or more locale names of that form, separated by ':'
bool isSessionVariable(std::string_view entry);

// The entries of `environment` that pass isSessionVariable, in their order; of a name
// given twice, the first.
std::vector<std::string> sessionEnvironment(const std::vector<std::string>& environment);

// Leaves the calling process only the variables sessionEnvironment keeps. For the start of
// a program that may have been started by anyone with anything (the password prompt),
// before any library reads a variable; not thread-safe (the environment never is).
void keepOnlySessionEnvironment();

}  // namespace kavrel::posix
