#include "platform/servicemanagement/security_agent/password_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTranslator>
#include <QVariantAnimation>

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
  // Nothing to send yet: Return does nothing while the field is empty.
  EXPECT_FALSE(dialog.installButton()->isEnabled());
  QTest::keyClick(dialog.passwordField(), Qt::Key_Return);
  EXPECT_EQ(accepted.count(), 0);
  QTest::keyClicks(dialog.passwordField(), "s3 cret!");
  EXPECT_TRUE(dialog.installButton()->isEnabled());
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

// A panel above every other window, with nothing to minimise or maximise.
TEST_F(PasswordDialogTest, FloatsAboveOtherWindows) {
  PasswordDialog dialog("Kavrel Wakelatch is trying to install a new helper tool.", "alice");
  const Qt::WindowFlags flags = dialog.windowFlags();
  EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
  EXPECT_FALSE(flags.testFlag(Qt::WindowMinimizeButtonHint));
  EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
  EXPECT_TRUE(dialog.windowTitle().isEmpty());
}

// After a wrong password: the field is empty, the panel says so and shakes, and the next
// password goes through as the first would.
TEST_F(PasswordDialogTest, ARetrySaysTheLastPasswordWasWrong) {
  PasswordDialog dialog("Kavrel Wakelatch is trying to install a new helper tool.", "alice");
  EXPECT_FALSE(dialog.message()->isVisibleTo(&dialog));
  QTest::keyClicks(dialog.passwordField(), "typed");
  dialog.showRetry();
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  EXPECT_TRUE(dialog.message()->isVisible());
  EXPECT_EQ(dialog.message()->text(), "Incorrect password. Try again.");
  EXPECT_TRUE(dialog.passwordField()->text().isEmpty());
  EXPECT_FALSE(dialog.installButton()->isEnabled());
  // The shake is the panel's own animation, started once the panel is placed; it swings the
  // panel sideways about where it stands and leaves it there.
  QVariantAnimation* shaking = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return (shaking = dialog.findChild<QVariantAnimation*>()) != nullptr; }, 5000));
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return shaking->state() == QAbstractAnimation::Stopped; }, 5000));
  const QPoint home = dialog.pos();
  shaking->setCurrentTime(shaking->duration() / 16);  // the first swing at its widest
  EXPECT_GT(dialog.pos().x(), home.x() + 5);
  EXPECT_EQ(dialog.pos().y(), home.y());
  shaking->setCurrentTime(shaking->duration());
  EXPECT_EQ(dialog.pos(), home);
  QTest::keyClicks(dialog.passwordField(), "right");
  QTest::keyClick(dialog.passwordField(), Qt::Key_Return);
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(dialog.takePassword(), QByteArray("right"));
}

// A user who is not an administrator is told so, with nothing to type; OK, Return and
// Escape all refuse.
TEST_F(PasswordDialogTest, ANonAdministratorIsToldSo) {
  for (int key : {0, int{Qt::Key_Return}, int{Qt::Key_Escape}}) {
    PasswordDialog dialog("Kavrel Wakelatch is trying to install a new helper tool.", "bob",
                          PasswordDialog::Kind::notAdministrator);
    EXPECT_EQ(dialog.passwordField(), nullptr);
    EXPECT_EQ(dialog.installButton(), nullptr);
    EXPECT_TRUE(dialog.findChildren<QLineEdit*>().isEmpty());
    EXPECT_EQ(dialog.takePassword(), QByteArray());
    const QList<QLabel*> labels = dialog.findChildren<QLabel*>();
    EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](QLabel* label) {
      return label->text() == "Only an administrator can install this helper.";
    }));
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    QSignalSpy rejected(&dialog, &QDialog::rejected);
    ASSERT_EQ(dialog.cancelButton()->text(), "OK");
    if (key == 0) {
      QTest::mouseClick(dialog.cancelButton(), Qt::LeftButton);
    } else {
      QTest::keyClick(&dialog, static_cast<Qt::Key>(key));
    }
    EXPECT_EQ(rejected.count(), 1) << key;
  }
}

// German as the app ships it, for every German locale; other languages as written.
TEST_F(PasswordDialogTest, SpeaksTheLanguageTheAppSpeaks) {
  struct Case {
    const char* locale;
    bool translated;
    const char* headline;
    const char* install;
  };
  for (const Case& row :
       {Case{"de_DE", true, "„Kavrel Wakelatch“ versucht, ein neues Hilfsprogramm zu installieren.",
             "Hilfsprogramm installieren"},
        Case{"de_CH", true, "„Kavrel Wakelatch“ versucht, ein neues Hilfsprogramm zu installieren.",
             "Hilfsprogramm installieren"},
        Case{"fr_FR", false, "Kavrel Wakelatch is trying to install a new helper tool.",
             "Install Helper"}}) {
    QTranslator translator;
    ASSERT_EQ(PasswordDialog::loadTranslation(translator, QLocale(row.locale)), row.translated)
        << row.locale;
    if (row.translated) QCoreApplication::installTranslator(&translator);
    PasswordDialog dialog("Kavrel Wakelatch is trying to install a new helper tool.", "alice");
    EXPECT_EQ(
        PasswordDialog::headlineFor("Kavrel Wakelatch is trying to install a new helper tool."),
        row.headline);
    EXPECT_EQ(dialog.installButton()->text(), row.install) << row.locale;
    if (row.translated) QCoreApplication::removeTranslator(&translator);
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
