// A one-line label that shows a text too long for it with its middle elided ("…"), and then
// offers the whole text as its tooltip. Its text, which a screen reader reads, stays whole.
#pragma once

#include <QLabel>

class ElidedLabel : public QLabel {
  Q_OBJECT

 public:
  using QLabel::QLabel;

  // Sets the text, and the tooltip to it when the label is too narrow to show it whole.
  void SetText(const QString& text);
  // Whether the text is too long to be shown whole.
  bool Elided() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void updateToolTip();
};
