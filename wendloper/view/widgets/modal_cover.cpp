#include "view/widgets/modal_cover.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QMetaMethod>
#include <QQuickWindow>
#include <QSet>

#include <algorithm>

namespace wendloper {
namespace {

// Popup items under a modal popup, over every window.
QSet<const QObject *> &buriedPopups()
{
    static QSet<const QObject *> items;
    return items;
}

QAccessibleInterface *windowNode(const QQuickItem *item)
{
    QQuickWindow *shown = item ? item->window() : nullptr;
    return shown ? QAccessible::queryAccessibleInterface(shown) : nullptr;
}

// The first nodes of the tree at or below `item`, among its shown items.
void topNodes(QQuickItem *item, QList<QAccessibleInterface *> &out)
{
    if (!item || !item->isVisible()) {
        return;
    }
    // Qt Quick answers only for the items that stand in the tree.
    if (QAccessibleInterface *node = QAccessible::queryAccessibleInterface(item)) {
        out.append(node);
        return;
    }
    for (QQuickItem *child : item->childItems()) {
        topNodes(child, out);
    }
}

// A node that stands for an item still drawn but out of reach: hidden, and with no children but
// the ones `kept` hands it. Qt Quick lists every accessible item below an item it lists, whatever
// its state, and an ignored item only hands its children to its parent: a node of its own is the
// one way to keep what is beneath out of the tree while it is drawn.
class HiddenAccessible : public QAccessibleObject {
public:
    explicit HiddenAccessible(QQuickItem *item) : QAccessibleObject(item) {}

    QWindow *window() const override { return item() ? item()->window() : nullptr; }

    QAccessibleInterface *parent() const override
    {
        QQuickWindow *shown = item() ? item()->window() : nullptr;
        for (QQuickItem *above = item() ? item()->parentItem() : nullptr; above; above = above->parentItem()) {
            if (shown && above == shown->contentItem()) {
                break;
            }
            if (QAccessibleInterface *node = QAccessible::queryAccessibleInterface(above)) {
                return node;
            }
        }
        return windowNode(item());
    }

    QAccessibleInterface *child(int index) const override
    {
        const QList<QAccessibleInterface *> nodes = kept();
        return index >= 0 && index < nodes.size() ? nodes.at(index) : nullptr;
    }
    int childCount() const override { return int(kept().size()); }
    int indexOfChild(const QAccessibleInterface *node) const override
    {
        return int(kept().indexOf(const_cast<QAccessibleInterface *>(node)));
    }
    QAccessibleInterface *childAt(int x, int y) const override
    {
        for (QAccessibleInterface *node : kept()) {
            if (node->rect().contains(x, y)) {
                return node;
            }
        }
        return nullptr;
    }
    QString text(QAccessible::Text) const override { return {}; }
    QAccessible::Role role() const override { return QAccessible::Pane; }

    QAccessible::State state() const override
    {
        QAccessible::State state;
        state.invisible = kept().isEmpty();
        return state;
    }

    QRect rect() const override
    {
        QQuickItem *shown = item();
        if (!shown || !shown->window()) {
            return {};
        }
        const QPointF origin = shown->mapToScene(QPointF(0, 0));
        return QRect(shown->window()->mapToGlobal(origin.toPoint()), QSize(int(shown->width()), int(shown->height())));
    }

protected:
    QQuickItem *item() const { return static_cast<QQuickItem *>(object()); }
    virtual QList<QAccessibleInterface *> kept() const { return {}; }
};

// The cover's node: hidden while it covers, but for its notice.
class CoverAccessible final : public HiddenAccessible {
public:
    explicit CoverAccessible(ModalCover *cover) : HiddenAccessible(cover) {}

protected:
    QList<QAccessibleInterface *> kept() const override
    {
        QList<QAccessibleInterface *> nodes;
        if (auto *cover = static_cast<ModalCover *>(item()); cover && cover->covered()) {
            topNodes(cover->notice(), nodes);
        }
        return nodes;
    }
};

QAccessibleInterface *coverFactory(const QString &, QObject *object)
{
    if (auto *cover = qobject_cast<ModalCover *>(object)) {
        return new CoverAccessible(cover);
    }
    if (ModalCover::buried(object)) {
        return new HiddenAccessible(static_cast<QQuickItem *>(object));
    }
    return nullptr;
}

// A popup's item lies in the window's overlay while it shows; the popup owns it.
bool popupShown(const QQuickItem &item)
{
    return item.inherits("QQuickPopupItem") && item.isVisible();
}

bool modalPopupShown(const QQuickItem &item)
{
    const QObject *popup = item.parent();
    return popupShown(item) && popup && popup->property("modal").toBool();
}

// The node Qt keeps of `item` is made again, by the factory that answers for it now.
void renewNode(QQuickItem *item)
{
    QAccessibleInterface *node = QAccessible::queryAccessibleInterface(item);
    const bool hidden = node && dynamic_cast<HiddenAccessible *>(node) != nullptr;
    if (node && hidden != ModalCover::buried(item)) {
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(node));
    }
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

ModalCover::~ModalCover()
{
    QList<QPointer<QQuickItem>> freed;
    for (const QPointer<QQuickItem> &item : std::as_const(buried_)) {
        if (item) {
            buriedPopups().remove(item.data());
            freed.append(item);
        }
    }
    QQuickWindow *shown = window();
    if (freed.isEmpty() || !shown) {
        return;
    }
    // The popups this cover buried stand again once it is gone, in a window that outlives it. The
    // window may be going too, taking its items: they are renewed from its event loop, if still there.
    QMetaObject::invokeMethod(
        shown,
        [freed, window = QPointer<QQuickWindow>(shown)] {
            for (const QPointer<QQuickItem> &item : freed) {
                if (item) {
                    renewNode(item.data());
                }
            }
            if (window && QAccessible::isActive()) {
                if (QAccessibleInterface *node = QAccessible::queryAccessibleInterface(window.data())) {
                    QAccessibleEvent event(node, QAccessible::ObjectReorder);
                    QAccessible::updateAccessibility(&event);
                }
            }
        },
        Qt::QueuedConnection);
}

bool ModalCover::buried(const QObject *popupItem)
{
    return popupItem && buriedPopups().contains(popupItem);
}

void ModalCover::setNotice(QQuickItem *notice)
{
    if (notice == notice_) {
        return;
    }
    notice_ = notice;
    Q_EMIT noticeChanged();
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
    QList<QQuickItem *> popups;
    if (overlay_) {
        const QMetaMethod changed = staticMetaObject.method(staticMetaObject.indexOfSlot("follow()"));
        for (QQuickItem *child : overlay_->childItems()) {
            if (!child->inherits("QQuickPopupItem")) {
                continue;
            }
            popups.append(child);
            popupConnections_.append(connect(child, &QQuickItem::visibleChanged, this, &ModalCover::follow));
            popupConnections_.append(connect(child, &QQuickItem::zChanged, this, &ModalCover::follow));
            if (QObject *popup = child->parent()) {
                const QMetaObject *meta = popup->metaObject();
                const int modal = meta->indexOfProperty("modal");
                if (modal >= 0 && meta->property(modal).hasNotifySignal()) {
                    popupConnections_.append(connect(popup, meta->property(modal).notifySignal(), this, changed));
                }
            }
        }
    }
    // The overlay draws its popups by z, then in the order they were opened.
    std::stable_sort(popups.begin(), popups.end(),
                     [](const QQuickItem *left, const QQuickItem *right) { return left->z() < right->z(); });
    const auto top = std::find_if(popups.rbegin(), popups.rend(),
                                  [](const QQuickItem *item) { return modalPopupShown(*item); });
    QList<QQuickItem *> under;
    if (top != popups.rend()) {
        for (auto below = std::next(top); below != popups.rend(); ++below) {
            if (popupShown(**below)) {
                under.append(*below);
            }
        }
    }
    bury(under);

    const bool covered = top != popups.rend();
    if (covered == covered_) {
        return;
    }
    covered_ = covered;
    Q_EMIT coveredChanged();
    // The nodes below the cover's parent changed: the page's went, or came back.
    announceReorder(this);
}

void ModalCover::bury(const QList<QQuickItem *> &under)
{
    QList<QQuickItem *> changed;
    for (const QPointer<QQuickItem> &item : std::as_const(buried_)) {
        if (item && !under.contains(item.data())) {
            buriedPopups().remove(item.data());
            changed.append(item.data());
        }
    }
    QList<QPointer<QQuickItem>> kept;
    for (QQuickItem *item : under) {
        if (!buriedPopups().contains(item)) {
            buriedPopups().insert(item);
            changed.append(item);
        }
        kept.append(item);
        // A popup item gone while buried must not leave its address behind.
        popupConnections_.append(connect(item, &QObject::destroyed, this,
                                         [item] { buriedPopups().remove(item); }));
    }
    buried_ = kept;
    for (QQuickItem *item : std::as_const(changed)) {
        renewNode(item);
    }
    if (!changed.isEmpty() && window()) {
        announceReorder(window());
    }
}

void ModalCover::announceReorder(QObject *of)
{
    if (!QAccessible::isActive()) {
        return;
    }
    QAccessibleInterface *node = QAccessible::queryAccessibleInterface(of);
    if (of == this) {
        node = node ? node->parent() : nullptr;
    }
    if (node) {
        QAccessibleEvent event(node, QAccessible::ObjectReorder);
        QAccessible::updateAccessibility(&event);
    }
}

} // namespace wendloper
