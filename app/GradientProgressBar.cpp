/*
 * Paints the bar and gives it an accessible face. SetPosition and SetMax clamp the position into 0
 * to FMax and compare the filled width in pixels before and after, so update runs only when the
 * picture changes. SetPosition also sends an accessibility value change on a new whole percent,
 * and PositionChanged when the value moved. The accessible interface reads Percent from the bar
 * each time it is asked, through a factory installed once by the first bar built.
 */
#include "app/GradientProgressBar.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QLinearGradient>
#include <QPainter>
#include <algorithm>
#include <cmath>

namespace {

// The bar as assistive technology sees it: a progress bar, read-only, valued in percent.
class AccessibleGradientProgressBar final : public QAccessibleWidget, public QAccessibleValueInterface {
 public:
  explicit AccessibleGradientProgressBar(QWidget* bar) : QAccessibleWidget(bar, QAccessible::ProgressBar) {}

  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
  }
  QString text(QAccessible::Text kind) const override {
    // Floored, so 99.7 reads "99%" and "100%" only when full.
    if (kind == QAccessible::Value) return QStringLiteral("%1%").arg(std::floor(bar()->Percent()));
    return QAccessibleWidget::text(kind);
  }
  QVariant currentValue() const override { return bar()->Percent(); }
  void setCurrentValue(const QVariant&) override {}  // the download sets it, never the user
  QVariant maximumValue() const override { return 100.0; }
  QVariant minimumValue() const override { return 0.0; }
  QVariant minimumStepSize() const override { return 0.0; }

 private:
  const GradientProgressBar* bar() const { return static_cast<const GradientProgressBar*>(object()); }
};

QAccessibleInterface* accessibleBarFor(const QString& className, QObject* object) {
  // Any other class gets nullptr, leaving it to the other factories.
  if (className == QLatin1String("GradientProgressBar") && object && object->isWidgetType())
    return new AccessibleGradientProgressBar(static_cast<QWidget*>(object));
  return nullptr;
}

}  // namespace

GradientProgressBar::GradientProgressBar(QWidget* parent) : QWidget(parent) {
  // A function-local static is initialised once; the comma expression installs the factory and
  // yields true.
  static const bool factoryInstalled = (QAccessible::installFactory(accessibleBarFor), true);
  Q_UNUSED(factoryInstalled);
  setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void GradientProgressBar::SetPosition(double position) {
  const int shown = filledWidth();
  const int percent = wholePercent();
  const double previous = FPosition;
  // E.g. 150 with FMax 100 becomes 100. std::clamp needs 0 <= FMax, which SetMax keeps.
  FPosition = std::clamp(position, 0.0, FMax);
  if (filledWidth() != shown) update();
  if (wholePercent() != percent && QAccessible::isActive()) {
    QAccessibleValueChangeEvent changed(this, Percent());
    QAccessible::updateAccessibility(&changed);
  }
  if (FPosition != previous) emit PositionChanged(FPosition);
}

void GradientProgressBar::SetMax(double max) {
  const int shown = filledWidth();
  // Zero or a negative max becomes 100, so Percent and filledWidth never divide by zero.
  FMax = max > 0 ? max : 100;
  // A smaller max pulls the position down with it.
  FPosition = std::clamp(FPosition, 0.0, FMax);
  if (filledWidth() != shown) update();
}

int GradientProgressBar::filledWidth() const {
  // The inside excludes the two border pixels and is never negative.
  const int inside = std::max(width() - 2, 0);
  // Truncated: width 363 gives inside 361, and position 50 of 100 fills 180 pixels.
  return static_cast<int>(inside * (FPosition / FMax));
}

int GradientProgressBar::wholePercent() const { return static_cast<int>(Percent()); }

void GradientProgressBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRect inside = rect().adjusted(1, 1, -1, -1);
  const int filled = filledWidth();
  if (filled > 0) {
    // Vertical gradient: the begin colour at the top, the end colour at the bottom.
    QLinearGradient gradient(inside.topLeft(), inside.bottomLeft());
    gradient.setColorAt(0, FBeginColor);
    gradient.setColorAt(1, FEndColor);
    painter.fillRect(QRect(inside.left(), inside.top(), filled, inside.height()), gradient);
  }
  painter.setPen(FBorderColor);
  painter.drawRect(rect().adjusted(0, 0, -1, -1));
  if (hasFocus()) {
    painter.setPen(QPen(palette().color(QPalette::WindowText), 1, Qt::DotLine));
    // Drawn two pixels in, clear of the one-pixel border.
    painter.drawRect(rect().adjusted(2, 2, -3, -3));
  }
}
