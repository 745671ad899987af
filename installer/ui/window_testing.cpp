/*
 * Drives the installer window from a test by clicking its real buttons and answering the fake
 * engine behind it, then reads back what its labels and buttons show. An answer reaches the view
 * as a queued call, so an event filter on the view counts those calls and `perform` waits until
 * the count catches up with the answers given. Both counts run for the life of the window, so a
 * surplus call leaves them apart for the steps that follow.
 */
#include "installer/ui/window_testing.h"

#include <QDebug>
#include <QEvent>
#include <QLabel>
#include <QTest>

#include "installer/ui/kavrel_wakelatch_app.h"

namespace kavrel::installer::ui::testing {

namespace {
// The wait ends as soon as the call is counted, so only a failing step takes this long.
constexpr int answerLimitMilliseconds = 10000;
}

// Counts the queued calls that reach the view: each finished job hands over exactly one.
class TestWindow::CallCounter : public QObject {
 public:
  explicit CallCounter(QObject* view) { view->installEventFilter(this); }
  int count = 0;

 protected:
  // Returning false passes the event on, so counting changes nothing in the window. The filter
  // runs just before the view handles the call, and the wait in `perform` looks at the count again
  // only after that.
  bool eventFilter(QObject* /*watched*/, QEvent* event) override {
    if (event->type() == QEvent::MetaCall) ++count;
    return false;
  }
};

// Members are initialised in the order the class declares them: the body needs the engine, and the
// counter looks for the view inside the body.
TestWindow::TestWindow()
    : engine_(std::make_unique<FakeEngine>()),
      widget_(KavrelWakelatchApp::body(engine_->engine())),
      counter_(std::make_unique<CallCounter>(widget_->findChild<WakelatchInstallerView*>())) {
  widget_->show();
  exposed_ = QTest::qWaitForWindowExposed(widget_.get());
}

// The window goes before the engine, whose end releases calls still waiting.
TestWindow::~TestWindow() {
  counter_.reset();
  widget_.reset();
}

PushButton* TestWindow::button(const char* name) const {
  return widget_->findChild<PushButton*>(QString::fromLatin1(name));
}

QLabel* TestWindow::label(const char* name) const {
  return widget_->findChild<QLabel*>(QString::fromLatin1(name));
}

int TestWindow::queuedCalls() const {
  return counter_->count;
}

bool TestWindow::perform(const Step& step) {
  switch (step.action) {
    case Action::pressInstall:
      QTest::mouseClick(button("install"), Qt::LeftButton);
      return true;
    case Action::pressRemove:
      QTest::mouseClick(button("remove"), Qt::LeftButton);
      return true;
    case Action::answerProbe:
      engine_->answerCheckInstalled(step.succeeded);
      break;
    case Action::answerInstall:
      engine_->answerInstall(step.succeeded, step.message);
      break;
    case Action::answerRemove:
      engine_->answerRemove(step.succeeded, step.message);
      break;
  }
  // With two answers applied, the third makes this 3 and the wait ends when the counter reaches 3;
  // a counter at 4 after the extra round of events gives false.
  ++answers_;
  if (!QTest::qWaitFor([this] { return counter_->count >= answers_; }, answerLimitMilliseconds)) {
    return false;
  }
  // A moment more, in case a second call for the same answer is on its way.
  QCoreApplication::processEvents();
  return counter_->count == answers_;
}

bool TestWindow::perform(const QList<Step>& steps) {
  for (const Step& step : steps) {
    if (!perform(step)) return false;
  }
  return true;
}

Look TestWindow::look() const {
  Look shown;
  QLabel* status = label("status");
  shown.status = status->text();
  const QColor color = status->palette().color(QPalette::WindowText);
  shown.green = color == colors::systemGreen();
  if (!shown.green && color != colors::secondaryLabel()) {
    qWarning() << "status colour is neither green nor secondary:" << color;
  }
  PushButton* install = button("install");
  shown.installEnabled = install->isEnabled();
  const bool progress = install->showsProgress() && install->progressIndicator()->isVisible();
  const bool installingTitle = install->title() == WakelatchInstallerView::tr("Installing…");
  if (progress != installingTitle) qWarning() << "progress indicator and title disagree";
  shown.installing = progress && installingTitle;
  if (!installingTitle &&
      install->title() != WakelatchInstallerView::tr("Install Lid Protection")) {
    qWarning() << "install button reads" << install->title();
  }
  // `isVisible` is true only when the parents are shown as well, so this reads false for a hidden
  // window whatever the button's own state.
  shown.removeShown = button("remove")->isVisible();
  shown.removeEnabled = button("remove")->isEnabled();
  return shown;
}

QImage TestWindow::picture() const {
  return widget_->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

}  // namespace kavrel::installer::ui::testing
