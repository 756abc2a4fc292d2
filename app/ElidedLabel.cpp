/*
 * Draws the label's text itself, elided in the middle to the contents width, while text() stays
 * whole. The tooltip is recomputed on each SetText and resize, and holds the text only while
 * Elided finds it wider than the contents.
 */
#include "app/ElidedLabel.h"

#include <QPainter>
#include <QStyle>

void ElidedLabel::SetText(const QString& text) {
  setText(text);
  updateToolTip();
}

bool ElidedLabel::Elided() const { return fontMetrics().horizontalAdvance(text()) > contentsRect().width(); }

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRect area = contentsRect();
  const QString shown = fontMetrics().elidedText(text(), Qt::ElideMiddle, area.width());
  style()->drawItemText(&painter, area, static_cast<int>(alignment()), palette(), isEnabled(), shown, foregroundRole());
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  updateToolTip();
}

void ElidedLabel::updateToolTip() { setToolTip(Elided() ? text() : QString()); }
