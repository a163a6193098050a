#pragma once

// What of a window shown in a right-to-left locale still holds to the left edge: a layer of the
// window (the frame, the popups' overlay) that is not mirrored, and a visible text that starts at
// the left of a wider box because its alignment follows its own script instead of the layout, and
// an empty field whose cursor waits at the left.
// An item that turns mirroring off under a mirrored parent (a code, an address, a document that
// reads left to right) is deliberate, and its subtree is left out.

#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStringList>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace wendloper::test {

namespace mirrored_layout_detail {

// The first context of a QML-made item at or below `item`.
inline QQmlContext *anyContext(QQuickItem *item)
{
    if (QQmlContext *context = qmlContext(item)) {
        return context;
    }
    for (QQuickItem *child : item->childItems()) {
        if (QQmlContext *context = anyContext(child)) {
            return context;
        }
    }
    return nullptr;
}

// Reads an item's effective mirroring as its attached LayoutMirroring does; items made in C++
// (the overlay, the window's root) have no context of their own to read it in.
class MirrorProbe {
public:
    explicit MirrorProbe(QQmlEngine &engine)
    {
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nQtObject { property Item target\n"
                          "  readonly property bool mirrored: target ? target.LayoutMirroring.enabled : false }\n",
                          QUrl(QStringLiteral("qrc:/Wendloper/mirror_probe.qml")));
        probe_.reset(component.create());
    }
    bool valid() const { return probe_ != nullptr; }
    bool operator()(QQuickItem *item) const
    {
        probe_->setProperty("target", QVariant::fromValue(item));
        return probe_->property("mirrored").toBool();
    }

private:
    std::unique_ptr<QObject> probe_;
};

inline QString describe(QQuickItem *item)
{
    const QString name = item->objectName().isEmpty() ? QString::fromLatin1(item->metaObject()->className())
                                                      : item->objectName();
    const QString text = item->property("text").toString().left(40);
    return text.isEmpty() ? name : name + QStringLiteral(" \"") + text + QLatin1Char('"');
}

inline bool shown(QQuickItem *item)
{
    return item->isVisible() && item->opacity() > 0 && item->width() > 0 && item->height() > 0;
}

inline void walk(const MirrorProbe &mirrored, QQuickItem *item, QStringList &found)
{
    if (!shown(item)) {
        return;
    }
    const QVariant effective = item->property("effectiveHorizontalAlignment");
    if (effective.isValid()) {
        const qreal slack = item->width() - item->property("contentWidth").toReal();
        // Aligned left both as declared and in effect: the natural alignment of left-to-right text,
        // which no mirroring turns.
        // Only words or figures: a lone symbol drawn as an icon ("ℹ" counts as a letter) is no text
        // to align; a count or a time in its own box is.
        const QString text = item->property("text").toString();
        const bool words =
            std::count_if(text.begin(), text.end(), [](QChar c) { return c.isLetter() || c.isDigit(); }) > 1;
        if (effective.toInt() == Qt::AlignLeft && item->property("horizontalAlignment").toInt() == Qt::AlignLeft &&
            words && slack > 2) {
            found << QStringLiteral("left-aligned text: ") + describe(item);
        }
        // An empty field sets its cursor by the keyboard's direction, not by the layout's.
        const bool editable = item->property("cursorPosition").isValid() && !item->property("readOnly").toBool() &&
                              item->isEnabled();
        if (editable && text.isEmpty() && item->property("cursorRectangle").toRectF().x() < item->width() / 2) {
            found << QStringLiteral("empty field with its cursor at the left: ") + describe(item);
        }
    }
    for (QQuickItem *child : item->childItems()) {
        if (mirrored(item) && !mirrored(child)) {
            // A name reads in its own direction, but still starts where the row does.
            if (shown(child) && child->property("nickname").isValid() &&
                child->property("effectiveHorizontalAlignment").toInt() == Qt::AlignLeft &&
                child->width() - child->property("contentWidth").toReal() > 2) {
                found << QStringLiteral("name at the left: ") + describe(child);
            }
            continue;
        }
        walk(mirrored, child, found);
    }
}

// Above the frame, the window's own items need not mirror; from the first mirrored item down,
// everything does. Says whether it met a mirrored item.
inline bool walkToFrame(const MirrorProbe &mirrored, QQuickItem *item, QStringList &found)
{
    if (!shown(item)) {
        return false;
    }
    if (mirrored(item)) {
        walk(mirrored, item, found);
        return true;
    }
    bool met = false;
    for (QQuickItem *child : item->childItems()) {
        met = walkToFrame(mirrored, child, found) || met;
    }
    return met;
}

} // namespace mirrored_layout_detail

// The items of `window` (shown in a right-to-left locale) that keep a left-anchored layout.
inline QStringList leftHeldItems(QQuickWindow &window)
{
    using namespace mirrored_layout_detail;
    QStringList found;
    QQmlContext *context = anyContext(window.contentItem());
    if (!context) {
        return {QStringLiteral("no QML item in the window")};
    }
    const MirrorProbe mirrored(*context->engine());
    if (!mirrored.valid()) {
        return {QStringLiteral("the mirroring probe did not build")};
    }
    bool met = false;
    for (QQuickItem *layer : window.contentItem()->childItems()) {
        const bool overlay = QByteArray(layer->metaObject()->className()).contains("Overlay");
        if (overlay && shown(layer) && !mirrored(layer)) {
            found << QStringLiteral("popups not mirrored");
            continue;
        }
        met = walkToFrame(mirrored, layer, found) || met;
    }
    // A window with nothing mirrored would pass every check above.
    if (!met) {
        found << QStringLiteral("nothing shown is mirrored");
    }
    return found;
}

// Fails the running test, naming each item of `window` that keeps a left-anchored layout.
inline void expectMirrored(QQuickWindow &window)
{
    const QStringList found = leftHeldItems(window);
    EXPECT_TRUE(found.isEmpty()) << found.join(QLatin1Char('\n')).toStdString();
}

} // namespace wendloper::test
