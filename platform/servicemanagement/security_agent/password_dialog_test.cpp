#include "platform/servicemanagement/security_agent/password_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

// The application lives until the process ends, so the font cache it made is still held
// then; that is fontconfig's, not ours.
extern "C" const char* __lsan_default_suppressions() {  // NOLINT(bugprone-reserved-identifier)
  return "leak:libfontconfig.so\n";
}

namespace kavrel::servicemanagement {
namespace {

// One application for the whole run, never destroyed: Qt's own globals are gone by the time
// a static one would be.
QApplication& application() {
  static int argc = 1;
  static char name[] = "password_dialog_test";
  static char* argv[] = {name, nullptr};
  static QApplication* instance = new QApplication(argc, argv);
  return *instance;
}

class PasswordDialogTest : public ::testing::Test {
 protected:
  void SetUp() override { application(); }
};

TEST_F(PasswordDialogTest, NamesTheAppThatAsks) {
  EXPECT_EQ(PasswordDialog::headlineFor("Kavrel Wakelatch is trying to install a new helper tool."),
            "Kavrel Wakelatch is trying to install a new helper tool.");
  EXPECT_EQ(PasswordDialog::headlineFor("[sudo] password for alice: "),
            "[sudo] password for alice");
  EXPECT_EQ(PasswordDialog::headlineFor(""), "An application is trying to make changes.");
}

TEST_F(PasswordDialogTest, ReturnInstallsWithThePasswordTyped) {
  PasswordDialog dialog("Kavrel Wakelatch is trying to install a new helper tool.", "alice");
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  QSignalSpy accepted(&dialog, &QDialog::accepted);
  EXPECT_TRUE(dialog.installButton()->isDefault());
  EXPECT_EQ(dialog.installButton()->text(), "Install Helper");
  EXPECT_EQ(dialog.cancelButton()->text(), "Cancel");
  EXPECT_EQ(dialog.passwordField()->echoMode(), QLineEdit::Password);
  QTest::keyClicks(dialog.passwordField(), "s3 cret!");
  QTest::keyClick(dialog.passwordField(), Qt::Key_Return);
  EXPECT_EQ(accepted.count(), 1);
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(dialog.takePassword(), QByteArray("s3 cret!"));
  EXPECT_TRUE(dialog.passwordField()->text().isEmpty());
}

TEST_F(PasswordDialogTest, EscapeAndCancelRefuse) {
  for (bool escape : {true, false}) {
    PasswordDialog dialog("Kavrel Wakelatch is trying to install a new helper tool.", "alice");
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    QSignalSpy rejected(&dialog, &QDialog::rejected);
    QTest::keyClicks(dialog.passwordField(), "typed");
    if (escape) {
      QTest::keyClick(dialog.passwordField(), Qt::Key_Escape);
    } else {
      QTest::mouseClick(dialog.cancelButton(), Qt::LeftButton);
    }
    EXPECT_EQ(rejected.count(), 1) << escape;
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
  }
}

TEST_F(PasswordDialogTest, TheUserNameCannotBeChanged) {
  PasswordDialog dialog("x is trying to install a new helper tool.", "alice");
  const QList<QLineEdit*> fields = dialog.findChildren<QLineEdit*>();
  ASSERT_EQ(fields.size(), 2);
  QLineEdit* user = fields[0] == dialog.passwordField() ? fields[1] : fields[0];
  EXPECT_EQ(user->text(), "alice");
  EXPECT_TRUE(user->isReadOnly());
  EXPECT_EQ(user->focusPolicy(), Qt::NoFocus);
}

}  // namespace
}  // namespace kavrel::servicemanagement
