#include "view/widgets/popup_host.h"

#include "core/async.h"
#include "core/errors.h"
#include "core/microtask_queue.h"

#include <QMetaMethod>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <coroutine>
#include <memory>

namespace wendloper {
namespace {

// Wakes the coroutine awaiting the popup it watches once the popup has closed, as a deferred
// step; or at once when the popup is destroyed first. That happens when its window goes, mostly as
// the program ends, when no deferred step runs any more: the awaiting work has to end there, while
// the services it holds still exist, or its frame is never resumed nor freed.
class PopupClosed : public QObject {
    Q_OBJECT

public:
    struct Wait {
        std::coroutine_handle<> waiter;
        bool closed = false;
        bool resumed = false;

        void resume()
        {
            if (waiter && !resumed) {
                resumed = true;
                waiter.resume();
            }
        }
    };

    explicit PopupClosed(QObject &popup) : QObject(&popup), wait_(std::make_shared<Wait>())
    {
        const QMetaObject *meta = popup.metaObject();
        const QMetaMethod closed = meta->method(meta->indexOfSignal("closed()"));
        connect(&popup, closed, this, metaObject()->method(metaObject()->indexOfSlot("finish()")));
    }
    ~PopupClosed() override
    {
        wait_->closed = true;
        // Still waiting, or a deferred wake-up posted that may never run.
        const std::shared_ptr<Wait> wait = wait_;
        wait->resume();
    }

    struct Awaiter {
        std::shared_ptr<Wait> wait;
        bool await_ready() const noexcept { return wait->closed; }
        void await_suspend(std::coroutine_handle<> handle) { wait->waiter = handle; }
        void await_resume() const noexcept {}
    };
    Awaiter operator co_await() const { return Awaiter{wait_}; }

public Q_SLOTS:
    void finish()
    {
        if (wait_->closed) {
            return;
        }
        wait_->closed = true;
        if (wait_->waiter) {
            wendl::MicrotaskQueue::post([wait = wait_] { wait->resume(); });
        }
    }

private:
    std::shared_ptr<Wait> wait_;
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
    // A model declared in a page is no item: the page it sits in is.
    QQuickItem *item = nullptr;
    for (QObject *object = context; object && !item; object = object->parent()) {
        item = qobject_cast<QQuickItem *>(object);
    }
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
    QMetaObject::invokeMethod(popup, "open");
    co_await *closed;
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
