#include "platform/servicemanagement/security_agent/password_dialog.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QShowEvent>
#include <QSvgRenderer>
#include <QTimer>
#include <QTranslator>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <QWindow>
#include <cmath>
#include <numbers>

#include "platform/servicemanagement/blessing.h"

namespace kavrel::servicemanagement {
namespace {

// Points, as the platform's alert sheets are laid out.
constexpr int margin = 20;
constexpr int iconSize = 64;
constexpr int badgeSize = 32;
constexpr int iconSpacing = 16;
constexpr int textSpacing = 8;
constexpr int fieldWidth = 220;
constexpr int buttonSpacing = 12;

// The platform's shake: a few swings to each side, dying away, in under half a second.
constexpr int shakeMilliseconds = 420;
constexpr int shakeSwings = 4;
constexpr qreal shakeAmplitude = 12;

constexpr const char* dialogStyle = R"(
QDialog { background: #ececec; }
QLabel { color: #1d1d1f; font-size: 13px; }
QLabel#headline { font-size: 13px; font-weight: 600; }
QLabel#message { color: #d70015; }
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
QPushButton:focus { border: 2px solid #7eaef8; padding: 3px 13px; }
QPushButton:default { border: 1px solid #0a64d6; background: #0a7aff; color: #ffffff; }
QPushButton:default:pressed { background: #0862cc; }
QPushButton:default:disabled { border: 1px solid #c8c8cc; background: #f4f4f6; color: #a9a9ae; }
)";

}  // namespace

// The asking app's icon with the lock as a badge at its lower right, as the platform's
// authorization panel shows it; the lock alone, full size, when the app has none.
class PromptIcon : public QWidget {
 public:
  explicit PromptIcon(QWidget* parent)
      : QWidget(parent), lock_(QStringLiteral(":/security_agent/lock.svg")) {
    setFixedSize(iconSize, iconSize);
    setAccessibleName(PasswordDialog::tr("Locked"));
  }

  bool setApp(const QByteArray& svg) {
    if (!app_.load(svg) || !app_.isValid()) return false;
    update();
    return true;
  }
  bool hasApp() const { return app_.isValid(); }

 protected:
  void paintEvent(QPaintEvent* /*event*/) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!app_.isValid()) {
      lock_.render(&painter, QRectF(rect()));
      return;
    }
    app_.render(&painter, QRectF(rect()));
    lock_.render(&painter, QRectF(width() - badgeSize, height() - badgeSize, badgeSize, badgeSize));
  }

 private:
  QSvgRenderer lock_;
  QSvgRenderer app_;
};

bool PasswordDialog::loadTranslation(QTranslator& translator, const QLocale& locale) {
  return translator.load(locale, QStringLiteral("security_agent"), QStringLiteral("_"),
                         QStringLiteral(":/i18n"));
}

QString PasswordDialog::headlineFor(const QString& prompt) {
  if (const std::optional<std::string> app = appNameOfPrompt(prompt.toStdString())) {
    return tr("%1 is trying to install a new helper tool.").arg(QString::fromStdString(*app));
  }
  QString text = prompt.trimmed();
  if (text.endsWith(QLatin1Char(':'))) text.chop(1);
  return text.isEmpty() ? tr("An application is trying to make changes.") : text;
}

PasswordDialog::PasswordDialog(const QString& prompt, const QString& userName, Kind kind,
                               QWidget* parent)
    : QDialog(parent), kind_(kind) {
  // A panel as the platform's: no title bar (window managers may offer minimising and
  // maximising whatever a window asks), above every other window, moved by its background.
  // Its name for the window system is the app's (the display name the prompt sets).
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  setWindowTitle(QString());
  setStyleSheet(QString::fromLatin1(dialogStyle));
  const bool blessing = appNameOfPrompt(prompt.toStdString()).has_value();
  const QString headlineText = headlineFor(prompt);
  setAccessibleName(headlineText);

  icon_ = new PromptIcon(this);

  auto* headline = new QLabel(headlineText, this);
  headline->setObjectName(QStringLiteral("headline"));
  headline->setWordWrap(true);
  headline->setTextFormat(Qt::PlainText);

  auto* text = new QVBoxLayout;
  text->setSpacing(textSpacing);
  text->addWidget(headline);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(buttonSpacing);
  buttons->addStretch();

  if (kind_ == Kind::notAdministrator) {
    auto* refusal = new QLabel(blessing ? tr("Only an administrator can install this helper.")
                                        : tr("Only an administrator can allow this."),
                               this);
    refusal->setObjectName(QStringLiteral("refusal"));
    refusal->setWordWrap(true);
    refusal->setTextFormat(Qt::PlainText);
    text->addWidget(refusal);
    cancel_ = new QPushButton(tr("OK"), this);
    cancel_->setDefault(true);
    buttons->addWidget(cancel_);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  } else {
    auto* instruction = new QLabel(tr("Enter your password to allow this."), this);
    instruction->setTextFormat(Qt::PlainText);
    text->addWidget(instruction);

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
    text->addSpacing(textSpacing);
    text->addLayout(fields);

    cancel_ = new QPushButton(tr("Cancel"), this);
    cancel_->setAutoDefault(false);
    install_ = new QPushButton(tr("Install Helper"), this);
    install_->setDefault(true);
    // An empty password is never sent: it would use up one of sudo's tries.
    install_->setEnabled(false);
    buttons->addWidget(cancel_);
    buttons->addWidget(install_);
    connect(password_, &QLineEdit::textChanged, install_,
            [this](const QString& typed) { install_->setEnabled(!typed.isEmpty()); });
    connect(install_, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  }

  // Empty until a try has failed; then it says so, and it is what a screen reader hears.
  message_ = new QLabel(this);
  message_->setObjectName(QStringLiteral("message"));
  message_->setWordWrap(true);
  message_->setTextFormat(Qt::PlainText);
  message_->setVisible(false);
  text->addWidget(message_);

  auto* body = new QHBoxLayout;
  body->setSpacing(iconSpacing);
  body->addWidget(icon_, 0, Qt::AlignTop);
  body->addLayout(text, 1);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(margin, margin, margin, margin);
  layout->setSpacing(margin);
  layout->addLayout(body);
  layout->addLayout(buttons);
  layout->setSizeConstraint(QLayout::SetFixedSize);

  if (password_ != nullptr) {
    password_->setFocus();
  } else {
    cancel_->setFocus();
  }
}

void PasswordDialog::showRetry() {
  retry_ = true;
  message_->setText(tr("Incorrect password. Try again."));
  message_->setVisible(true);
  if (password_ != nullptr) password_->clear();
  if (isVisible()) shake();
}

void PasswordDialog::setAppIcon(const QByteArray& svg) {
  if (icon_->setApp(svg)) setWindowIcon(QIcon(icon_->grab()));
}

void PasswordDialog::paintEvent(QPaintEvent* event) {
  QDialog::paintEvent(event);
  // The panel's edge, which the window system does not draw around a frameless window.
  QPainter painter(this);
  painter.setPen(QColor(0, 0, 0, 72));
  painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

void PasswordDialog::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && windowHandle() != nullptr &&
      windowHandle()->startSystemMove()) {
    event->accept();
    return;
  }
  QDialog::mousePressEvent(event);
}

void PasswordDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Once the window system has placed the panel, so that it swings about where it stands.
  if (retry_ && !event->spontaneous()) QTimer::singleShot(0, this, &PasswordDialog::shake);
}

void PasswordDialog::shake() {
  if (shaking_ == nullptr) {
    shaking_ = new QVariantAnimation(this);
    shaking_->setStartValue(0.0);
    shaking_->setEndValue(1.0);
    shaking_->setDuration(shakeMilliseconds);
  }
  shaking_->stop();
  shaking_->disconnect(this);
  const QPoint home = pos();
  connect(shaking_, &QVariantAnimation::valueChanged, this, [this, home](const QVariant& value) {
    const qreal t = value.toReal();
    const qreal swing = shakeAmplitude * (1 - t) * std::sin(t * shakeSwings * 2 * std::numbers::pi);
    move(home + QPoint(static_cast<int>(std::lround(swing)), 0));
  });
  connect(shaking_, &QVariantAnimation::finished, this, [this, home] { move(home); });
  shaking_->start();
}

QByteArray PasswordDialog::takePassword() {
  if (password_ == nullptr) return {};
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
