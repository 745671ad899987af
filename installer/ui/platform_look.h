#pragma once

// The platform's look for the installer window, in Qt Widgets: its colours and text styles
// (light appearance), its bordered and prominent push buttons, the small spinning progress
// indicator and tinted symbol images. One macOS point is one device-independent pixel, so
// everything stays sharp at any device pixel ratio. The choices are explained in README.md.

#include <QAbstractButton>
#include <QByteArray>
#include <QColor>
#include <QFont>
#include <QString>
#include <QTimer>
#include <QWidget>

namespace kavrel::installer::ui {

// The platform's named colours, light appearance.
namespace colors {
QColor systemBlue();
QColor systemGreen();
QColor label();
QColor secondaryLabel();
QColor tertiaryLabel();
QColor windowBackground();
QColor controlAccent();
}  // namespace colors

// The platform's text styles at their sizes in points.
enum class TextStyle { title2, body, caption };
QFont systemFont(TextStyle style);
// The system font at `pointSize`, default weight.
QFont systemFont(int pointSize);

// A palette for the whole app: the window background and label colours above.
QPalette platformPalette();

// Room every item of a stack keeps around itself: the buttons draw their focus ring there,
// outside the bezel, as the platform does; the other items keep the same, so that the gaps
// between what is drawn stay as laid out.
inline constexpr int focusRingMargin = 3;

// Gives the platform's controls below their accessible roles and states (a symbol is an
// image; the progress indicator is a busy progress bar). Once per application.
void installAccessibility();

// A symbol image from the app's resources (":/symbols/<name>.svg"), drawn in one colour at
// `pointSize`, with focusRingMargin around it.
class SymbolImage : public QWidget {
 public:
  SymbolImage(const QString& name, int pointSize, const QColor& tint, QWidget* parent = nullptr);

  QColor tint() const { return tint_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QByteArray svg_;
  int pointSize_;
  QColor tint_;
};

// The indeterminate progress indicator, spinning style, small control size (16 points):
// twelve spokes whose shading turns once a second while the indicator is shown.
class ProgressIndicator : public QWidget {
 public:
  explicit ProgressIndicator(QWidget* parent = nullptr);

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QTimer timer_;
  int step_ = 0;
};

// A push button of regular control size in the bordered style, or in the bordered prominent
// style (filled with the accent colour). Its label is a centred row: an optional progress
// indicator, then the title, drawn by the button itself (a screen reader hears the title
// once, as the button's name). With `spansWidth` the bezel takes all the width it is given.
// The widget is focusRingMargin larger than its bezel on every side, for the focus ring.
class PushButton : public QAbstractButton {
 public:
  enum class Style { bordered, borderedProminent };

  PushButton(Style style, bool spansWidth, QWidget* parent = nullptr);

  // The title shown, as plain text; also the button's text.
  void setTitle(const QString& title);
  QString title() const;
  // Shows the progress indicator before the title (or hides it); the button has one from
  // the first call on.
  void setShowsProgress(bool shows);
  bool showsProgress() const;
  // None until setShowsProgress was first called.
  ProgressIndicator* progressIndicator() const { return progress_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  int labelWidth() const;
  void placeIndicator();

  Style style_;
  ProgressIndicator* progress_ = nullptr;
  QString title_;
};

}  // namespace kavrel::installer::ui
