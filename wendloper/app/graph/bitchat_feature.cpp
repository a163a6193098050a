/*
 * Builds Bitchat's mode runtime and discovery runtime in that order, registers them with the
 * private page's port, and ties them to notifications. A notice raised by the discovery runtime
 * goes to the notification controller registered at that moment, together with the runtime's
 * address as its key. The notification part reports the same address as its current source and
 * reads the runtime's notices when it needs them. For a tapped notification the stored history is
 * checked first, and the page is then built from the target and the nickname found there.
 */
#include "app/graph/bitchat_feature.h"
#include "app/graph/bitchat_private_port.h"

#include "app/notifications/bitchat_notifications.h"
#include "app/notifications/notification_controller.h"
#include "app/notifications/notification_ports.h"
#include "service/account/community_policy_service.h"
#include "service/bitchat/bitchat_history_store.h"
#include "service/core/service_log.h"
#include "service/shell/app_ui.h"
#include "service/account/login_controller.h"
#include "service/attachments/media_optimization_service.h"
#include "service/bitchat/bitchat_mode_runtime.h"
#include "service/account/contact_access_service.h"
#include "service/core/app_services.h"
#include "service/storage/database_service.h"
#include "service/storage/feature_store.h"
#include "transport/bitchat/bitchat_discovery_runtime.h"
#include "transport/bitchat/bitchat_runtime_port.h"
#include "transport/hub/transport_service.h"
#include "view/pages/bitchat/bitchat_private_page.h"

namespace wendloper {

namespace {

// The lookup is repeated at each call, so callers cope with a runtime that is registered later or
// not at all.
BitchatDiscoveryRuntime *registeredRuntime(AppServices &services)
{
    return services.contains<BitchatDiscoveryRuntime>() ? &services.read<BitchatDiscoveryRuntime>() : nullptr;
}

// The peer's stored nickname when the target's incoming message is stored with its sequence.
QCoro::Task<std::optional<QString>> readNotified(AppServices *services, BitchatNotificationTarget target)
{
    if (!services->contains<BitchatModeRuntime>() || !services->contains<DatabaseService>()) {
        co_return std::nullopt;
    }
    BitchatModeRuntime &mode = services->read<BitchatModeRuntime>();
    if (!mode.canRead()) {
        co_return std::nullopt;
    }
    // The guard is taken before the first wait, so that it stands for the state in which the read
    // was asked for.
    const wendl::BitchatGuard read = mode.captureRead();
    const wendl::Future<void> ready = mode.ready();
    co_await ready;
    DatabaseService &database = services->read<DatabaseService>();
    // Taken only once the mode runtime is ready. If the generation moves from 7 to 8 during a
    // later wait, `current` turns false and no nickname is returned.
    const std::int64_t generation = database.bitchatHistoryGeneration();
    const std::function<bool()> current = [read, &database, generation] {
        return wendl::askBitchatGuard(read) && database.bitchatHistoryGeneration() == generation;
    };
    if (!current()) {
        co_return std::nullopt;
    }
    const auto history = std::make_shared<BitchatHistoryStore>(target.account, current, database, target.persona);
    std::optional<QString> nickname;
    std::exception_ptr failure;
    try {
        const wendl::Future<std::optional<BitchatHistoryRow>> part =
            history->privatePart(target.messageId, target.noise, false, current);
        const std::optional<BitchatHistoryRow> row = co_await part;
        const SqliteValue sequence = row ? row->value(QStringLiteral("sequence")) : SqliteValue();
        const auto *stored = std::get_if<std::int64_t>(&sequence);
        // The id alone is not enough: a target with sequence 41 gets no answer when the row now
        // holds 42 or no integer at all. `current` is asked again because the wait above may have
        // outlived the guard.
        if (current() && stored && *stored == target.sequence) {
            const wendl::Future<std::optional<BitchatHistoryRow>> peerRow = history->peer(target.noise, current);
            const std::optional<BitchatHistoryRow> peer = co_await peerRow;
            if (current()) {
                const SqliteValue name = peer ? peer->value(QStringLiteral("nickname")) : SqliteValue();
                const auto *text = std::get_if<QString>(&name);
                // An empty string is an answer too: the message is stored but its peer has no
                // nickname. No value means that the message could not be confirmed.
                nickname = text ? *text : QString();
            }
        }
    } catch (...) {
        // A handler cannot contain co_await, so the error is kept here, the store is closed below
        // on both paths, and only then is the error thrown again.
        failure = std::current_exception();
    }
    const wendl::Future<void> closed = history->close();
    co_await closed.settled();
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return nickname;
}

} // namespace

PageBuilder bitchatNotificationPage(const BitchatNotificationTarget &target, const QString &nickname)
{
    // The peer's Bitchat id is the first 16 characters of its Noise fingerprint.
    PageBuilder builder = bitchatPrivatePageBuilder(BitchatPrivateOpening{
        .peerId = target.noise.left(16), .nickname = nickname, .persona = target.persona, .noise = target.noise});
    // The empty builder is still returned, so the caller has to test it before opening a page.
    if (!builder) {
        qCInfo(lcService) << "Bitchat private page unavailable";
    }
    return builder;
}

// The callbacks keep bare pointers to the registry and to AppUi, so both must outlive the part;
// `env` is shared and kept by it. AppUi is read without a check and has to be registered before
// this call.
std::shared_ptr<BitchatNotificationPart> installBitchatNotifications(AppServices &services,
                                                                     NotificationController &controller,
                                                                     std::shared_ptr<NotificationEnvironment> env)
{
    AppServices *registry = &services;
    AppUi *ui = &services.read<AppUi>();
    // Without the policy service nothing counts as hidden. The `false` marks the message as
    // incoming; the id must be formed as in the private page's port, or a message hidden there
    // would still notify.
    const auto hidden = [registry](const BitchatPrivateNotice &notice) {
        return registry->contains<CommunityPolicyService>() &&
               registry->read<CommunityPolicyService>().isBitchatHidden(CommunityPolicyService::bitchatContentId(
                   notice.messageId, notice.noise, false, notice.owner, notice.persona));
    };
    const auto mode = [registry]() -> BitchatModeRuntime * {
        return registry->contains<BitchatModeRuntime>() ? &registry->read<BitchatModeRuntime>() : nullptr;
    };
    // The entries are matched by position, and some have the same shape, such as the account key
    // and the account id, so a swapped pair would still compile.
    auto part = std::make_shared<BitchatNotificationPart>(BitchatNotificationPart::Ports{
        controller,
        [registry]() -> const void * { return registeredRuntime(*registry); },
        [registry] {
            BitchatDiscoveryRuntime *runtime = registeredRuntime(*registry);
            return runtime ? runtime->privateNotices() : std::vector<BitchatNotificationPart::Notice>();
        },
        [env] { return env->communicationAllowed(); },
        [env] { return env->hasTransport() ? env->ownPublicId() : QString(); },
        hidden,
        [ui](const BitchatPrivateNotice &notice) {
            return ui->isBitchatVisible(notice.owner, QVariant(notice.persona), notice.noise);
        },
        [mode] { return mode() ? mode()->accountKey() : QString(); },
        [mode] { return mode() ? mode()->accountId() : QString(); },
        [registry](BitchatNotificationTarget target) { return readNotified(registry, std::move(target)); },
        [ui](const BitchatNotificationTarget &target) {
            return ui->isBitchatVisible(target.bitchatOwner, QVariant(target.persona), target.noise);
        },
        bitchatNotificationPage});
    // The connections below last as long as the controller, so they hold the part weakly; a strong
    // pointer would keep a replaced part alive and refreshing.
    const std::weak_ptr<BitchatNotificationPart> weak = part;
    const auto refresh = [weak] {
        if (const std::shared_ptr<BitchatNotificationPart> held = weak.lock()) {
            held->refresh();
        }
    };
    QObject::connect(ui, &AppUi::visibleBitchatViewChanged, &controller, refresh);
    // The hidden list triggers refreshes only when the policy service is registered before this
    // call, while the `hidden` callback above also finds one registered later.
    if (services.contains<CommunityPolicyService>()) {
        QObject::connect(&services.read<CommunityPolicyService>(), &CommunityPolicyService::hiddenBitchatIdsChanged,
                         &controller, refresh);
    }
    controller.setBitchatPart(part);
    return part;
}

std::shared_ptr<BitchatDiscoveryRuntime> installBitchatFeature(AppServices &services,
                                                               std::function<void(std::exception_ptr)> error)
{
    TransportService &transport = services.read<TransportService>();
    BitchatRuntimePort &port = transport.bitchatRuntimePort();
    // Every Bluetooth LE transport here runs on the universal backend.
    if (!port.ble()) {
        return nullptr;
    }
    LoginController &login = services.read<LoginController>();
    ContactAccessService &contacts = services.read<ContactAccessService>();
    DatabaseService &database = services.read<DatabaseService>();
    auto mode = std::make_shared<BitchatModeRuntime>(contacts, login, error, services, FeatureStore(database),
                                                     transport);
    // Registered before the discovery runtime, which is built on a reference to it. When the
    // binding below throws, the mode runtime stays registered, so its presence does not prove that
    // a discovery runtime exists.
    services.add(mode);

    // Null without the media service. Images and voices share this one service.
    MediaOptimizationService *images =
        services.contains<MediaOptimizationService>() ? &services.read<MediaOptimizationService>() : nullptr;
    MediaOptimizationService *voices = images;
    AppServices *registry = &services;
    // The runtime's key, set once it is built: the notices name the runtime that raised them.
    const auto key = std::make_shared<const void *>(nullptr);
    // The controller is looked up for each notice because it may be registered after this feature.
    // The key is shared through a pointer since this callback must exist before the runtime whose
    // address it carries.
    BitchatDiscoveryRuntime::NoticeCallback notice = [registry, key](BitchatPrivateNoticePtr raised) {
        if (registry->contains<NotificationController>()) {
            registry->read<NotificationController>().receiveBitchatPrivate(std::move(raised), *key);
        }
    };
    std::function<void()> noticesChanged = [registry] {
        if (registry->contains<NotificationController>()) {
            registry->read<NotificationController>().refreshBitchatNotifications();
        }
    };
    // The key is set from the same pointer type that registeredRuntime returns. With an address
    // taken from another base class, the two untyped pointers could differ for one and the same
    // runtime.
    auto runtime = std::make_shared<BitchatDiscoveryRuntime>(images, voices, *mode, error, std::move(notice),
                                                             std::move(noticesChanged), services, port, database);
    *key = static_cast<BitchatDiscoveryRuntime *>(runtime.get());
    // Bound before it is registered, so that a refused binding leaves it out of the registry.
    runtime->onInit();
    services.add(runtime);
    addBitchatPrivatePort(services, runtime);
    return runtime;
}

} // namespace wendloper
