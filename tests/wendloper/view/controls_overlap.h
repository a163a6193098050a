#pragma once

// Named controls on a page that overlap in the window: each pair of visible, sized items whose
// objectName starts with `prefix`, neither inside the other, whose window rectangles intersect,
// listed with their rectangles; empty when every control has its own place.

#include <QQuickItem>
#include <QQuickWindow>
#include <QRectF>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

namespace wendloper::test {

inline QString overlappingControls(QQuickItem *root, const QString &prefix)
{
    // Rendering once runs the layouts' pending polish, as a shown window does before it draws.
    if (root->window()) {
        root->window()->grabWindow();
    }
    std::vector<QQuickItem *> shown;
    const std::function<void(QQuickItem *)> walk = [&](QQuickItem *item) {
        if (!item->isVisible() || item->opacity() <= 0) {
            return;
        }
        const QString name = item->objectName();
        if (name.startsWith(prefix) && item->width() > 0 && item->height() > 0) {
            shown.push_back(item);
        }
        for (QQuickItem *child : item->childItems()) {
            walk(child);
        }
    };
    walk(root);
    const auto inside = [](QQuickItem *item, QQuickItem *outer) {
        for (QQuickItem *up = item->parentItem(); up; up = up->parentItem()) {
            if (up == outer) {
                return true;
            }
        }
        return false;
    };
    QStringList found;
    for (size_t i = 0; i < shown.size(); ++i) {
        const QRectF one = shown[i]->mapRectToScene(QRectF(0, 0, shown[i]->width(), shown[i]->height()));
        for (size_t j = i + 1; j < shown.size(); ++j) {
            if (inside(shown[i], shown[j]) || inside(shown[j], shown[i])) {
                continue;
            }
            const QRectF other = shown[j]->mapRectToScene(QRectF(0, 0, shown[j]->width(), shown[j]->height()));
            const QRectF both = one.intersected(other);
            if (both.width() > 0.5 && both.height() > 0.5) {
                const auto text = [](const QRectF &r) {
                    return QStringLiteral("(%1,%2 %3x%4)").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
                };
                found << shown[i]->objectName() + text(one) + QStringLiteral(" / ") + shown[j]->objectName() + text(other);
            }
        }
    }
    if (shown.size() < 2) {
        found << QStringLiteral("fewer than two controls shown");
    }
    return found.join(QStringLiteral("; "));
}

} // namespace wendloper::test
