/*
 * Answers the notification controller's questions by looking up services in an AppServices
 * registry at call time, with a fallback answer when the service is absent. Each override goes
 * through find(), which yields a pointer or null, and the null case decides the answer. Missing
 * login, transport or database mostly means no, empty or none, whereas a missing community policy
 * means that content is shown. The object stores only a reference to the registry, so no service
 * pointer outlives the call that fetched it. The coroutine overrides can suspend, which matters
 * because the registry may change in the meantime.
 */
#include "app/notifications/notification_environment.h"

#include "controller/devices_controller.h"
#include "controller/settings_controller.h"
#include "service/account/community_policy_service.h"
#include "service/account/login_controller.h"
#include "service/contacts/blacklist_service.h"
#include "service/core/app_services.h"
#include "service/notifications/notification_action_service.h"
#include "service/storage/database_service.h"
#include "transport/hub/transport_service.h"

#include "identity/mesh_identity.h"
#include "mesh/area/public_area.h"

#include <algorithm>

namespace wendloper {
namespace {

class RegistryNotificationEnvironment final : public NotificationEnvironment {
public:
    explicit RegistryNotificationEnvironment(AppServices &services) : services_(services) {}

    // Fails closed: without a registered login, communication counts as not allowed, so callers
    // that test this show nothing.
    bool communicationAllowed() const override
    {
        const LoginController *login = find<LoginController>();
        return login && login->communicationAllowed();
    }
    QString localDeviceId() const override
    {
        const LoginController *login = find<LoginController>();
        return login ? login->deviceId() : QString();
    }
    bool hasTransport() const override { return find<TransportService>() != nullptr; }
    QString ownPublicId() const override
    {
        const TransportService *transport = find<TransportService>();
        return transport ? transport->meshIdentity().id() : QString();
    }
    wendl::Timestamp protocolNow() const override
    {
        const TransportService *transport = find<TransportService>();
        return transport ? transport->protocolNow() : wendl::Timestamp();
    }
    std::optional<QString> contactIdentityFingerprint(const QString &peerId) const override
    {
        const TransportService *transport = find<TransportService>();
        return transport ? transport->contactIdentityFingerprint(peerId) : std::nullopt;
    }
    bool hasConversationConsent(const QString &peerId) const override
    {
        const TransportService *transport = find<TransportService>();
        return transport && transport->hasConversationConsent(peerId);
    }
    QList<PrivateGroup> groups() const override
    {
        TransportService *transport = find<TransportService>();
        return transport ? transport->bindableGroups().value() : QList<PrivateGroup>();
    }
    // Without a blacklist service nobody counts as blocked, so a false here does not prove that a
    // list was consulted.
    bool blocked(const QString &peerId) const override
    {
        const BlacklistService *blocks = find<BlacklistService>();
        return blocks && blocks->isBlacklisted(peerId);
    }
    // The fallback is reversed compared with the transport queries: with no policy registered
    // there is nothing to hide, so the profile is shown. showsGroupMessage and showsAreaPost
    // follow the same rule.
    bool showsProfile(const QString &peerId) const override
    {
        const CommunityPolicyService *policy = find<CommunityPolicyService>();
        return !policy || policy->showsProfile(peerId);
    }
    bool showsGroupMessage(const wendl::Json &post) const override
    {
        const CommunityPolicyService *policy = find<CommunityPolicyService>();
        return !policy || policy->showsGroupMessage(post);
    }
    QCoro::Task<qint64> notificationCooldownMinutes() override
    {
        SettingsController *settings = find<SettingsController>();
        if (!settings) {
            co_return SettingsController::kDefaultCooldownMinutes;
        }
        const wendl::Future<void> ready = settings->ready();
        co_await ready;
        // The settings service is looked up again because it may have been unregistered while this
        // coroutine was suspended, which would leave the earlier pointer dangling. If it has gone,
        // the default cooldown is returned, as in the case where it was never there.
        settings = find<SettingsController>();
        co_return settings ? settings->notificationCooldown() : SettingsController::kDefaultCooldownMinutes;
    }
    // The id is taken by value so that the coroutine frame owns it and it can be moved into the
    // query, whatever happens to the caller's string during suspension.
    QCoro::Task<std::optional<Message>> storedMessage(QString uniqueId) override
    {
        DatabaseService *database = find<DatabaseService>();
        if (!database) {
            co_return std::nullopt;
        }
        co_return co_await database->getMessageByUniqueId(std::move(uniqueId));
    }
    std::optional<Device> knownDevice(const QString &deviceId) const override
    {
        const DevicesController *devices = find<DevicesController>();
        if (!devices) {
            return std::nullopt;
        }
        for (const Device &device : devices->devices()) {
            if (device.id == deviceId) {
                return device;
            }
        }
        return std::nullopt;
    }

    QList<wendl::AreaPost> areaPosts() const override
    {
        const TransportService *transport = find<TransportService>();
        return transport ? transport->areaPosts() : QList<wendl::AreaPost>();
    }
    bool areaPostVisible(const QString &postId) const override
    {
        const TransportService *transport = find<TransportService>();
        if (!transport) {
            return false;
        }
        // The list is kept in a local so that begin() and end() belong to the same container and
        // stay valid throughout the search.
        const QList<wendl::AreaPost> visible = transport->area().visiblePosts();
        return std::any_of(visible.begin(), visible.end(), [&](const wendl::AreaPost &p) { return p.id() == postId; });
    }
    bool showsAreaPost(const wendl::AreaPost &post) const override
    {
        const CommunityPolicyService *policy = find<CommunityPolicyService>();
        // Either reason is enough to hide a post: a post that is not hidden itself is still
        // withheld when its author is muted, and a hidden post is withheld even if its author is
        // not.
        return !policy ||
               (!policy->isHidden(post.id()) && !policy->mutedAuthorIds().contains(post.profile().id));
    }
    bool isOwnAreaPost(const wendl::AreaPost &post) const override
    {
        const TransportService *transport = find<TransportService>();
        return transport && transport->area().isOwnPost(post);
    }
    const NotificationActionService *actionService() const override { return find<NotificationActionService>(); }
    bool hasDatabase() const override { return find<DatabaseService>() != nullptr; }
    QCoro::Task<std::vector<Message>> endedIncomingSos(QString ownId) override
    {
        DatabaseService *database = find<DatabaseService>();
        if (!database) {
            co_return {};
        }
        co_return co_await database->endedIncomingSos(std::move(ownId));
    }

private:
    // Checks contains() before read(), so an unregistered service becomes a null pointer that
    // callers must test. The pointer refers to the registry's own object; use it within the
    // current step and fetch it again after a co_await.
    template<typename T>
    T *find() const
    {
        return services_.contains<T>() ? &services_.read<T>() : nullptr;
    }

    // Not owned: the registry must outlive this object, including any shared_ptr copies of it that
    // are still held.
    AppServices &services_;
};

} // namespace

std::shared_ptr<NotificationEnvironment> registryNotificationEnvironment(AppServices &services)
{
    return std::make_shared<RegistryNotificationEnvironment>(services);
}

} // namespace wendloper
