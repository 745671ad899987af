#include "installer/ui/kavrel_wakelatch_app.h"

#include <QApplication>
#include <QStyleFactory>
#include <QTranslator>
#include <QVBoxLayout>
#include <utility>

#include "installer/ui/platform_look.h"

namespace kavrel::installer::ui {

namespace {

constexpr auto applicationName = "KavrelWakelatch";
constexpr auto displayName = KAVREL_WAKELATCH_DISPLAY_NAME;  // as in the bundle's Info.plist
constexpr auto organizationDomain = "tamsel.com";

}  // namespace

void KavrelWakelatchApp::prepare(QApplication& application) {
  QApplication::setApplicationName(QString::fromLatin1(applicationName));
  QApplication::setApplicationDisplayName(QString::fromUtf8(displayName));
  QApplication::setOrganizationDomain(QString::fromLatin1(organizationDomain));
  // Fusion draws the same everywhere; the view paints its own controls on top of it.
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  QApplication::setPalette(platformPalette());
  QApplication::setFont(systemFont(TextStyle::body));
  application.setQuitOnLastWindowClosed(true);
}

bool KavrelWakelatchApp::loadTranslation(QTranslator& translator, const QLocale& locale) {
  return translator.load(locale, QStringLiteral("kavrel_wakelatch"), QStringLiteral("_"),
                         QStringLiteral(":/i18n"));
}

std::unique_ptr<QWidget> KavrelWakelatchApp::body(WakelatchInstallerView::Engine engine) {
  auto window = std::make_unique<QWidget>();
  window->setPalette(platformPalette());
  window->setAutoFillBackground(true);
  window->setFont(systemFont(TextStyle::body));
  // Fixed minimum and maximum: the window manager offers no resizing.
  window->setFixedSize(contentWidth, contentHeight);
  auto* frame = new QVBoxLayout(window.get());
  frame->setContentsMargins(0, 0, 0, 0);
  frame->setSpacing(0);
  frame->addWidget(new WakelatchInstallerView(std::move(engine), window.get()));
  return window;
}

int KavrelWakelatchApp::main(int argc, char** argv, WakelatchInstallerView::Engine engine) {
  QApplication application(argc, argv);
  prepare(application);
  QTranslator translator;
  if (loadTranslation(translator, QLocale::system())) QApplication::installTranslator(&translator);
  const std::unique_ptr<QWidget> window = body(std::move(engine));
  window->show();
  return QApplication::exec();
}

}  // namespace kavrel::installer::ui
