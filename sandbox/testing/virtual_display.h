#pragma once

// An X server of a test's own (Xvfb), for tests that open windows: inside the sandbox or on
// the host, with or without a display of the developer's. Windows are found and driven with
// xdotool and photographed with ImageMagick's import, as a user would see them.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/testing/system_test.h"

namespace kavrel::sandbox::testing {

class VirtualDisplay {
 public:
  // Starts Xvfb on a display number that no other server uses, and waits until it accepts
  // clients. Nothing, with `error` set, when it cannot.
  static std::unique_ptr<VirtualDisplay> start(std::string& error, int width = 1280,
                                               int height = 800);

  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
  ~VirtualDisplay();  // stops the server

  // ":N", for DISPLAY.
  const std::string& name() const { return name_; }
  // "DISPLAY=:N", for RunOptions::environment.
  std::string environmentEntry() const { return "DISPLAY=" + name_; }

  // Runs /usr/bin/xdotool with `arguments` on this display, as the calling user.
  CommandResult xdotool(const std::vector<std::string>& arguments) const;

  // The first mapped window whose name is exactly `title`, once one exists: its X id.
  std::optional<std::string> waitForWindow(const std::string& title,
                                           std::chrono::milliseconds timeout) const;
  // The same for the first mapped window of a program (its WM_CLASS instance name, for a
  // Qt program the executable's file name).
  std::optional<std::string> waitForWindowOfClass(const std::string& instance,
                                                  std::chrono::milliseconds timeout) const;
  // The mapped windows of a program now, by X id (decimal, as xdotool prints them).
  std::vector<std::string> windowsOfClass(const std::string& instance) const;

  // Starts a small window manager (openbox) on the display, as a user sees windows:
  // decorated, stacked, focused. It ends with the display.
  bool startWindowManager(std::string& error);
  // The managed windows from bottom to top (_NET_CLIENT_LIST_STACKING), by X id.
  std::vector<std::string> stackingOrder() const;

  // Saves a PNG of a window (its X id), or of the whole screen by default.
  bool screenshot(const std::string& pngPath, const std::string& window = "root") const;

 private:
  VirtualDisplay(pid_t server, std::string name) : server_(server), name_(std::move(name)) {}
  CommandResult runHere(const std::vector<std::string>& argv) const;

  pid_t server_;
  pid_t windowManager_ = -1;
  std::string name_;
};

// For window tests on the host: when DISPLAY is unset, starts a display for the rest of the
// process and sets DISPLAY to it. Returns false, with `error` set, when none can be had.
bool ensureDisplay(std::string& error);

}  // namespace kavrel::sandbox::testing
