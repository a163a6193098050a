/*
 * Connects a Qt Quick item to Qt's accessibility tree through an adapter object that stores
 * nothing of its own. The item holds the label and the name, and the adapter reads them, its
 * parent and its children afresh on every query, so no cached tree has to follow changes in the
 * scene. A triggered action travels the other way, as the item's showMenuRequested signal. The
 * adapter has to be registered before the first query and once more if QML swaps the item's
 * meta-object.
 */
#include "view/pages/chat/message_actions_container.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleObject>
#include <QQuickWindow>

namespace wendloper {

namespace {

// The nearest accessible interface among the ancestors of `item`, then its window.
QAccessibleInterface *accessibleAncestor(const QQuickItem *item)
{
    // Ancestors without an interface are skipped, which mirrors how collectAccessible skips them
    // on the way down, so parent and child answers agree about plain layout items.
    for (QQuickItem *up = item->parentItem(); up; up = up->parentItem()) {
        if (QAccessibleInterface *found = QAccessible::queryAccessibleInterface(up)) {
            return found;
        }
    }
    return item->window() ? QAccessible::queryAccessibleInterface(item->window()) : nullptr;
}

// The accessible descendants of `item`: the nearest accessible item down every branch.
void collectAccessible(const QQuickItem *item, QList<QAccessibleInterface *> &out)
{
    for (QQuickItem *child : item->childItems()) {
        // Visibility in Qt Quick is inherited, so nothing below a hidden child could be visible
        // and the whole branch is dropped.
        if (!child->isVisible()) {
            continue;
        }
        // The descent stops at the first interface, because deeper items belong to that one's own
        // children. With a plain row holding two accessible texts A and B, the result is [A, B],
        // and nothing inside A or B is added.
        if (QAccessibleInterface *found = QAccessible::queryAccessibleInterface(child)) {
            out.append(found);
        } else {
            collectAccessible(child, out);
        }
    }
}

class ContainerAccessible final : public QAccessibleObject, public QAccessibleActionInterface {
public:
    explicit ContainerAccessible(MessageActionsContainer *item) : QAccessibleObject(item) {}

    MessageActionsContainer *item() const { return static_cast<MessageActionsContainer *>(object()); }

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        // The cast is required: with two base classes the action part lies at a different address
        // from the object, and the caller turns the void pointer straight back into a
        // QAccessibleActionInterface.
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface *>(this)
                                                    : QAccessibleObject::interface_cast(type);
    }

    // The accessible object can outlast its item, after which item() is null; isValid() has to
    // come before each use of it.
    QAccessibleInterface *parent() const override { return isValid() ? accessibleAncestor(item()) : nullptr; }
    int childCount() const override { return children().size(); }
    // QList::value returns null for an index outside the list, so a stale or negative index from a
    // client gives no child instead of reading out of bounds.
    QAccessibleInterface *child(int index) const override { return children().value(index); }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        return children().indexOf(const_cast<QAccessibleInterface *>(child));
    }
    QString text(QAccessible::Text type) const override
    {
        return isValid() && type == QAccessible::Name ? item()->accessibleName() : QString();
    }
    QAccessible::Role role() const override { return QAccessible::Grouping; }
    QAccessible::State state() const override
    {
        QAccessible::State state;
        state.invisible = !isValid() || !item()->isVisible();
        return state;
    }
    QRect rect() const override
    {
        if (!isValid() || !item()->window()) {
            return {};
        }
        // Item coordinates are mapped to the scene first, which applies position and scaling, and
        // then to the screen, which accessibility clients expect.
        const QRectF scene = item()->mapRectToScene(item()->boundingRect());
        return QRect(item()->window()->mapToGlobal(scene.topLeft().toPoint()), scene.size().toSize());
    }

    QStringList actionNames() const override { return {showMenuAction()}; }
    QString localizedActionName(const QString &name) const override
    {
        return name == showMenuAction() && isValid() ? item()->actionLabel() : QString();
    }
    QString localizedActionDescription(const QString &name) const override { return localizedActionName(name); }
    void doAction(const QString &name) override
    {
        if (name == showMenuAction() && isValid()) {
            Q_EMIT item()->showMenuRequested();
        }
    }
    QStringList keyBindingsForAction(const QString &) const override { return {}; }

private:
    QList<QAccessibleInterface *> children() const
    {
        QList<QAccessibleInterface *> out;
        if (isValid()) {
            collectAccessible(item(), out);
        }
        return out;
    }
};

} // namespace

MessageActionsContainer::MessageActionsContainer(QQuickItem *parent) : QQuickItem(parent)
{
    // Registered before anything asks, so that this interface, not the default one, is this item's.
    registerInterface();
}

void MessageActionsContainer::componentComplete()
{
    QQuickItem::componentComplete();
    registerInterface();
}

void MessageActionsContainer::registerInterface()
{
    // Remembering the meta-object makes the second call from componentComplete do nothing unless
    // QML replaced it after construction. The accessibility cache takes ownership of the new
    // adapter, so it is not deleted here.
    if (registeredFor_ != metaObject()) {
        registeredFor_ = metaObject();
        QAccessible::registerAccessibleInterface(new ContainerAccessible(this));
    }
}

void MessageActionsContainer::setActionLabel(const QString &label)
{
    // An equal value emits nothing. This matters because both properties share the changed signal,
    // and each emission makes QML read both again.
    if (actionLabel_ != label) {
        actionLabel_ = label;
        Q_EMIT changed();
    }
}

void MessageActionsContainer::setAccessibleName(const QString &name)
{
    if (accessibleName_ != name) {
        accessibleName_ = name;
        Q_EMIT changed();
    }
}

} // namespace wendloper
