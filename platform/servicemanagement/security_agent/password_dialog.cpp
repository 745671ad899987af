#include "platform/servicemanagement/security_agent/password_dialog.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSvgWidget>
#include <QVBoxLayout>

#include "platform/servicemanagement/blessing.h"

namespace kavrel::servicemanagement {
namespace {

// Points, as the platform's alert sheets are laid out.
constexpr int margin = 20;
constexpr int iconSize = 64;
constexpr int iconSpacing = 16;
constexpr int textSpacing = 8;
constexpr int fieldWidth = 220;
constexpr int buttonSpacing = 12;

constexpr const char* dialogStyle = R"(
QDialog { background: #ececec; }
QLabel { color: #1d1d1f; font-size: 13px; }
QLabel#headline { font-size: 13px; font-weight: 600; }
QLabel#fieldName { color: #1d1d1f; }
QLineEdit {
  font-size: 13px; padding: 3px 5px; border: 1px solid #b9b9bd; border-radius: 4px;
  background: #ffffff; selection-background-color: #b3d7ff;
}
QLineEdit:read-only { background: #f6f6f6; color: #4d4d52; }
QLineEdit:focus { border: 2px solid #7eaef8; padding: 2px 4px; }
QPushButton {
  font-size: 13px; min-width: 84px; padding: 4px 14px; border-radius: 6px;
  border: 1px solid #b9b9bd; background: #ffffff; color: #1d1d1f;
}
QPushButton:pressed { background: #e2e2e6; }
QPushButton:default { border: 1px solid #0a64d6; background: #0a7aff; color: #ffffff; }
QPushButton:default:pressed { background: #0862cc; }
)";

}  // namespace

QString PasswordDialog::headlineFor(const QString& prompt) {
  if (const std::optional<std::string> app = appNameOfPrompt(prompt.toStdString())) {
    return tr("%1 is trying to install a new helper tool.").arg(QString::fromStdString(*app));
  }
  QString text = prompt.trimmed();
  if (text.endsWith(QLatin1Char(':'))) text.chop(1);
  return text.isEmpty() ? tr("An application is trying to make changes.") : text;
}

PasswordDialog::PasswordDialog(const QString& prompt, const QString& userName, QWidget* parent)
    : QDialog(parent) {
  setWindowTitle(QStringLiteral("SecurityAgent"));
  setStyleSheet(QString::fromLatin1(dialogStyle));

  auto* icon = new QSvgWidget(QStringLiteral(":/security_agent/lock.svg"), this);
  icon->setFixedSize(iconSize, iconSize);

  auto* headline = new QLabel(headlineFor(prompt), this);
  headline->setObjectName(QStringLiteral("headline"));
  headline->setWordWrap(true);
  headline->setTextFormat(Qt::PlainText);
  auto* instruction = new QLabel(tr("Enter your password to allow this."), this);
  instruction->setTextFormat(Qt::PlainText);

  auto* user = new QLineEdit(userName, this);
  user->setReadOnly(true);
  user->setFocusPolicy(Qt::NoFocus);
  user->setFixedWidth(fieldWidth);
  password_ = new QLineEdit(this);
  password_->setEchoMode(QLineEdit::Password);
  password_->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData |
                                 Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
  password_->setContextMenuPolicy(Qt::NoContextMenu);
  password_->setFixedWidth(fieldWidth);

  auto* fields = new QFormLayout;
  fields->setLabelAlignment(Qt::AlignRight);
  fields->setHorizontalSpacing(textSpacing);
  fields->setVerticalSpacing(textSpacing);
  fields->addRow(tr("User Name:"), user);
  fields->addRow(tr("Password:"), password_);

  cancel_ = new QPushButton(tr("Cancel"), this);
  cancel_->setAutoDefault(false);
  install_ = new QPushButton(tr("Install Helper"), this);
  install_->setDefault(true);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(buttonSpacing);
  buttons->addStretch();
  buttons->addWidget(cancel_);
  buttons->addWidget(install_);

  auto* text = new QVBoxLayout;
  text->setSpacing(textSpacing);
  text->addWidget(headline);
  text->addWidget(instruction);
  text->addSpacing(textSpacing);
  text->addLayout(fields);

  auto* body = new QHBoxLayout;
  body->setSpacing(iconSpacing);
  body->addWidget(icon, 0, Qt::AlignTop);
  body->addLayout(text, 1);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(margin, margin, margin, margin);
  layout->setSpacing(margin);
  layout->addLayout(body);
  layout->addLayout(buttons);
  layout->setSizeConstraint(QLayout::SetFixedSize);

  connect(install_, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  password_->setFocus();
}

QByteArray PasswordDialog::takePassword() {
  QString text = password_->text();
  QByteArray bytes = text.toUtf8();
  wipe(text);
  password_->clear();
  return bytes;
}

// Through the shared storage on purpose: a copy of the field's text shares the field's
// buffer, so overwriting it clears the field's own copy as well.
void wipe(QByteArray& secret) {
  auto* bytes = const_cast<volatile char*>(secret.constData());
  for (qsizetype i = 0; i < secret.size(); ++i) bytes[i] = 0;
  secret.clear();
}

void wipe(QString& secret) {
  auto* characters = reinterpret_cast<volatile char16_t*>(const_cast<QChar*>(secret.constData()));
  for (qsizetype i = 0; i < secret.size(); ++i) characters[i] = 0;
  secret.clear();
}

}  // namespace kavrel::servicemanagement
