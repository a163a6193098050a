#pragma once

// A window's picture for a person to look at, drawn anew. Qt's software scene graph (the one the
// offscreen platform renders with) draws the nodes a control adds after its first frame, such as a
// style's focus highlight, at the window's origin until something above them moves; the real
// program's hardware renderers place them right. The root is moved by one and back first, so that
// every node is placed again.

#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>

namespace wendloper::test {

inline QImage redrawnGrab(QQuickWindow &window)
{
    QQuickItem *root = window.contentItem();
    const qreal x = root->x();
    root->setX(x + 1);
    static_cast<void>(window.grabWindow());
    root->setX(x);
    return window.grabWindow();
}

} // namespace wendloper::test
