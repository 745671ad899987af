#include "installer/ui/kavrel_wakelatch_app.h"

#include <QApplication>
#include <QFile>
#include <QKeySequence>
#include <QMainWindow>
#include <QPainter>
#include <QPixmap>
#include <QShortcut>
#include <QStyleFactory>
#include <QSvgRenderer>
#include <QTimer>
#include <QTranslator>
#include <utility>

#include "installer/ui/platform_look.h"
#include "installer/ui/single_instance.h"

namespace kavrel::installer::ui {

namespace {

constexpr auto applicationName = "KavrelWakelatch";
constexpr auto displayName = KAVREL_WAKELATCH_DISPLAY_NAME;  // as in the bundle's Info.plist
constexpr auto organizationDomain = "tamsel.com";
// As the bundle's Info.plist names it (CFBundleIconFile), in Contents/Resources.
constexpr auto bundleIconPath = "/../Resources/AppIcon.svg";
constexpr int maxIconSize = 1024 * 1024;
constexpr int iconSizes[] = {16, 32, 48, 64, 128};  // X window managers take up to 128

}  // namespace

void KavrelWakelatchApp::prepare(QApplication& application) {
  QApplication::setApplicationName(QString::fromLatin1(applicationName));
  QApplication::setApplicationDisplayName(QString::fromUtf8(displayName));
  QApplication::setOrganizationDomain(QString::fromLatin1(organizationDomain));
  // Fusion draws the same everywhere; the view paints its own controls on top of it.
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  QApplication::setPalette(platformPalette());
  QApplication::setFont(systemFont(TextStyle::body));
  installAccessibility();
  application.setQuitOnLastWindowClosed(true);
}

std::string KavrelWakelatchApp::defaultInstanceFolder() {
  return SingleInstance::defaultFolder();
}

QIcon KavrelWakelatchApp::bundleIcon() {
  QFile file(QCoreApplication::applicationDirPath() + QString::fromLatin1(bundleIconPath));
  if (!file.open(QIODevice::ReadOnly) || file.size() > maxIconSize) return {};
  QSvgRenderer renderer(file.readAll());
  if (!renderer.isValid()) return {};
  QIcon icon;
  for (const int size : iconSizes) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

bool KavrelWakelatchApp::loadTranslation(QTranslator& translator, const QLocale& locale) {
  return translator.load(locale, QStringLiteral("kavrel_wakelatch"), QStringLiteral("_"),
                         QStringLiteral(":/i18n"));
}

std::unique_ptr<QWidget> KavrelWakelatchApp::body(WakelatchInstallerView::Engine engine) {
  // A main window, so that assistive technology finds a window named as the app.
  auto window = std::make_unique<QMainWindow>();
  window->setAccessibleName(QString::fromUtf8(displayName));
  window->setPalette(platformPalette());
  window->setAutoFillBackground(true);
  window->setFont(systemFont(TextStyle::body));
  // Fixed minimum and maximum: the window manager offers no resizing.
  window->setFixedSize(contentWidth, contentHeight);
  window->setCentralWidget(new WakelatchInstallerView(std::move(engine), window.get()));

  // As the platform's app menu and window menu would have them.
  auto* quit = new QShortcut(QKeySequence::Quit, window.get());
  QObject::connect(quit, &QShortcut::activated, [] { QCoreApplication::quit(); });
  auto* close = new QShortcut(QKeySequence::Close, window.get());
  QObject::connect(close, &QShortcut::activated, window.get(), &QWidget::close);
  return window;
}

int KavrelWakelatchApp::main(int argc, char** argv, WakelatchInstallerView::Engine engine) {
  return main(argc, argv, std::move(engine), Settings{});
}

int KavrelWakelatchApp::main(int argc, char** argv, WakelatchInstallerView::Engine engine,
                             const Settings& settings) {
  SingleInstance instance;
  if (instance.claim(settings.instanceFolder) == SingleInstance::Claim::raisedOther) return 0;

  QApplication application(argc, argv);
  prepare(application);
  QTranslator translator;
  if (loadTranslation(translator, QLocale::system())) QApplication::installTranslator(&translator);
  const std::unique_ptr<QWidget> window = body(std::move(engine));
  instance.listen([shown = window.get()] {
    shown->showNormal();
    shown->raise();
    shown->activateWindow();
  });
  window->show();
  // After the first frame: drawing the icon need not delay the window.
  QTimer::singleShot(0, window.get(), [shown = window.get()] {
    if (const QIcon icon = bundleIcon(); !icon.isNull()) shown->setWindowIcon(icon);
  });
  return QApplication::exec();
}

}  // namespace kavrel::installer::ui
