/*
 * Decides whether a scrolling view glows at its ends and in which colour, from its orientation and
 * the current theme of its QML engine. The theme controller is looked up when the QML object is
 * complete; from then on theme and orientation changes both go out through the one `changed`
 * signal.
 */
#include "view/widgets/custom_scroll_behavior.h"

#include "controller/theme_controller.h"

#include <QQmlEngine>

namespace wendloper {

CustomScrollBehavior::CustomScrollBehavior(QObject *parent) : QObject(parent) {}

CustomScrollBehavior::~CustomScrollBehavior() = default;

std::optional<QColor> CustomScrollBehavior::overscrollGlow(Qt::Orientation orientation, const ThemeData &theme)
{
    if (orientation != Qt::Vertical) {
        return std::nullopt;
    }
    return theme.colorScheme.primary;
}

void CustomScrollBehavior::setOrientation(Qt::Orientation orientation)
{
    if (orientation == orientation_) {
        return;
    }
    orientation_ = orientation;
    Q_EMIT changed();
}

void CustomScrollBehavior::componentComplete()
{
    QQmlEngine *engine = qmlEngine(this);
    theme_ = engine ? ThemeController::of(*engine) : nullptr;
    if (theme_) {
        connect(theme_, &ThemeController::themeChanged, this, &CustomScrollBehavior::changed);
    }
    Q_EMIT changed();
}

std::optional<QColor> CustomScrollBehavior::glow() const
{
    // Without a controller, as before completion, the colour comes from appTheme(false).
    return overscrollGlow(orientation_, theme_ ? theme_->current() : appTheme(false));
}

} // namespace wendloper
