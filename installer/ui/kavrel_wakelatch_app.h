#pragma once

// The installer app: one window of fixed content size showing the installer view.

#include <QLocale>
#include <QWidget>
#include <memory>

#include "installer/ui/wakelatch_installer_view.h"

class QApplication;
class QTranslator;

namespace kavrel::installer::ui {

class KavrelWakelatchApp {
 public:
  static constexpr int contentWidth = 420;
  static constexpr int contentHeight = 360;

  // Runs the app with `engine` behind its view until it quits; the process's entry.
  static int main(int argc, char** argv, WakelatchInstallerView::Engine engine);

  // The app's names, style and look, for the whole application.
  static void prepare(QApplication& application);
  // Loads the app's translation for `locale` into `translator`; false when the app has
  // none, and then the texts show as written.
  static bool loadTranslation(QTranslator& translator, const QLocale& locale);
  // The app's only scene: an untitled window whose content, a new view in its initial
  // state, is 420 x 360 points, centred, and cannot be resized.
  static std::unique_ptr<QWidget> body(WakelatchInstallerView::Engine engine);
};

}  // namespace kavrel::installer::ui
