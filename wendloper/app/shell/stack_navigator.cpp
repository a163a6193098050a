/*
 * Pushes pages onto a QML stack and gives the caller a future that completes when its page leaves.
 * Each push records the page with the depth beneath it; whenever the stack's depth changes,
 * stackChanged() compares the records with the current depth and settles those whose page has
 * gone. A settled page's "result" property becomes the future's value. Plain notice objects are
 * first wrapped in a page, then follow the same path.
 */
#include "app/shell/stack_navigator.h"

#include "app/shell/app_log.h"

#include "controller/locale_controller.h"
#include "controller/theme_controller.h"
#include "view/widgets/common/idle_release.h"

#include <QMetaMethod>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>

namespace wendloper {

StackNavigator::StackNavigator(QQuickItem &application, QQuickItem &stack)
    : application_(&application), stack_(&stack)
{
    // The stack's depth signal is declared in QML's StackView, so it is connected by its meta
    // method.
    const QMetaObject *meta = stack.metaObject();
    const QMetaMethod changed = meta->property(meta->indexOfProperty("depth")).notifySignal();
    const QMetaMethod slot = metaObject()->method(metaObject()->indexOfSlot("stackChanged()"));
    if (changed.isValid()) {
        connect(&stack, changed, this, slot);
    }
}

StackNavigator::~StackNavigator()
{
    // Callers still waiting get an empty value instead of a future that never completes.
    for (Pushed &pushed : pushed_) {
        pushed.result.complete(QVariant());
    }
}

QObject *StackNavigator::rootContext() const
{
    return application_.data();
}

AppTheme StackNavigator::theme() const
{
    QQmlEngine *engine = application_ ? qmlEngine(application_.data()) : nullptr;
    return engine ? ThemeController::of(*engine)->serviceTheme() : AppTheme{};
}

std::optional<QLocale> StackNavigator::locale() const
{
    LocaleController *controller = LocaleController::of(application_.data());
    return controller ? std::optional(controller->qlocale()) : std::nullopt;
}

int StackNavigator::depth() const
{
    return stack_ ? stack_->property("depth").toInt() : 0;
}

// On null the notice still belongs to the caller, and push() deletes it; on success the page owns
// it.
QObject *StackNavigator::noticePage(QObject *notice) const
{
    QQmlEngine *engine = qmlEngine(stack_.data());
    if (!engine) {
        return nullptr;
    }
    QQmlComponent component(engine, QUrl(QStringLiteral("qrc:/Wendloper/qml/app/NoticePage.qml")));
    const QVariantMap properties{{QStringLiteral("noticeName"), notice->objectName()},
                                 {QStringLiteral("title"), notice->property("title")},
                                 {QStringLiteral("text"), notice->property("text")},
                                 {QStringLiteral("buttons"), notice->property("buttons")},
                                 {QStringLiteral("dismissible"), notice->property("dismissible").toBool()}};
    QObject *page = component.isReady() ? component.createWithInitialProperties(properties, qmlContext(stack_.data()))
                                        : nullptr;
    if (!page) {
        qCWarning(lcApp).noquote() << "The notice page failed to load:" << component.errorString();
        return nullptr;
    }
    // Parented to the stack, the page is destroyed with it at the latest.
    page->setParent(stack_.data());
    // The notice lives as long as its page.
    notice->setParent(page);
    return page;
}

wendl::Future<QVariant> StackNavigator::push(PageBuilder builder)
{
    QObject *page = stack_ ? builder(stack_.data()) : nullptr;
    // A service's notice is a plain object with a title, a text and buttons: shown as a page.
    if (page && !qobject_cast<QQuickItem *>(page)) {
        QObject *notice = page;
        page = noticePage(notice);
        if (!page) {
            delete notice;
        }
    }
    if (!page) {
        return wendl::Future<QVariant>::ready(QVariant());
    }
    // The depth is read before the push. Pushed at depth 1, a page makes it 2; once the depth is
    // back to 1, the page is closed.
    Pushed pushed{page, depth(), {}};
    wendl::Future<QVariant> result = pushed.result.future();
    // Recorded before pushPage runs, since the depth signal may call stackChanged() during that
    // call.
    pushed_.push_back(std::move(pushed));
    QVariant ignored;
    QMetaObject::invokeMethod(stack_.data(), "pushPage", Q_RETURN_ARG(QVariant, ignored),
                              Q_ARG(QVariant, QVariant::fromValue(page)));
    // Covers a push that did not raise the depth: the record is settled at once rather than left
    // waiting.
    stackChanged();
    return result;
}

void StackNavigator::settle(Pushed &pushed)
{
    // The result is read before the page is let go. Deletion waits for the event loop, as the
    // page's own code may still be running.
    const QVariant value = pushed.page ? pushed.page->property("result") : QVariant();
    if (pushed.page) {
        pushed.page->deleteLater();
    }
    pushed.result.complete(value);
}

void StackNavigator::stackChanged()
{
    const int current = depth();
    bool closed = false;
    for (auto it = pushed_.begin(); it != pushed_.end();) {
        // One change can close several pages: with records at 1 and 2, a return to depth 1 settles
        // both, in push order. A page destroyed by other means is settled too, whatever the depth.
        if (current <= it->below || !it->page) {
            settle(*it);
            it = pushed_.erase(it);
            closed = true;
        } else {
            ++it;
        }
    }
    // Scheduled once per pass, however many pages closed, and not after a plain push.
    if (closed) {
        IdleRelease::schedule(stack_.data());
    }
}

} // namespace wendloper
