#pragma once

// The installer app's one view: what Lid Protection is, one status line, and the install,
// remove and quit buttons. It runs every engine operation on a background pool and applies
// the outcome on the main thread; the main thread never waits for the engine.

#include <QString>
#include <QWidget>
#include <functional>
#include <memory>

#include "installer/engine/wakelatch_installer.h"

class QLabel;
class QThreadPool;

namespace kavrel::installer::ui {

class PushButton;
class SymbolImage;

class WakelatchInstallerView : public QWidget {
  Q_OBJECT

 public:
  using Result = WakelatchInstaller::Result;

  // The engine operations the view starts: synchronous and long-running, each called on a
  // pool thread, possibly several at once. The app passes the installer engine's.
  struct Engine {
    std::function<Result()> install;
    std::function<Result()> remove;
    std::function<bool()> checkInstalled;
  };

  // The view's state, written only on the main thread.
  struct State {
    QString status;
    bool isWorking = false;
    bool isInstalled = false;
  };

  explicit WakelatchInstallerView(Engine engine, QWidget* parent = nullptr);
  ~WakelatchInstallerView() override;

  // The background pools, one per quality of service; they live as long as the process, so
  // an engine call still running when the app quits neither delays nor outlives its pool.
  static QThreadPool& userInitiatedPool();
  static QThreadPool& utilityPool();

 protected:
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  class Link;

  void checkInstalled();
  void install();
  void remove();
  // Runs `operation` on `pool`, then hands its answer to `apply` on the main thread as one
  // queued call; dropped when the view is gone by then.
  template <typename Answer>
  void start(QThreadPool& pool, std::function<Answer()> operation,
             std::function<void(State&, const Answer&)> change);
  // Turns the state into the widgets; the one place that touches them after construction.
  void apply();
  void retranslate();
  // While an operation runs the focus rests on the view, so that a key meant for the button
  // that started it cannot press Quit; when it ends, it goes to `next`, unless the user has
  // moved it meanwhile.
  void holdFocus();
  void returnFocus(QWidget* next);

  Engine engine_;
  State state_;
  std::shared_ptr<Link> link_;

  SymbolImage* image_;
  QLabel* title_;
  QLabel* description_;
  QLabel* statusLine_;
  PushButton* installButton_;
  PushButton* removeButton_;
  PushButton* quitButton_;
};

}  // namespace kavrel::installer::ui
