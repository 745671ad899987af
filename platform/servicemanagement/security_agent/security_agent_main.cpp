// The platform's password prompt, used as sudo's askpass: sudo runs it as the user it
// authenticates, with its prompt as the only argument, and reads the password from its
// standard output. Prints the password and a line end and exits 0, or exits 1 when the user
// cancels. The password is never echoed, never written anywhere else, and is overwritten in
// memory once it has been handed over.

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QFont>

#include "platform/posix/accounts.h"
#include "platform/posix/io.h"
#include "platform/servicemanagement/security_agent/password_dialog.h"

namespace {

constexpr int cancelled = 1;

QString userName() {
  const std::optional<kavrel::posix::Account> account = kavrel::posix::accountForUid(::getuid());
  return account ? QString::fromLocal8Bit(account->name.c_str()) : QString::number(::getuid());
}

}  // namespace

int main(int argc, char** argv) {
  // No core file, and no debugger of the same user, may read the password out of memory.
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

  QApplication application(argc, argv);
  QApplication::setFont(QFont(QStringLiteral("Inter"), 10));
  const QString prompt = argc > 1 ? QString::fromUtf8(argv[1]) : QString();

  kavrel::servicemanagement::PasswordDialog dialog(prompt, userName());
  if (dialog.exec() != QDialog::Accepted) return cancelled;
  QByteArray password = dialog.takePassword();
  const bool written =
      !kavrel::posix::writeAll(
          STDOUT_FILENO,
          std::string_view(password.constData(), static_cast<std::size_t>(password.size()))) &&
      !kavrel::posix::writeAll(STDOUT_FILENO, "\n");
  kavrel::servicemanagement::wipe(password);
  return written ? 0 : cancelled;
}
