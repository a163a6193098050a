/*
 * Recovers the stores the finding pages rest on and joins a page's C++ model to its QML item. A
 * caller gives the model its QML context, attaches it to the services, then mounts it. Mounting
 * also settles ownership: the model ends up owned by the page item or deleted.
 */
#include "view/pages/finding/finding_page_support.h"

#include "view/pages/root/pages_log.h"
#include "core/async.h"
#include "platform/finding_native_host.h"
#include "service/finding/finding_permission_repository.h"
#include "service/finding/finding_remote_permissions.h"
#include "service/finding/finding_ring_outbox.h"
#include "service/finding/finding_runtime.h"

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QUrl>
#include <QVariantMap>

namespace wendloper {

QCoro::Task<> recoverFindingStores(std::shared_ptr<FindingRuntime> runtime)
{
    platform::FindingNativeHost *native = runtime->native();
    if (native && !native->revocationJournalAvailable()) {
        co_await native->retryRevocations();
    }
    // Each store is checked only after the recovery before it has finished, and a recovery that
    // throws leaves the later stores untried.
    if (!runtime->grants()->available()) {
        co_await wendl::toTask(runtime->grants()->retry());
    }
    if (!runtime->remoteGrants()->available()) {
        co_await wendl::toTask(runtime->remoteGrants()->retry());
    }
    if (!runtime->outbox()->available()) {
        co_await wendl::toTask(runtime->outbox()->retryStorage());
    }
}

void adoptFindingContext(QObject *model, QObject *parent)
{
    if (QQmlContext *context = parent ? qmlContext(parent) : nullptr) {
        QQmlEngine::setContextForObject(model, context);
    }
}

QObject *mountFindingPage(QObject *parent, QObject *model, const QString &qml, const char *what)
{
    QQmlEngine *engine = parent ? qmlEngine(parent) : nullptr;
    QObject *page = nullptr;
    if (engine) {
        // The item is created synchronously, so a component that is still loading counts as a
        // failure just like one with errors.
        QQmlComponent component(engine, QUrl(qml));
        page = component.isReady()
                   ? component.createWithInitialProperties({{QStringLiteral("model"), QVariant::fromValue(model)}},
                                                           qmlContext(parent))
                   : nullptr;
        if (!page) {
            qCWarning(lcPages).noquote() << what << "failed to load:" << component.errorString();
        }
    }
    if (!page) {
        delete model;
        return nullptr;
    }
    // The model becomes a child of its item and the item a child of `parent`, so deleting `parent`
    // takes both.
    model->setParent(page);
    page->setParent(parent);
    return page;
}

} // namespace wendloper
