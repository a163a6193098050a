/*
 * Opens the finding pages and keeps their entries on other screens up to date. An opening runs as
 * a coroutine: it notes the opener and its page stack, waits for the runtime to become ready,
 * checks that the opener still stands where it did, runs the entry's test and then hands a page
 * maker to the UI. The entry element works separately, evaluating the same test in a property
 * binding and again on runtime signals. The route functions at the end register both halves for
 * the chat and emergency screens.
 */
#include "app/graph/finding_entries.h"

#include "app/graph/finding_availability.h"
#include "app/notifications/notification_controller.h"
#include "controller/app_service_context.h"
#include "controller/locale_resolution.h"
#include "l10n/generated/app_localizations.h"
#include "platform/finding_native_host.h"
#include "service/core/app_services.h"
#include "service/finding/finding_permission_repository.h"
#include "service/finding/finding_runtime.h"
#include "service/safety/location_source.h"
#include "service/shell/app_ui.h"
#include "view/pages/finding/finding_access_page.h"
#include "view/pages/finding/finding_lost_page.h"
#include "view/pages/finding/finding_ports.h"
#include "view/pages/finding/finding_search_page.h"

#include <QQuickItem>

namespace wendloper {

namespace {

using EntryTest = std::function<bool(AppServices &services)>;

// Prefers the visual parent of a Quick item, since a page inside a stack is found through the item
// tree and its QObject parent may lead elsewhere. Plain objects and items without a visual parent
// fall back to the QObject parent.
QObject *parentOf(const QObject *object)
{
    if (const auto *item = qobject_cast<const QQuickItem *>(object)) {
        if (item->parentItem()) {
            return item->parentItem();
        }
    }
    return object->parent();
}

// The nearest page stack that holds `object`, if any.
QObject *enclosingStack(const QObject *object)
{
    // The walk starts at the parent, so an object that is itself a stack is not reported as its
    // own enclosing stack.
    for (QObject *at = parentOf(object); at; at = parentOf(at)) {
        if (at->inherits("QQuickStackView")) {
            return at;
        }
    }
    return nullptr;
}

// Whether the stack's current page is `object` or encloses it.
bool onTop(const QObject *stack, const QObject *object)
{
    const QObject *current = stack->property("currentItem").value<QObject *>();
    if (!current) {
        return false;
    }
    // Climbs from the object towards the stack. With page B pushed over page A, a button on A
    // passes A and reaches the stack without meeting B, so the answer is false; a button on B
    // meets B and gives true.
    for (const QObject *at = object; at && at != stack; at = parentOf(at)) {
        if (at == current) {
            return true;
        }
    }
    return false;
}

void showStorageMessage(AppServices &services)
{
    // Without a UI there is nowhere to show the message, so the failure passes silently.
    if (!services.contains<AppUi>()) {
        return;
    }
    AppUi &ui = services.read<AppUi>();
    ui.show(SnackBar{.text = systemLocalizations(ui.locale())->storageUnavailableBody()});
}

FindingNotificationPreparation preparationOf(AppServices &services)
{
    // The returned function shares ownership of the controller, which therefore stays alive as
    // long as a page keeps the function.
    const std::shared_ptr<NotificationController> controller = services.readShared<NotificationController>();
    return [controller](std::function<bool()> live) {
        return wendl::share(controller->prepareFindingNotifications(std::move(live)));
    };
}

// Takes its arguments by value so that they live in the coroutine frame across the waits. The
// opener is held by QPointer because it may be destroyed while the runtime is still starting.
QCoro::Task<> openFinding(QPointer<QObject> context, EntryTest test, FindingPageMaker page, FindingPageParts parts)
{
    AppServices *services = nullptr;
    try {
        services = &AppServiceContext::services(context.data());
    } catch (...) {
        co_return;
    }
    if (!services->contains<FindingRuntime>()) {
        co_return;
    }
    const std::shared_ptr<FindingRuntime> runtime = services->readShared<FindingRuntime>();
    const QPointer<QObject> stack = enclosingStack(context.data());
    // Remembered separately because the QPointer is null both when there never was a stack and
    // when the stack has since been destroyed. The first case may go on, the second must not.
    const bool routed = stack != nullptr;
    // Answers whether the request still stands: same opener, same registry, same open runtime with
    // a current profile, and the opener on the top page if it was in a stack. The registry address
    // is compared before it is used, so a stale pointer is not followed when the opener has gone
    // or moved to other services.
    const auto live = [context, services, runtime, stack, routed] {
        try {
            if (!context || &AppServiceContext::services(context.data()) != services
                || !services->contains<FindingRuntime>() || services->readShared<FindingRuntime>() != runtime
                || runtime->closed() || !runtime->profileCurrent()) {
                return false;
            }
            return !routed || (stack && onTop(stack.data(), context.data()));
        } catch (...) {
            return false;
        }
    };
    try {
        co_await wendl::toTask(runtime->ready());
        // Anything may have changed during the wait, so this comes before the test and before a
        // message is shown. A user who has left the page gets neither.
        if (!live()) {
            co_return;
        }
        // Run after the runtime is ready, because a test made earlier could fail merely because
        // startup had not finished.
        if (!test(*services)) {
            showStorageMessage(*services);
            co_return;
        }
        parts.services = services;
        parts.prepareNotifications = preparationOf(*services);
        // The closure owns its copy of the parts and is mutable so that it can fill in the parent,
        // which is known only when the UI builds the page.
        const wendl::Future<QVariant> closed =
            services->read<AppUi>().open([page, parts](QObject *parent) mutable -> QObject * {
                parts.parent = parent;
                return page(parts);
            });
        // Waiting here makes the caller's future complete when the page closes, not when it opens.
        co_await wendl::toTask(closed);
    } catch (...) {
        // Covers a failed start as well as a failure while opening or waiting for the page. The
        // registry is touched only after the check confirms it is still the opener's.
        if (live()) {
            showStorageMessage(*services);
        }
    }
}

wendl::Future<void> openEntry(QObject *context, EntryTest test, FindingPageMaker page, FindingPageParts parts = {})
{
    return wendl::share(openFinding(context, std::move(test), std::move(page), std::move(parts)));
}

} // namespace

wendl::Future<void> showFindingSearch(QObject *context, QString name, QString peer, FindingPageMaker page)
{
    FindingPageParts parts;
    parts.peer = peer;
    parts.name = std::move(name);
    // The peer is copied into the test as well as into the parts, since the test runs later than
    // this call.
    return openEntry(
        context, [peer](AppServices &services) { return findingSearchEntryAvailable(services, peer); },
        std::move(page), std::move(parts));
}

wendl::Future<void> showFindingLost(QObject *context, FindingPageMaker page, FindingPageMaker accessPage)
{
    FindingPageParts parts;
    parts.positions = std::make_shared<DeviceLocationSource>();
    // The lost page becomes the opener of the access page, so the checks on top page and lifetime
    // are then made against the lost page and not against the screen that opened it.
    parts.openAccess = [accessPage](QObject *lostPage) { return showFindingAccess(lostPage, accessPage); };
    return openEntry(context, findingLostEntryAvailable, std::move(page), std::move(parts));
}

wendl::Future<void> showFindingAccess(QObject *context, FindingPageMaker page)
{
    return openEntry(context, findingAccessEntryAvailable, std::move(page));
}

// The notifier is attached before the first rebuild, so a change made by that rebuild is already
// signalled. A context whose services cannot be reached leaves the runtime empty, and the entry
// then follows bindable values alone.
FindingFeatureBuilder::FindingFeatureBuilder(QObject *context, Builder builder, QObject *parent)
    : QObject(parent), context_(context), builder_(std::move(builder))
{
    notifier_ = shown_.addNotifier([this] { Q_EMIT shownChanged(); });
    rebuild();
    std::shared_ptr<FindingRuntime> runtime;
    try {
        AppServices &services = AppServiceContext::services(context);
        if (services.contains<FindingRuntime>()) {
            runtime = services.readShared<FindingRuntime>();
        }
    } catch (...) {
    }
    if (runtime) {
        follow(runtime);
    }
}

// The settle callback of follow shares this flag and tests it before touching the object, so a
// runtime that becomes ready later finds false and returns.
FindingFeatureBuilder::~FindingFeatureBuilder()
{
    *alive_ = false;
}

void FindingFeatureBuilder::rebuild()
{
    // A fresh binding runs the builder now and again whenever a bindable value it read changes.
    shown_.setBinding([this] {
        try {
            // A destroyed context hides the entry without calling the builder.
            return context_ && builder_(context_.data());
        } catch (...) {
            return false;
        }
    });
}

// Waits for the runtime through a weak pointer, so that an entry on screen does not keep a
// closed-down runtime alive. If startup fails, no signals are connected and the binding from the
// constructor stays in force.
void FindingFeatureBuilder::follow(const std::shared_ptr<FindingRuntime> &runtime)
{
    const wendl::Future<void> ready = runtime->ready();
    const std::weak_ptr<FindingRuntime> weak = runtime;
    ready.whenSettled([this, alive = alive_, weak](const wendl::Future<void> &settled) {
        const std::shared_ptr<FindingRuntime> runtime = weak.lock();
        if (!*alive || !runtime || settled.hasError()) {
            return;
        }
        // Revocations and grant changes arrive as signals, which a property binding cannot track,
        // so they trigger a rebuild by hand. Either source may be null and is then skipped.
        if (platform::FindingNativeHost *native = runtime->native()) {
            connect(native, &platform::FindingNativeHost::revocationChanges, this, &FindingFeatureBuilder::rebuild);
        }
        if (const std::shared_ptr<FindingPermissionRepository> &grants = runtime->grants()) {
            connect(grants.get(), &FindingPermissionRepository::changed, this, &FindingFeatureBuilder::rebuild);
        }
        // The constructor's evaluation may have run before the runtime was ready, so the answer is
        // worked out again now.
        rebuild();
    });
}

void addFindingSearchRoutes(AppServices &services)
{
    auto routes = std::make_shared<FindingSearchRoutes>();
    routes->entry = [registry = &services](QObject *context, QString peer) -> QObject * {
        // Created without a QObject parent, so whoever receives the element decides how long it
        // lives.
        return new FindingFeatureBuilder(context, [registry, peer](QObject *) {
            return findingSearchEntryAvailable(*registry, peer);
        });
    };
    routes->open = [](QObject *context, QString name, QString peer) {
        const wendl::Future<void> shown =
            showFindingSearch(context, std::move(name), std::move(peer), [](const FindingPageParts &parts) {
                return parts.services ? createFindingSearchPage(*parts.services, parts.peer, parts.name,
                                                                parts.prepareNotifications, parts.parent)
                                      : nullptr;
            });
        Q_UNUSED(shown);
    };
    services.add(routes);
}

void addFindingLostRoutes(AppServices &services)
{
    auto routes = std::make_shared<FindingLostRoutes>();
    routes->entry = [registry = &services](QObject *context) -> QObject * {
        return new FindingFeatureBuilder(context, [registry](QObject *) { return findingLostEntryAvailable(*registry); });
    };
    routes->open = [](QObject *context) {
        // Made here because the lost page leads on to the access page: this maker travels through
        // showFindingLost into the opener stored in the page parts.
        const FindingPageMaker access = [](const FindingPageParts &parts) {
            return parts.services ? createFindingAccessPage(*parts.services, parts.prepareNotifications, parts.parent)
                                  : nullptr;
        };
        const wendl::Future<void> shown = showFindingLost(
            context,
            [](const FindingPageParts &parts) -> QObject * {
                if (!parts.services) {
                    return nullptr;
                }
                // Copied out because the parts are only borrowed for this call, while the page
                // invokes the opener later.
                const auto openAccess = parts.openAccess;
                return createFindingLostPage(*parts.services, parts.positions, parts.prepareNotifications,
                                             [openAccess](QObject *lostPage) {
                                                 const wendl::Future<void> opened = openAccess(lostPage);
                                                 Q_UNUSED(opened);
                                             },
                                             parts.parent);
            },
            access);
        Q_UNUSED(shown);
    };
    services.add(routes);
}

} // namespace wendloper
