#include "view/widgets/popup_host.h"

#include "core/async.h"
#include "core/errors.h"

#include <QMetaMethod>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

namespace wendloper {
namespace {

// Completes once the popup it watches has closed (or is gone).
class PopupClosed : public QObject {
    Q_OBJECT

public:
    explicit PopupClosed(QObject &popup) : QObject(&popup)
    {
        const QMetaObject *meta = popup.metaObject();
        const QMetaMethod closed = meta->method(meta->indexOfSignal("closed()"));
        connect(&popup, closed, this, metaObject()->method(metaObject()->indexOfSlot("finish()")));
    }
    ~PopupClosed() override { finish(); }

    wendl::Future<void> future() const { return done_.future(); }

public Q_SLOTS:
    void finish()
    {
        if (!done_.isCompleted()) {
            done_.complete();
        }
    }

private:
    wendl::Completer<void> done_;
};

bool isPopupItem(const QQuickItem *item)
{
    return item->inherits("QQuickPopupItem");
}

} // namespace

QCoro::Task<QVariant> showPopup(QObject *context, QUrl url, QVariantMap properties,
                                std::function<void(QObject *popup)> prepare)
{
    QQmlEngine *engine = context ? qmlEngine(context) : nullptr;
    QQmlContext *scope = context ? qmlContext(context) : nullptr;
    auto *item = qobject_cast<QQuickItem *>(context);
    if (!engine || !scope) {
        wendl::raise<wendl::StateError>("Popup has no QML context");
    }
    QQuickItem *overlay = item && item->window() ? item->window()->contentItem() : item;
    properties.insert(QStringLiteral("parent"), QVariant::fromValue(overlay));
    QQmlComponent component(engine, url);
    // Qt 6.4 dereferences a component that failed to load when asked to create it.
    QPointer<QObject> popup = component.isReady() ? component.createWithInitialProperties(properties, scope) : nullptr;
    if (!popup) {
        wendl::raise<wendl::StateError>(QStringLiteral("Page could not be created: ") + component.errorString());
    }
    popup->setParent(overlay);
    if (prepare) {
        prepare(popup);
    }
    auto *closed = new PopupClosed(*popup);
    const wendl::Future<void> done = closed->future();
    QMetaObject::invokeMethod(popup, "open");
    co_await done;
    QVariant result;
    if (popup) {
        result = popup->property("result");
        popup->deleteLater();
    }
    co_return result;
}

bool isTopmostPopup(const QQuickItem *popupItem)
{
    const QQuickItem *overlay = popupItem ? popupItem->parentItem() : nullptr;
    if (!overlay || !popupItem->isVisible()) {
        return false;
    }
    // Popups stack by z, then in the order they were put into the overlay.
    const QQuickItem *top = nullptr;
    for (const QQuickItem *child : overlay->childItems()) {
        if (isPopupItem(child) && child->isVisible() && (!top || child->z() >= top->z())) {
            top = child;
        }
    }
    return top == popupItem;
}

} // namespace wendloper

#include "popup_host.moc"
