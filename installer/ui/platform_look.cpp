#include "installer/ui/platform_look.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QFile>
#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>
#include <cmath>
#include <numbers>

namespace kavrel::installer::ui {

namespace {

// The system font's stand-in (see README.md).
constexpr auto systemFontFamily = "Inter";

// Regular control size: the bezel is 21 points high, with one more for its shadow.
constexpr int bezelHeight = 21;
constexpr int buttonHeight = 22;
constexpr qreal buttonCornerRadius = 5.5;
constexpr int buttonPadding = 12;   // between the bezel's ends and its label
constexpr int labelSpacing = 8;     // the label row's default spacing
constexpr int smallIndicator = 16;  // small control size
constexpr int spokes = 12;
constexpr int turnMilliseconds = 1000;

}  // namespace

namespace colors {
QColor systemBlue() {
  return {0, 122, 255};
}
QColor systemGreen() {
  return {40, 205, 65};
}
QColor label() {
  return {0, 0, 0, 217};
}
QColor secondaryLabel() {
  return {0, 0, 0, 128};
}
QColor tertiaryLabel() {
  return {0, 0, 0, 64};
}
QColor windowBackground() {
  return {236, 236, 236};
}
QColor controlAccent() {
  return systemBlue();
}
}  // namespace colors

QFont systemFont(int pointSize) {
  QFont font;
  font.setFamilies({QString::fromLatin1(systemFontFamily)});
  font.setPixelSize(pointSize);
  return font;
}

QFont systemFont(TextStyle style) {
  switch (style) {
    case TextStyle::title2:
      return systemFont(17);
    case TextStyle::body:
      return systemFont(13);
    case TextStyle::caption:
      return systemFont(10);
  }
  return systemFont(13);
}

QPalette platformPalette() {
  QPalette palette;
  palette.setColor(QPalette::Window, colors::windowBackground());
  palette.setColor(QPalette::WindowText, colors::label());
  palette.setColor(QPalette::Text, colors::label());
  palette.setColor(QPalette::ButtonText, colors::label());
  palette.setColor(QPalette::Base, Qt::white);
  palette.setColor(QPalette::Button, Qt::white);
  palette.setColor(QPalette::Highlight, colors::controlAccent());
  palette.setColor(QPalette::HighlightedText, Qt::white);
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    palette.setColor(QPalette::Disabled, role, colors::tertiaryLabel());
  }
  return palette;
}

namespace {

// A busy indicator: a progress bar without a value, busy while it is shown.
class BusyIndicatorAccessible : public QAccessibleWidget {
 public:
  explicit BusyIndicatorAccessible(QWidget* indicator)
      : QAccessibleWidget(indicator, QAccessible::ProgressBar) {}

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.busy = widget()->isVisible();
    return state;
  }
};

QAccessibleInterface* accessibleControl(const QString& /*className*/, QObject* object) {
  if (auto* indicator = dynamic_cast<ProgressIndicator*>(object)) {
    return new BusyIndicatorAccessible(indicator);
  }
  if (auto* symbol = dynamic_cast<SymbolImage*>(object)) {
    return new QAccessibleWidget(symbol, QAccessible::Graphic);
  }
  return nullptr;
}

void announceBusy(QWidget* indicator) {
  QAccessible::State changed;
  changed.busy = true;
  QAccessibleStateChangeEvent event(indicator, changed);
  QAccessible::updateAccessibility(&event);
}

}  // namespace

void installAccessibility() {
  QAccessible::installFactory(&accessibleControl);
}

SymbolImage::SymbolImage(const QString& name, int pointSize, const QColor& tint, QWidget* parent)
    : QWidget(parent), pointSize_(pointSize), tint_(tint) {
  // The drawing is one colour (black); the tint becomes the fill that all shapes inherit.
  QFile file(QStringLiteral(":/symbols/%1.svg").arg(name));
  if (file.open(QIODevice::ReadOnly)) {
    svg_ = file.readAll();
    svg_.replace("<svg ", "<svg fill=\"" + tint.name(QColor::HexRgb).toLatin1() + "\" ");
  }
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setContentsMargins(focusRingMargin, focusRingMargin, focusRingMargin, focusRingMargin);
}

QSize SymbolImage::sizeHint() const {
  return QSize(pointSize_, pointSize_).grownBy(contentsMargins());
}

void SymbolImage::paintEvent(QPaintEvent* /*event*/) {
  // Drawn as vectors at the painter's own scale, so it is sharp at every pixel ratio.
  QSvgRenderer renderer(svg_);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF box((width() - pointSize_) / 2.0, (height() - pointSize_) / 2.0, pointSize_,
                   pointSize_);
  renderer.render(&painter, box);
}

ProgressIndicator::ProgressIndicator(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  timer_.setInterval(turnMilliseconds / spokes);
  QObject::connect(&timer_, &QTimer::timeout, this, [this] {
    step_ = (step_ + 1) % spokes;
    update();
  });
}

QSize ProgressIndicator::sizeHint() const {
  return {smallIndicator, smallIndicator};
}

void ProgressIndicator::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal side = std::min(width(), height());
  painter.translate(width() / 2.0, height() / 2.0);
  const qreal outer = side / 2.0 - 0.8;
  const qreal inner = side * 0.24;
  QPen pen;
  pen.setWidthF(side * 0.1);
  pen.setCapStyle(Qt::RoundCap);
  for (int i = 0; i < spokes; ++i) {
    // The leading spoke is darkest; those behind it fade.
    const int age = (step_ - i + spokes) % spokes;
    QColor color(0, 0, 0);
    color.setAlphaF(0.62F - 0.045F * static_cast<float>(age));
    pen.setColor(color);
    painter.setPen(pen);
    const qreal angle = 2 * std::numbers::pi * i / spokes;
    const QPointF direction(std::sin(angle), -std::cos(angle));
    painter.drawLine(direction * inner, direction * outer);
  }
}

void ProgressIndicator::showEvent(QShowEvent* /*event*/) {
  timer_.start();
  announceBusy(this);
}
void ProgressIndicator::hideEvent(QHideEvent* /*event*/) {
  timer_.stop();
  announceBusy(this);
}

PushButton::PushButton(Style style, bool spansWidth, QWidget* parent)
    : QAbstractButton(parent), style_(style) {
  setSizePolicy(spansWidth ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Fixed);
  setFocusPolicy(Qt::TabFocus);
  setFont(systemFont(TextStyle::body));
}

void PushButton::setTitle(const QString& title) {
  title_ = title;
  setText(title);
  updateGeometry();
  placeIndicator();
  update();
}

QString PushButton::title() const {
  return title_;
}

void PushButton::setShowsProgress(bool shows) {
  // Made the first time it is asked for: a button that never works has none to read out.
  if (progress_ == nullptr) {
    progress_ = new ProgressIndicator(this);
    progress_->resize(progress_->sizeHint());
  }
  progress_->setVisible(shows);
  updateGeometry();
  placeIndicator();
  update();
}

// The label row: the indicator (when shown), the spacing, the title.
int PushButton::labelWidth() const {
  const int title = fontMetrics().horizontalAdvance(title_);
  return showsProgress() ? smallIndicator + labelSpacing + title : title;
}

QSize PushButton::sizeHint() const {
  return {labelWidth() + 2 * buttonPadding + 2 * focusRingMargin,
          buttonHeight + 2 * focusRingMargin};
}

QSize PushButton::minimumSizeHint() const {
  return sizeHint();
}

void PushButton::resizeEvent(QResizeEvent* event) {
  QAbstractButton::resizeEvent(event);
  placeIndicator();
}

bool PushButton::showsProgress() const {
  return progress_ != nullptr && progress_->isVisibleTo(this);
}

void PushButton::placeIndicator() {
  if (progress_ == nullptr) return;
  const int left = (width() - labelWidth()) / 2;
  progress_->move(left, focusRingMargin + (bezelHeight - smallIndicator) / 2);
}

void PushButton::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The bezel on half-pixel edges, so that its one-pixel outline is sharp at scale 1.
  const QRectF area =
      QRectF(rect()).adjusted(focusRingMargin, focusRingMargin, -focusRingMargin, -focusRingMargin);
  const QRectF bezel = area.adjusted(0.5, 0.5, -0.5, -(buttonHeight - bezelHeight) - 0.5);
  QPainterPath shape;
  shape.addRoundedRect(bezel, buttonCornerRadius, buttonCornerRadius);

  // A soft shadow under the bottom edge.
  painter.fillPath(shape.translated(0, 1), QColor(0, 0, 0, 22));

  // Disabled prominent buttons lose their fill and look like bordered ones.
  const bool filled = style_ == Style::borderedProminent && isEnabled();
  if (filled) {
    const QColor accent = isDown() ? colors::controlAccent().darker(118) : colors::controlAccent();
    QLinearGradient fill(bezel.topLeft(), bezel.bottomLeft());
    fill.setColorAt(0, accent.lighter(112));
    fill.setColorAt(1, accent);
    painter.fillPath(shape, fill);
    painter.setPen(QPen(QColor(0, 0, 0, 40), 1));
  } else {
    QColor face = isDown() ? QColor(222, 222, 222) : QColor(255, 255, 255);
    if (!isEnabled()) face.setAlpha(170);
    painter.fillPath(shape, face);
    painter.setPen(QPen(QColor(0, 0, 0, isEnabled() ? 38 : 26), 1));
  }
  painter.drawPath(shape);

  // The platform's focus ring: a translucent accent band just outside the bezel, whatever
  // moved the focus here, so that it shows on the prominent button too.
  if (hasFocus()) {
    QColor ring = colors::controlAccent();
    ring.setAlphaF(0.5);
    painter.setPen(QPen(ring, focusRingMargin));
    const qreal out = focusRingMargin / 2.0;
    painter.drawRoundedRect(bezel.adjusted(-out, -out, out, out), buttonCornerRadius + out,
                            buttonCornerRadius + out);
  }

  QColor titleColor = colors::label();
  if (!isEnabled()) {
    titleColor = colors::tertiaryLabel();
  } else if (filled) {
    titleColor = Qt::white;
  }
  painter.setPen(titleColor);
  painter.setFont(font());
  const int left = (width() - labelWidth()) / 2;
  const int titleLeft = showsProgress() ? left + smallIndicator + labelSpacing : left;
  const QRectF titleBox(titleLeft, area.top(), width() - titleLeft, bezelHeight);
  painter.drawText(titleBox, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, title_);
}

}  // namespace kavrel::installer::ui
