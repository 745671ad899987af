#pragma once

// The platform's administrator prompt: who asks, for what, and the password of the user
// who runs the asking app. The password lives only in the line edit until it is taken.

#include <QDialog>
#include <QString>

class QLineEdit;
class QPushButton;

namespace kavrel::servicemanagement {

class PasswordDialog : public QDialog {
  Q_OBJECT

 public:
  // `prompt` is what sudo was asked to show; `userName` is fixed.
  PasswordDialog(const QString& prompt, const QString& userName, QWidget* parent = nullptr);

  // The headline for a prompt: "<App> is trying to install a new helper tool." for a
  // blessing, the prompt itself otherwise.
  static QString headlineFor(const QString& prompt);

  // Hands the password over as UTF-8 and empties the field. Call once, after accept.
  QByteArray takePassword();

  QLineEdit* passwordField() const { return password_; }
  QPushButton* installButton() const { return install_; }
  QPushButton* cancelButton() const { return cancel_; }

 private:
  QLineEdit* password_ = nullptr;
  QPushButton* install_ = nullptr;
  QPushButton* cancel_ = nullptr;
};

// Overwrites the bytes of a secret before it is released.
void wipe(QByteArray& secret);
void wipe(QString& secret);

}  // namespace kavrel::servicemanagement
