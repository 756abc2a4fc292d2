// A flat progress bar drawn as a gradient inside a one-pixel border, with a fractional
// position and no text. It asks to be repainted only when the filled width, in whole
// pixels, changes: a bar n pixels wide has at most n + 1 pictures, however often the
// position moves. With the keyboard focus it shows a dotted frame inside its border.
//
// To assistive technology it is a progress bar whose value is the percentage filled (its
// name is its owner's to give, with setAccessibleName); it tells them of each whole percent.
#pragma once

#include <QColor>
#include <QWidget>

class GradientProgressBar : public QWidget {
  Q_OBJECT

 public:
  explicit GradientProgressBar(QWidget* parent = nullptr);

  // The share filled, 0 to 100.
  double Percent() const { return FPosition * 100 / FMax; }

  double Position() const { return FPosition; }
  void SetPosition(double position);
  double Max() const { return FMax; }
  void SetMax(double max);

 signals:
  // The position moved (whether or not the bar repaints for it).
  void PositionChanged(double position);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int filledWidth() const;  // pixels of the inside that the position fills
  int wholePercent() const;

  double FPosition = 0;
  double FMax = 100;
  QColor FBeginColor{27, 132, 0};
  QColor FEndColor{16, 79, 0};
  QColor FBorderColor{0, 128, 64};
};
