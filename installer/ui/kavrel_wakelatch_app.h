#pragma once

// The installer app: one window of fixed content size showing the installer view.

#include <QIcon>
#include <QLocale>
#include <QWidget>
#include <memory>
#include <string>

#include "installer/ui/wakelatch_installer_view.h"

class QApplication;
class QTranslator;

namespace kavrel::installer::ui {

class KavrelWakelatchApp {
 public:
  static constexpr int contentWidth = 420;
  static constexpr int contentHeight = 360;

  // Where the app keeps what it needs to stay one copy per user; tests name their own.
  struct Settings {
    std::string instanceFolder = defaultInstanceFolder();
  };
  static std::string defaultInstanceFolder();

  // Runs the app with `engine` behind its view until it quits; the process's entry. A
  // second copy brings the first one's window to the front and exits 0 at once.
  static int main(int argc, char** argv, WakelatchInstallerView::Engine engine);
  static int main(int argc, char** argv, WakelatchInstallerView::Engine engine,
                  const Settings& settings);

  // The app's names, style and look, for the whole application.
  static void prepare(QApplication& application);
  // Loads the app's translation for `locale` into `translator`; false when the app has
  // none, and then the texts show as written.
  static bool loadTranslation(QTranslator& translator, const QLocale& locale);
  // The app's only scene: an untitled window whose content, a new view in its initial
  // state, is 420 x 360 points, centred, and cannot be resized. The platform's Quit key
  // (Ctrl+Q) quits; its Close key (Ctrl+W) closes the window, as its title bar does.
  static std::unique_ptr<QWidget> body(WakelatchInstallerView::Engine engine);
  // The bundle's icon (Contents/Resources/AppIcon.svg beside Contents/MacOS), drawn at the
  // sizes window systems ask for; empty outside a bundle.
  static QIcon bundleIcon();
};

}  // namespace kavrel::installer::ui
