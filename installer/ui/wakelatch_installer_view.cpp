#include "installer/ui/wakelatch_installer_view.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QShowEvent>
#include <QSpacerItem>
#include <QThread>
#include <QThreadPool>
#include <QVBoxLayout>
#include <mutex>
#include <utility>

#include "installer/ui/platform_look.h"

namespace kavrel::installer::ui {

namespace {

constexpr int spacing = 20;
constexpr int padding = 28;
constexpr int symbolPointSize = 44;
constexpr auto symbolName = "lock.square.stack.fill";

// Status texts of the view's own; like every status, shown verbatim and never translated.
constexpr auto readyStatus = "Ready to install Lid Protection for Kavrel.";
constexpr auto requestingStatus = "Requesting administrator approval for Lid Protection…";
constexpr auto removingStatus = "Removing Lid Protection…";
constexpr auto installedStatus = "Lid Protection is installed and ready.";

QLabel* makeLabel(const QString& objectName, const QFont& font, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setContentsMargins(focusRingMargin, focusRingMargin, focusRingMargin, focusRingMargin);
  label->setObjectName(objectName);
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  label->setWordWrap(true);
  label->setFont(font);
  return label;
}

void setTextColor(QLabel* label, const QColor& color) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, color);
  label->setPalette(palette);
}

}  // namespace

// Carries a background job's state change to the view on the main thread. The view detaches
// it first thing when it is destroyed; changes that arrive after that are dropped, and any
// already queued are discarded with the view's pending events.
class WakelatchInstallerView::Link {
 public:
  explicit Link(WakelatchInstallerView* view) : view_(view) {}

  void detach() {
    std::lock_guard lock(mutex_);
    view_ = nullptr;
  }

  // Queues `change` as one call on the view's thread. Called on pool threads.
  void post(std::function<void(WakelatchInstallerView&)> change) {
    std::lock_guard lock(mutex_);
    if (view_ == nullptr) return;
    QMetaObject::invokeMethod(
        view_, [view = view_, change = std::move(change)] { change(*view); }, Qt::QueuedConnection);
  }

 private:
  std::mutex mutex_;
  WakelatchInstallerView* view_;
};

QThreadPool& WakelatchInstallerView::userInitiatedPool() {
  // Never destroyed: destroying a pool waits for its jobs, and quitting must not.
  static auto* pool = new QThreadPool;
  return *pool;
}

QThreadPool& WakelatchInstallerView::utilityPool() {
  static auto* pool = [] {
    auto* utility = new QThreadPool;
    utility->setThreadPriority(QThread::LowPriority);
    return utility;
  }();
  return *pool;
}

WakelatchInstallerView::WakelatchInstallerView(Engine engine, QWidget* parent)
    : QWidget(parent),
      engine_(std::move(engine)),
      link_(std::make_shared<Link>(this)),
      image_(new SymbolImage(QString::fromLatin1(symbolName), symbolPointSize, colors::systemBlue(),
                             this)),
      title_(makeLabel(QStringLiteral("title"), systemFont(TextStyle::title2), this)),
      description_(makeLabel(QStringLiteral("description"), systemFont(TextStyle::body), this)),
      statusLine_(makeLabel(QStringLiteral("status"), systemFont(TextStyle::caption), this)),
      installButton_(new PushButton(PushButton::Style::borderedProminent, true, this)),
      removeButton_(new PushButton(PushButton::Style::bordered, false, this)),
      quitButton_(new PushButton(PushButton::Style::bordered, false, this)) {
  state_.status = QString::fromUtf8(readyStatus);

  image_->setObjectName(QStringLiteral("symbol"));
  image_->setAccessibleName(tr("Lid Protection"));
  installButton_->setObjectName(QStringLiteral("install"));
  removeButton_->setObjectName(QStringLiteral("remove"));
  quitButton_->setObjectName(QStringLiteral("quit"));
  QFont bold = title_->font();
  bold.setBold(true);
  title_->setFont(bold);
  setTextColor(title_, colors::label());
  setTextColor(description_, colors::secondaryLabel());

  // The stack, centred, with the padding above and below it. Should the texts ever need
  // more height than the window has, that padding gives way first, so nothing is cut off.
  // Every item keeps focusRingMargin around what it draws, so padding and spacing are less
  // by that much.
  constexpr int edge = padding - focusRingMargin;
  auto* frame = new QVBoxLayout(this);
  frame->setContentsMargins(edge, 0, edge, 0);
  frame->setSpacing(0);
  frame->addSpacerItem(new QSpacerItem(0, edge, QSizePolicy::Minimum, QSizePolicy::Expanding));
  auto* stack = new QVBoxLayout;
  stack->setSpacing(spacing - 2 * focusRingMargin);
  frame->addLayout(stack);
  frame->addSpacerItem(new QSpacerItem(0, edge, QSizePolicy::Minimum, QSizePolicy::Expanding));
  stack->addWidget(image_, 0, Qt::AlignHCenter);
  stack->addWidget(title_);
  stack->addWidget(description_);
  stack->addWidget(statusLine_);
  stack->addWidget(installButton_);
  stack->addWidget(removeButton_, 0, Qt::AlignHCenter);
  stack->addWidget(quitButton_, 0, Qt::AlignHCenter);

  connect(installButton_, &QAbstractButton::clicked, this, &WakelatchInstallerView::install);
  connect(removeButton_, &QAbstractButton::clicked, this, &WakelatchInstallerView::remove);
  // As the platform's terminate: ends the app, whatever is running.
  connect(quitButton_, &QAbstractButton::clicked, this, [] { QCoreApplication::quit(); });

  retranslate();
}

WakelatchInstallerView::~WakelatchInstallerView() {
  link_->detach();
}

void WakelatchInstallerView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // On appearing, not when the window system merely shows it again (after minimising).
  if (!event->spontaneous()) checkInstalled();
}

void WakelatchInstallerView::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) retranslate();
  QWidget::changeEvent(event);
}

template <typename Answer>
void WakelatchInstallerView::start(QThreadPool& pool, std::function<Answer()> operation,
                                   std::function<void(State&, const Answer&)> change) {
  pool.start([operation = std::move(operation), change = std::move(change), link = link_] {
    const Answer answer = operation();
    link->post([answer, change](WakelatchInstallerView& view) {
      change(view.state_, answer);
      view.apply();
    });
  });
}

void WakelatchInstallerView::checkInstalled() {
  start<bool>(utilityPool(), engine_.checkInstalled, [](State& state, const bool& installed) {
    state.isInstalled = installed;
    if (installed) state.status = QString::fromUtf8(installedStatus);
  });
}

void WakelatchInstallerView::install() {
  holdFocus();
  state_.isWorking = true;
  state_.status = QString::fromUtf8(requestingStatus);
  apply();
  start<Result>(userInitiatedPool(), engine_.install, [](State& state, const Result& result) {
    state.isWorking = false;
    state.isInstalled = result.succeeded;
    state.status = QString::fromStdString(result.message);
  });
}

void WakelatchInstallerView::remove() {
  holdFocus();
  state_.isWorking = true;
  state_.status = QString::fromUtf8(removingStatus);
  apply();
  start<Result>(userInitiatedPool(), engine_.remove, [](State& state, const Result& result) {
    state.isWorking = false;
    state.isInstalled = false;  // whatever the outcome, until the next probe
    state.status = QString::fromStdString(result.message);
  });
}

// Also while the window is not active: the focus it gets when it becomes active is then the
// view's, not that of the next button in line, which would be Quit.
void WakelatchInstallerView::holdFocus() {
  setFocus(Qt::OtherFocusReason);
}

void WakelatchInstallerView::returnFocus(QWidget* next) {
  if (window()->focusWidget() == this && next->isVisible() && next->isEnabled()) {
    next->setFocus(Qt::OtherFocusReason);
  }
}

void WakelatchInstallerView::apply() {
  statusLine_->setText(state_.status);
  setTextColor(statusLine_, state_.isInstalled ? colors::systemGreen() : colors::secondaryLabel());
  installButton_->setEnabled(!state_.isWorking && !state_.isInstalled);
  installButton_->setShowsProgress(state_.isWorking);
  installButton_->setTitle(state_.isWorking ? tr("Installing…") : tr("Install Lid Protection"));
  removeButton_->setVisible(state_.isInstalled);
  removeButton_->setEnabled(!state_.isWorking);
  // An operation that has ended hands the focus on: to remove after an install, to install
  // after anything else.
  if (!state_.isWorking) returnFocus(state_.isInstalled ? removeButton_ : installButton_);
}

void WakelatchInstallerView::retranslate() {
  title_->setText(tr("Kavrel Lid Protection"));
  description_->setText(
      tr("Install once to let Kavrel protect against lid-close sleep. Kavrel will use this "
         "companion while Lid Protection is armed."));
  removeButton_->setTitle(tr("Remove Lid Protection"));
  quitButton_->setTitle(tr("Quit"));
  apply();
}

}  // namespace kavrel::installer::ui
