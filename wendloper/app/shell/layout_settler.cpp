#include "app/shell/layout_settler.h"

#include <QEvent>
#include <QQuickItem>
#include <QQuickWindow>

namespace wendloper {

void settleLayouts(QQuickItem &root)
{
    // A polish may add or delete items (a Repeater reading its model again), so every item is held
    // weakly while the ones before it are settled.
    const QPointer<QQuickItem> self(&root);
    QList<QPointer<QQuickItem>> children;
    for (QQuickItem *child : root.childItems()) {
        children.append(child);
    }
    for (const QPointer<QQuickItem> &child : children) {
        if (child) {
            settleLayouts(*child);
        }
    }
    if (self && root.inherits("QQuickLayout")) {
        root.ensurePolished();
    }
}

LayoutSettler::LayoutSettler(QQuickWindow &window, QObject *parent) : QObject(parent), window_(&window)
{
    window.installEventFilter(this);
}

bool LayoutSettler::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Resize && watched == window_.data()) {
        settleLayouts(*window_->contentItem());
    }
    return QObject::eventFilter(watched, event);
}

} // namespace wendloper
