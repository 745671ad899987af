#pragma once

// Driving the installer window in a test: a shown window with a fake engine behind it,
// steps that press its buttons or answer its engine calls, and what the window shows.

#include <QImage>
#include <QList>
#include <QString>
#include <QWidget>
#include <memory>
#include <string>

#include "installer/ui/fake_engine.h"
#include "installer/ui/platform_look.h"
#include "installer/ui/wakelatch_installer_view.h"

class QLabel;

namespace kavrel::installer::ui::testing {

enum class Action { pressInstall, pressRemove, answerProbe, answerInstall, answerRemove };

struct Step {
  Action action;
  bool succeeded = false;
  std::string message;
};

inline Step pressInstall() {
  return {Action::pressInstall, false, {}};
}
inline Step pressRemove() {
  return {Action::pressRemove, false, {}};
}
inline Step probe(bool installed) {
  return {Action::answerProbe, installed, {}};
}
inline Step installAnswers(bool succeeded, std::string message) {
  return {Action::answerInstall, succeeded, std::move(message)};
}
inline Step removeAnswers(bool succeeded, std::string message) {
  return {Action::answerRemove, succeeded, std::move(message)};
}

// What the window shows.
struct Look {
  QString status;
  bool green = false;  // the status line's colour: green, else secondary
  bool installEnabled = true;
  bool installing = false;  // the progress indicator before "Installing…"
  bool removeShown = false;
  bool removeEnabled = false;
};

// The app's window with a fake engine, shown on the display.
class TestWindow {
 public:
  TestWindow();
  ~TestWindow();
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  FakeEngine& engine() { return *engine_; }
  QWidget& widget() const { return *widget_; }
  bool exposed() const { return exposed_; }

  PushButton* button(const char* name) const;
  QLabel* label(const char* name) const;

  // Performs `step`: a press at once; an answer, waiting until the view has applied it.
  // False when the answer did not arrive as exactly one queued call.
  bool perform(const Step& step);
  bool perform(const QList<Step>& steps);

  // Queued calls the view has received so far.
  int queuedCalls() const;
  Look look() const;
  // The window's content as the app paints it, without alpha.
  QImage picture() const;

 private:
  class CallCounter;

  std::unique_ptr<FakeEngine> engine_;
  std::unique_ptr<QWidget> widget_;
  std::unique_ptr<CallCounter> counter_;
  int answers_ = 0;
  bool exposed_ = false;
};

}  // namespace kavrel::installer::ui::testing
