#include "view/widgets/modal_cover.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QMetaMethod>
#include <QQuickWindow>

namespace wendloper {
namespace {

// The cover's node: hidden, and a leaf. Qt Quick lists every accessible item below an item it
// lists, whatever its state, and an ignored item only hands its children to its parent: a node of
// its own is the one way to keep the page beneath out of the tree while it is still drawn.
class CoverAccessible final : public QAccessibleObject {
public:
    explicit CoverAccessible(ModalCover *cover) : QAccessibleObject(cover) {}

    QWindow *window() const override { return item() ? item()->window() : nullptr; }

    QAccessibleInterface *parent() const override
    {
        QQuickWindow *shown = item() ? item()->window() : nullptr;
        for (QQuickItem *above = item() ? item()->parentItem() : nullptr; above; above = above->parentItem()) {
            if (shown && above == shown->contentItem()) {
                return QAccessible::queryAccessibleInterface(shown);
            }
            // Qt Quick answers only for the items that stand in the tree.
            if (QAccessibleInterface *node = QAccessible::queryAccessibleInterface(above)) {
                return node;
            }
        }
        return shown ? QAccessible::queryAccessibleInterface(shown) : nullptr;
    }

    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text) const override { return {}; }
    QAccessible::Role role() const override { return QAccessible::Pane; }

    QAccessible::State state() const override
    {
        QAccessible::State state;
        state.invisible = true;
        return state;
    }

    QRect rect() const override
    {
        QQuickItem *cover = item();
        if (!cover || !cover->window()) {
            return {};
        }
        const QPointF origin = cover->mapToScene(QPointF(0, 0));
        return QRect(cover->window()->mapToGlobal(origin.toPoint()), QSize(int(cover->width()), int(cover->height())));
    }

private:
    QQuickItem *item() const { return static_cast<QQuickItem *>(object()); }
};

QAccessibleInterface *coverFactory(const QString &, QObject *object)
{
    if (auto *cover = qobject_cast<ModalCover *>(object)) {
        return new CoverAccessible(cover);
    }
    return nullptr;
}

// A popup's item lies in the window's overlay while it shows; the popup owns it.
bool modalPopupShown(const QQuickItem &item)
{
    if (!item.inherits("QQuickPopupItem") || !item.isVisible()) {
        return false;
    }
    const QObject *popup = item.parent();
    return popup && popup->property("modal").toBool();
}

} // namespace

ModalCover::ModalCover(QQuickItem *parent) : QQuickItem(parent)
{
    // Before any node of a cover is asked for: Qt keeps the first node it made of an object.
    static const bool installed = [] {
        QAccessible::installFactory(&coverFactory);
        return true;
    }();
    static_cast<void>(installed);
}

void ModalCover::itemChange(ItemChange change, const ItemChangeData &value)
{
    QQuickItem::itemChange(change, value);
    if (change == ItemSceneChange) {
        watchWindow();
    }
}

void ModalCover::watchWindow()
{
    disconnect(rootConnection_);
    QQuickItem *root = window() ? window()->contentItem() : nullptr;
    // An application window's content item lies below the window's root, beside the overlay.
    while (root && root->parentItem()) {
        root = root->parentItem();
    }
    root_ = root;
    if (root_) {
        // The window makes its overlay when a popup first needs it, and the root hears of its new
        // child while the overlay is still being built: it is looked for once that is done.
        rootConnection_ =
            connect(root_, &QQuickItem::childrenChanged, this, &ModalCover::watchOverlay, Qt::QueuedConnection);
    }
    watchOverlay();
}

void ModalCover::watchOverlay()
{
    QQuickItem *overlay = nullptr;
    if (root_) {
        for (QQuickItem *child : root_->childItems()) {
            if (child->inherits("QQuickOverlay")) {
                overlay = child;
            }
        }
    }
    if (overlay != overlay_) {
        disconnect(overlayConnection_);
        overlay_ = overlay;
        if (overlay_) {
            overlayConnection_ = connect(overlay_, &QQuickItem::childrenChanged, this, &ModalCover::follow);
        }
    }
    follow();
}

void ModalCover::follow()
{
    for (const QMetaObject::Connection &connection : std::as_const(popupConnections_)) {
        disconnect(connection);
    }
    popupConnections_.clear();
    bool covered = false;
    if (overlay_) {
        const QMetaMethod changed = staticMetaObject.method(staticMetaObject.indexOfSlot("follow()"));
        for (QQuickItem *child : overlay_->childItems()) {
            if (!child->inherits("QQuickPopupItem")) {
                continue;
            }
            popupConnections_.append(connect(child, &QQuickItem::visibleChanged, this, &ModalCover::follow));
            if (QObject *popup = child->parent()) {
                const QMetaObject *meta = popup->metaObject();
                const int modal = meta->indexOfProperty("modal");
                if (modal >= 0 && meta->property(modal).hasNotifySignal()) {
                    popupConnections_.append(connect(popup, meta->property(modal).notifySignal(), this, changed));
                }
            }
            covered = covered || modalPopupShown(*child);
        }
    }
    if (covered == covered_) {
        return;
    }
    covered_ = covered;
    Q_EMIT coveredChanged();
    if (QAccessible::isActive()) {
        // The nodes below the cover's parent changed: the page's went, or came back.
        QAccessibleInterface *node = QAccessible::queryAccessibleInterface(this);
        if (QAccessibleInterface *above = node ? node->parent() : nullptr) {
            QAccessibleEvent event(above, QAccessible::ObjectReorder);
            QAccessible::updateAccessibility(&event);
        }
    }
}

} // namespace wendloper
