#pragma once

// The platform's administrator prompt: who asks, for what, and the password of the user
// who runs the asking app. The password lives only in the line edit until it is taken.
// A panel kept above every other window, so the app that asked cannot hide it.

#include <QByteArray>
#include <QDialog>
#include <QString>

class QLabel;
class QLocale;
class QTranslator;
class QLineEdit;
class QPushButton;
class QVariantAnimation;

namespace kavrel::servicemanagement {

class PromptIcon;

class PasswordDialog : public QDialog {
  Q_OBJECT

 public:
  // A password panel for an administrator; a refusal, with nothing to type, for a user who
  // is not one.
  enum class Kind { password, notAdministrator };

  // `prompt` is what sudo was asked to show; `userName` is fixed.
  PasswordDialog(const QString& prompt, const QString& userName, Kind kind = Kind::password,
                 QWidget* parent = nullptr);

  // Loads the prompt's translation for `locale`, chosen as the app's is; false when there is
  // none, and the texts then show as written.
  static bool loadTranslation(QTranslator& translator, const QLocale& locale);

  // The headline for a prompt: "<App> is trying to install a new helper tool." for a
  // blessing, the prompt itself otherwise.
  static QString headlineFor(const QString& prompt);

  // The password handed over before was wrong: the panel says so, and shakes as it appears.
  void showRetry();
  // The asking app's icon (SVG), shown with the lock as a badge; the lock alone without.
  void setAppIcon(const QByteArray& svg);

  // Hands the password over as UTF-8 and empties the field. Call once, after accept.
  QByteArray takePassword();

  Kind kind() const { return kind_; }
  QLineEdit* passwordField() const { return password_; }   // none for notAdministrator
  QPushButton* installButton() const { return install_; }  // none for notAdministrator
  QPushButton* cancelButton() const { return cancel_; }    // "OK" for notAdministrator
  QLabel* message() const { return message_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void shake();

  Kind kind_;
  bool retry_ = false;
  PromptIcon* icon_ = nullptr;
  QLabel* message_ = nullptr;
  QLineEdit* password_ = nullptr;
  QPushButton* install_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QVariantAnimation* shaking_ = nullptr;
};

// Overwrites the bytes of a secret before it is released.
void wipe(QByteArray& secret);
void wipe(QString& secret);

}  // namespace kavrel::servicemanagement
