#pragma once

// What an application shows, as assistive technology reads it (AT-SPI over the session
// bus): each element's role, text, whether it is enabled and showing, and where it is on
// the screen. Window tests and the demo read a real app's state this way, from outside,
// and click what they find with xdotool, so the app needs no test-only channel.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/testing/system_test.h"

namespace kavrel::sandbox::testing {

struct AccessibleElement {
  int depth = 0;     // 0 for the application, 1 for its windows, and so on
  std::string role;  // AT-SPI's role name: "push button", "label", "frame", …
  std::string name;  // a label's text, a button's title
  bool enabled = false;
  bool showing = false;
  int x = 0, y = 0, width = 0, height = 0;  // on the screen
  bool busy = false;                        // at work, as a progress indicator while it turns
  bool focused = false;                     // has the keyboard focus

  int centerX() const { return x + width / 2; }
  int centerY() const { return y + height / 2; }
};

// One line per element, in tree order: depth, role, enabled, showing, x, y, width,
// height, name and the further states ("busy", "focused", comma-separated), separated by
// tabs (a tab in a name becomes a space).
std::string formatElements(const std::vector<AccessibleElement>& elements);
std::vector<AccessibleElement> parseElements(const std::string& text);

// The first element with this role and exact name, or with this role alone when `name` is
// empty.
std::optional<AccessibleElement> findElement(const std::vector<AccessibleElement>& elements,
                                             const std::string& role, const std::string& name = "");

// A D-Bus session bus of a user's own, with the accessibility bus activated on it, so that
// Qt programs started with environment() publish their widgets. Each bus has a runtime
// folder of its own, where the accessibility bus puts its socket: without one, every bus of
// the same user would share one socket path, and tests running side by side would take
// each other's.
class SessionBus {
 public:
  static std::unique_ptr<SessionBus> start(const std::string& user, std::string& error);
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;
  ~SessionBus();  // ends the bus

  // DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR, and the switch that has Qt publish its widgets.
  std::vector<std::string> environment() const;

  // The elements of the running application `application` (its AT-SPI name, which for a
  // Qt program is its application name), read as `user`; empty when it is not running.
  std::vector<AccessibleElement> elementsOf(
      const std::string& application, const std::vector<std::string>& moreEnvironment = {}) const;

  // Listens for up to `seconds` to the names that the elements of `application` announce as
  // they change (AT-SPI's accessible-name property change), until one is `until`, and
  // returns them, "role\tname" per line. Blocks; run it beside what makes the change.
  std::string nameChangesOf(const std::string& application, int seconds,
                            const std::string& until) const;

 private:
  SessionBus(std::string user, std::string runtime)
      : user_(std::move(user)), runtime_(std::move(runtime)) {}
  std::string user_;
  std::string runtime_;
  std::string address_;
  int pid_ = -1;
};

// The reader program, built beside the tests.
std::string accessibilityReaderProgram();

}  // namespace kavrel::sandbox::testing
