// The platform's password prompt, used as sudo's askpass: sudo runs it as the user it
// authenticates, once per try, with its prompt as the only argument, and reads the password
// from its standard output. Prints the password and a line end and exits 0, or exits 1 when
// the user cancels, when the user is no administrator (after saying so), and when the app
// that asked or sudo itself ends first. The password is never echoed, never written anywhere
// else, and is overwritten in memory once it has been handed over.

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QFont>
#include <QLocale>
#include <QSocketNotifier>
#include <QTranslator>

#include "platform/codesign/hardened_runtime.h"
#include "platform/posix/accounts.h"
#include "platform/posix/io.h"
#include "platform/posix/session_environment.h"
#include "platform/servicemanagement/blessing.h"
#include "platform/servicemanagement/bundle.h"
#include "platform/servicemanagement/security_agent/password_dialog.h"
#include "platform/servicemanagement/security_agent/prompt_session.h"

namespace {

namespace sm = kavrel::servicemanagement;

constexpr int cancelled = 1;
constexpr std::size_t maxCommandLineSize = 64 * 1024;
constexpr std::size_t maxIconSize = 1024 * 1024;

QString userName() {
  const std::optional<kavrel::posix::Account> account = kavrel::posix::accountForUid(::getuid());
  return account ? QString::fromLocal8Bit(account->name.c_str()) : QString::number(::getuid());
}

// The icon of the app that asks, from the bundle it was started from (its first argument),
// and only when that bundle bears the name the prompt shows. Its executable cannot be read
// through /proc: a hardened app is closed to other processes of its user.
QByteArray appIconOf(pid_t requester, const std::string& appName) {
  std::string commandLine;
  if (kavrel::posix::readFile("/proc/" + std::to_string(requester) + "/cmdline", commandLine,
                              maxCommandLineSize)) {
    return {};
  }
  const std::string executable = commandLine.substr(0, commandLine.find('\0'));
  const std::optional<sm::AppBundle> bundle = sm::bundleOfExecutable(executable);
  struct stat file {};
  sm::OpenBundle opened;
  kavrel::plist::Value info;
  if (!bundle || ::stat(executable.c_str(), &file) != 0 ||
      !sm::OpenBundle::open(*bundle, file, opened) || !opened.readInfo(info) ||
      sm::displayName(info, *bundle) != appName) {
    return {};
  }
  const kavrel::plist::Value* iconFile = info.find("CFBundleIconFile");
  std::string icon;
  if (iconFile == nullptr || !iconFile->isString() ||
      !opened.readResource(iconFile->text, icon, maxIconSize)) {
    return {};
  }
  return QByteArray::fromStdString(icon);
}

}  // namespace

int main(int argc, char** argv) {
  // Started protected (set-group-id, so non-dumpable from the first instruction, and the
  // loader ignored LD_ variables): the borrowed group goes back before anything else runs.
  if (!kavrel::codesign::adoptHardenedRuntime(/*forQt=*/true)) return cancelled;
  // No core file, and no debugger of the same user, may read the password out of memory.
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Whoever started the prompt, it finds the display and the user's language and nothing
  // else: Qt reads QT_PLUGIN_PATH, QT_STYLE_OVERRIDE and their like with getenv (a set-id
  // start does not hide them), and a plugin it loaded would see the password.
  kavrel::posix::keepOnlySessionEnvironment();

  // Who asks, before anything is shown: a prompt whose app has gone asks for nobody.
  std::optional<sm::Requester> requester = sm::identifyRequester();
  if (!requester) return cancelled;

  QApplication application(argc, argv);
  QApplication::setFont(QFont(QStringLiteral("Inter"), 10));
  // Translated as the app is: from the same locale variables, which sudo passes on.
  QTranslator translator;
  if (sm::PasswordDialog::loadTranslation(translator, QLocale::system())) {
    QApplication::installTranslator(&translator);
  }
  const QString prompt = argc > 1 ? QString::fromUtf8(argv[1]) : QString();
  const std::optional<std::string> appName = sm::appNameOfPrompt(prompt.toStdString());
  // The window system names the panel after the app it asks for.
  if (appName) QApplication::setApplicationDisplayName(QString::fromStdString(*appName));

  const auto kind = sm::isAdministrator(::getuid()) ? sm::PasswordDialog::Kind::password
                                                    : sm::PasswordDialog::Kind::notAdministrator;
  sm::PasswordDialog dialog(prompt, userName(), kind);
  if (appName) dialog.setAppIcon(appIconOf(requester->requester.pid, *appName));
  std::optional<sm::TryRecord> tries =
      sm::TryRecord::open(sm::TryRecord::defaultFolder(), requester->asker);
  if (tries && tries->earlierTries() > 0) dialog.showRetry();

  // Nobody is left to answer when sudo or the app that ran it ends: the prompt goes too.
  QSocketNotifier askerEnded(requester->asker.pidfd.get(), QSocketNotifier::Read);
  QSocketNotifier requesterEnded(requester->requester.pidfd.get(), QSocketNotifier::Read);
  QObject::connect(&askerEnded, &QSocketNotifier::activated, &dialog, &QDialog::reject);
  QObject::connect(&requesterEnded, &QSocketNotifier::activated, &dialog, &QDialog::reject);

  if (dialog.exec() != QDialog::Accepted) return cancelled;
  QByteArray password = dialog.takePassword();
  if (tries) tries->countTry();
  const bool written =
      !kavrel::posix::writeAll(
          STDOUT_FILENO,
          std::string_view(password.constData(), static_cast<std::size_t>(password.size()))) &&
      !kavrel::posix::writeAll(STDOUT_FILENO, "\n");
  kavrel::servicemanagement::wipe(password);
  return written ? 0 : cancelled;
}
