#pragma once

// A page driven by the keyboard alone: Tab (or Shift+Tab) from control to control around the whole
// focus chain, with, at each stop, whether the control shows whole in every view it scrolls in and
// whether the window's focus ring lies around it; the stops a screen reader could not name; the
// controls of a page that Tab never reached; the stops taken against the reading direction; and
// how the ring stands out from the page.

#include "support/async_test_support.h"

#include <QAccessible>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSet>
#include <QStringList>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace wendloper::test {

struct FocusStop {
    QQuickItem *item = nullptr;
    // Within every flickable it lies in (or as long as one and showing its start).
    bool inView = false;
    // The focus ring is shown and encloses the control.
    bool ringAround = false;
};

inline bool inEveryView(const QQuickItem &item)
{
    for (QQuickItem *view = item.parentItem(); view; view = view->parentItem()) {
        if (!view->inherits("QQuickFlickable")) {
            continue;
        }
        const QRectF bounds = item.mapRectToItem(view, QRectF(0, 0, item.width(), item.height()));
        const bool fits = bounds.height() <= view->height();
        if (bounds.top() < -0.5 || (fits && bounds.bottom() > view->height() + 0.5)) {
            return false;
        }
    }
    return true;
}

inline bool ringAround(QQuickWindow &window, const QQuickItem &item)
{
    const QQuickItem *ring = nullptr;
    for (QQuickItem *child : window.contentItem()->childItems()) {
        if (child->objectName() == QLatin1String("focusRing")) {
            ring = child;
        }
    }
    if (!ring || !ring->isVisible()) {
        return false;
    }
    const QRectF ringRect = ring->mapRectToScene(QRectF(0, 0, ring->width(), ring->height()));
    const QRectF itemRect = item.mapRectToScene(QRectF(0, 0, item.width(), item.height()));
    return ringRect.contains(itemRect.adjusted(0.5, 0.5, -0.5, -0.5));
}

enum class TabDirection { forward, backward };

// Presses Tab (or Shift+Tab) until the focus returns to the first control it reached or stays
// where it was, at most `limit` times; the stops in order, each checked once the frame after the
// key was drawn.
inline std::vector<FocusStop> tabAround(QQuickWindow &window, TabDirection direction = TabDirection::forward,
                                        int limit = 400)
{
    std::vector<FocusStop> stops;
    QQuickItem *first = nullptr;
    for (int i = 0; i < limit; ++i) {
        if (direction == TabDirection::forward) {
            QTest::keyClick(&window, Qt::Key_Tab);
        } else {
            // What the window system sends for Shift+Tab.
            QTest::keyClick(&window, Qt::Key_Backtab, Qt::ShiftModifier);
        }
        wendl::test::settle();
        // The ring follows its control from the frame's animation step.
        static_cast<void>(window.grabWindow());
        QQuickItem *focused = window.activeFocusItem();
        // Back round, or held where it was (a field that takes the key itself).
        if (!focused || focused == first || (!stops.empty() && focused == stops.back().item)) {
            break;
        }
        if (!first) {
            first = focused;
        }
        stops.push_back({focused, inEveryView(*focused), ringAround(window, *focused)});
    }
    return stops;
}

// The stops that Tab reached against the reading direction: each pair of successive stops on one
// row (their heights overlap by half the smaller one) whose second lies before the first, towards
// the right in a right-to-left layout, towards the left otherwise; by label, one a line.
inline QStringList againstReading(const std::vector<FocusStop> &stops, bool rightToLeft)
{
    QStringList against;
    for (std::size_t i = 1; i < stops.size(); ++i) {
        const QQuickItem &from = *stops[i - 1].item;
        const QQuickItem &to = *stops[i].item;
        const QRectF a = from.mapRectToScene(QRectF(0, 0, from.width(), from.height()));
        const QRectF b = to.mapRectToScene(QRectF(0, 0, to.width(), to.height()));
        const qreal overlap = std::min(a.bottom(), b.bottom()) - std::max(a.top(), b.top());
        const bool oneRow = overlap >= std::min(a.height(), b.height()) / 2;
        const bool apart = a.right() <= b.left() || b.right() <= a.left();
        if (oneRow && apart && (rightToLeft ? b.center().x() > a.center().x() : b.center().x() < a.center().x())) {
            against.append(QStringLiteral("%1 -> %2")
                               .arg(QString::fromLatin1(from.metaObject()->className()) + u' ' + from.objectName(),
                                    QString::fromLatin1(to.metaObject()->className()) + u' ' + to.objectName()));
        }
    }
    return against;
}

// The contrast ratio (1 to 21) between the focus ring's top edge and the page just above it, in
// `image` of `window`; 0 when no ring shows with room above it.
inline double ringContrast(QQuickWindow &window, const QImage &image)
{
    QQuickItem *ring = nullptr;
    for (QQuickItem *child : window.contentItem()->childItems()) {
        if (child->objectName() == QLatin1String("focusRing")) {
            ring = child;
        }
    }
    if (!ring || !ring->isVisible()) {
        return 0;
    }
    const qreal ratio = window.devicePixelRatio();
    const QRectF rect = ring->mapRectToScene(QRectF(0, 0, ring->width(), ring->height()));
    const int x = int((rect.left() + rect.width() / 2) * ratio);
    const int edge = int((rect.top() + 1) * ratio);
    const int above = int((rect.top() - 3) * ratio);
    if (above < 0 || x < 0 || x >= image.width()) {
        return 0;
    }
    const auto luminance = [](const QColor &color) {
        const auto channel = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) + 0.0722 * channel(color.blueF());
    };
    const double one = luminance(image.pixelColor(x, edge));
    const double two = luminance(image.pixelColor(x, above));
    return (std::max(one, two) + 0.05) / (std::min(one, two) + 0.05);
}

// An item by class and objectName.
inline QString label(const QQuickItem &item)
{
    return QStringLiteral("%1 \"%2\"").arg(QString::fromLatin1(item.metaObject()->className()), item.objectName());
}

// The stops by class and objectName, one a line, for a failure's message.
inline std::string describe(const std::vector<FocusStop> &stops)
{
    QStringList lines;
    for (const FocusStop &stop : stops) {
        lines.append(label(*stop.item));
    }
    return lines.join(QLatin1Char('\n')).toStdString();
}

// The stops a screen reader could not tell apart: no node of their own, no role, or no name; by
// class and objectName with the role, one a line.
inline QStringList unnamedStops(const std::vector<FocusStop> &stops)
{
    QAccessible::setActive(true);
    QStringList unnamed;
    for (const FocusStop &stop : stops) {
        QAccessibleInterface *node = QAccessible::queryAccessibleInterface(stop.item);
        QString name = node ? node->text(QAccessible::Name) : QString();
        // Offscreen no assistive technology listens, so a button does not copy its later texts
        // into its name as it does under one: its text stands in.
        if (name.isEmpty() && stop.item->inherits("QQuickAbstractButton")) {
            name = stop.item->property("text").toString();
        }
        const QAccessible::Role role = node ? node->role() : QAccessible::NoRole;
        if (role == QAccessible::NoRole || role == QAccessible::Client || name.trimmed().isEmpty()) {
            unnamed.append(QStringLiteral("%1 (role %2)").arg(label(*stop.item)).arg(int(role)));
        }
    }
    return unnamed;
}

// The shown, enabled buttons and editable fields below `root` that no stop reached, by class and
// objectName; a control inside one that was reached counts as reached (a switch in its row).
inline QStringList unreached(QQuickItem &root, const std::vector<FocusStop> &stops)
{
    QSet<const QQuickItem *> reached;
    for (const FocusStop &stop : stops) {
        reached.insert(stop.item);
    }
    QStringList missed;
    const auto walk = [&](const auto &self, QQuickItem &item, bool inReached) -> void {
        if (!item.isVisible() || !item.isEnabled()) {
            return;
        }
        const bool here = inReached || reached.contains(&item);
        const bool control = item.inherits("QQuickAbstractButton") ||
                             ((item.inherits("QQuickTextInput") || item.inherits("QQuickTextEdit")) &&
                              !item.property("readOnly").toBool());
        if (control && !here) {
            missed.append(label(item));
        }
        for (QQuickItem *child : item.childItems()) {
            self(self, *child, here);
        }
    };
    walk(walk, root, false);
    return missed;
}

} // namespace wendloper::test
