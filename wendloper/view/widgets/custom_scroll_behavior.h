#pragma once

#include "controller/theme_data.h"

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace wendloper {

class ThemeController;

// The scroll behaviour of every list: content that scrolls vertically glows in the theme's
// primary colour when pulled past its ends; content that scrolls horizontally shows no
// overscroll indicator. In QML it follows the engine's theme from its creation.
class CustomScrollBehavior : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(Qt::Orientation orientation READ orientation WRITE setOrientation NOTIFY changed)
    Q_PROPERTY(bool glows READ glows NOTIFY changed)
    Q_PROPERTY(QColor glowColor READ glowColor NOTIFY changed)

public:
    explicit CustomScrollBehavior(QObject *parent = nullptr);
    ~CustomScrollBehavior() override;

    // The colour of the overscroll glow of content scrolling in `orientation`, or none when that
    // content shows no overscroll indicator.
    static std::optional<QColor> overscrollGlow(Qt::Orientation orientation, const ThemeData &theme);

    Qt::Orientation orientation() const { return orientation_; }
    void setOrientation(Qt::Orientation orientation);
    bool glows() const { return glow().has_value(); }
    // Transparent when there is no glow.
    QColor glowColor() const { return glow().value_or(QColor(Qt::transparent)); }

    void classBegin() override {}
    void componentComplete() override;

Q_SIGNALS:
    void changed();

private:
    std::optional<QColor> glow() const;

    Qt::Orientation orientation_ = Qt::Vertical;
    QPointer<ThemeController> theme_;
};

} // namespace wendloper
