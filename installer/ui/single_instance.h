#pragma once

// One running copy of the app per user. The first copy holds a lock in a folder of the
// user's own and listens on a socket beside it; a later copy finds the lock taken, connects,
// and the first brings its window to the front and says so; the later copy then exits.

#include <functional>
#include <memory>
#include <string>

#include "platform/posix/unique_fd.h"

class QSocketNotifier;

namespace kavrel::installer::ui {

class SingleInstance {
 public:
  // The folder for the real user: /tmp/com.tamsel.kavrel.wakelatch.<uid>.
  static std::string defaultFolder();

  enum class Claim {
    first,        // this copy runs; listen() once the application exists
    raisedOther,  // another copy runs and has shown its window: exit
    unavailable,  // the folder cannot be had (someone else's, a link): run without
  };
  // Takes the lock in `folder` (made 0700 when missing), or asks the copy that holds it to
  // show its window. Before the application exists, so that a second copy opens no window.
  Claim claim(const std::string& folder);

  // Calls `show` on the main thread for every later copy that asks. Needs the application.
  void listen(std::function<void()> show);

  SingleInstance();
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

 private:
  void answer();

  posix::UniqueFd lock_;
  posix::UniqueFd listener_;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::function<void()> show_;
};

}  // namespace kavrel::installer::ui
