/*
 * Builds the arrival feature from services already in the registry and adds its parts in order of
 * dependency: inbox, ingress, sender, then the runtime that joins them. An access policy decides
 * which origins are permitted or revoked; it draws its facts live from the registry and from an
 * ArrivalAccount, which stands between the feature and the login. watchArrivalAccess() is the
 * counterpart that signals when such facts may have changed. Much of the care here goes into
 * lifetimes, since several objects hold only references to each other.
 */
#include "app/graph/arrival_feature.h"

#include "service/account/community_policy_service.h"
#include "service/account/contact_access_service.h"
#include "service/account/login_controller.h"
#include "service/contacts/blacklist_service.h"
#include "service/core/app_services.h"
#include "service/messaging/message_service.h"
#include "service/messaging/messaging_peers.h"
#include "service/safety/arrival_inbox_service.h"
#include "service/safety/arrival_ingress.h"
#include "service/safety/arrival_ingress_service.h"
#include "service/safety/arrival_runtime.h"
#include "service/safety/arrival_sender_service.h"
#include "service/safety/platform_arrival_alarm.h"
#include "service/storage/database_service.h"
#include "service/storage/feature_store.h"
#include "transport/hub/transport_service.h"

namespace wendloper {
namespace {

// Looks each fact up when asked and caches nothing, so an answer reflects the registry at that
// moment. The block list, community policy and transport must be registered by then; the registry
// itself is held by reference and must outlive this object.
class RegistryAccessFacts final : public ArrivalAccessFacts {
public:
    RegistryAccessFacts(AppServices &services, ArrivalAccount account)
        : services_(services), account_(std::move(account))
    {
    }

    bool inPersonOnly() const override
    {
        // The contact access service is optional here: without it, contacts count as not limited
        // to in-person ones.
        return services_.contains<ContactAccessService>() && services_.read<ContactAccessService>().selectedRestriction();
    }
    bool isAuthorizedContact(const QString &peerId) const override { return transport().isAuthorizedContact(peerId); }
    bool isBlacklisted(const QString &peerId) const override
    {
        return services_.read<BlockList>().isBlacklisted(peerId);
    }
    bool showsProfile(const QString &peerId) const override
    {
        return services_.read<CommunityPolicyService>().showsProfile(peerId);
    }
    bool isHidden(const QString &contentId) const override
    {
        return services_.read<CommunityPolicyService>().isHidden(contentId);
    }
    bool hasKnownIdentity(const QString &peerId) const override { return transport().hasKnownIdentity(peerId); }
    bool groupsAvailable() const override { return transport().groupsAvailable(); }
    QSet<QString> unreadableGroups() const override { return transport().safety().unreadableGroups(); }
    std::optional<SafetyGroup> group(const QString &groupId) const override
    {
        return transport().safety().groupById(groupId);
    }
    bool contactRestrictionSelected() const override { return transport().contactRestrictionSelected(); }
    bool groupPermitted(const QString &groupId) const override { return transport().groupPermitted(groupId); }
    QString localGroupMemberId() const override { return transport().localGroupMemberId(); }
    bool canMaintainArrivalAlarms() const override
    {
        // An account that leaves this function empty may not maintain alarms; calling an empty
        // std::function would throw.
        return account_.canMaintainArrivalAlarms && account_.canMaintainArrivalAlarms();
    }

private:
    TransportService &transport() const { return services_.read<TransportService>(); }

    AppServices &services_;
    ArrivalAccount account_;
};

// Gives a dispose callback a task to return when it has nothing to wait for.
QCoro::Task<> finished()
{
    co_return;
}

} // namespace

// The callbacks refer to the login controller itself, so it must outlive the account and every
// copy of it.
ArrivalAccount loginArrivalAccount(LoginController &login)
{
    ArrivalAccount account;
    account.authorName = [&login] { return login.username(); };
    account.communicationAllowed = [&login] { return login.communicationAllowed(); };
    account.canMaintainArrivalAlarms = [&login] { return login.canMaintainArrivalAlarms(); };
    account.watch = [&login](std::function<void()> changed) {
        std::vector<QPropertyNotifier> out;
        out.push_back(login.bindableCommunicationAllowed().addNotifier(changed));
        return out;
    };
    return account;
}

std::shared_ptr<ArrivalAccessFacts> registryArrivalAccessFacts(AppServices &services, ArrivalAccount account)
{
    return std::make_shared<RegistryAccessFacts>(services, std::move(account));
}

// The notifiers unregister when the returned vector is destroyed, so it has to be kept while
// changes matter. Services that may be absent are checked first, at the time of this call: one
// registered later is not watched until the function is called again.
std::vector<QPropertyNotifier> watchArrivalAccess(AppServices &services, const ArrivalAccount &account,
                                                  std::function<void()> changed)
{
    std::vector<QPropertyNotifier> out;
    if (account.watch) {
        out = account.watch(changed);
    }
    CommunityPolicyService &policy = services.read<CommunityPolicyService>();
    out.push_back(policy.bindableTermsAccepted().addNotifier(changed));
    out.push_back(policy.bindableMutedAuthorIds().addNotifier(changed));
    out.push_back(policy.bindableHiddenContentIds().addNotifier(changed));
    if (services.contains<BlacklistService>()) {
        out.push_back(services.read<BlacklistService>().bindableBlacklist().addNotifier(changed));
    }
    if (services.contains<ContactAccessService>()) {
        ContactAccessService &contacts = services.read<ContactAccessService>();
        out.push_back(contacts.bindableInPersonOnly().addNotifier(changed));
        out.push_back(contacts.bindableRestricted().addNotifier(changed));
    }
    TransportService &transport = services.read<TransportService>();
    // Known and authorized contacts change with the identities and the pairing revision.
    out.push_back(transport.bindableKnownIdentities().addNotifier(changed));
    out.push_back(transport.bindablePairingRevision().addNotifier(changed));
    out.push_back(transport.bindableGroups().addNotifier(changed));
    out.push_back(transport.bindableGroupsAvailable().addNotifier(changed));
    out.push_back(transport.bindableGroupsQuarantined().addNotifier(changed));
    return out;
}

QCoro::Task<ArrivalRuntime *> installArrivalFeature(AppServices &services, std::shared_ptr<PlatformArrivalAlarm> alarm,
                                                    wendl::TimeSource &time, std::optional<ArrivalAccount> given)
{
    TransportService &transport = services.read<TransportService>();
    DatabaseService &database = services.read<DatabaseService>();
    // A given account replaces the login altogether, and the login controller is then not even
    // looked up. The copy matters, because the callbacks below outlive this coroutine.
    const ArrivalAccount account = given ? *given : loginArrivalAccount(services.read<LoginController>());
    auto store = std::make_shared<FeatureStore>(database);
    std::shared_ptr<ArrivalAccessFacts> facts = registryArrivalAccessFacts(services, account);
    // The policy takes the facts by reference. The deleter holds the shared pointer to them, so
    // they are released only after the policy is gone.
    auto policy = std::shared_ptr<ArrivalAccessPolicy>(new ArrivalAccessPolicy(*facts),
                                                       [facts](ArrivalAccessPolicy *p) { delete p; });

    // The inbox disposes the alarm as it closes; the alarm lives as long as the inbox does.
    TransportService *clock = &transport;
    auto inbox = std::shared_ptr<ArrivalInboxService>(
        new ArrivalInboxService(
            *alarm, [clock] { return clock->protocolNow(); },
            [policy](const ArrivalOrigin &origin) { return policy->permits(origin); },
            [policy](const ArrivalOrigin &origin) { return policy->revoked(origin); }, store, time),
        [alarm](ArrivalInboxService *service) { delete service; });
    ArrivalInboxService &inboxRef = services.add(inbox);
    const wendl::Future<void> inboxReady = inbox->ready();
    // The ingress is created only after the inbox's ready future has settled, and the runtime
    // likewise waits for the sender's.
    co_await inboxReady.settled();

    // The admission queue the message inserts record received check-ins in, from now on.
    auto queue = std::make_shared<ArrivalIngress>(time);
    // The database takes a plain pointer, and a store that is already set is left in place.
    if (!database.arrivalIngressStore()) {
        database.setArrivalIngressStore(queue.get());
    }
    auto ingress = std::make_shared<ArrivalIngressService>(database, inboxRef, store, time);
    DatabaseService *db = &database;
    ArrivalIngressService &ingressRef =
        services.add(ingress, AppServices::Dispose<ArrivalIngressService>([db, queue](ArrivalIngressService &) {
                         // Withdraws only this call's own queue. If store A was set before and
                         // queue B was therefore never installed, the comparison fails and A
                         // stays. The captured shared pointer also keeps the queue alive until it
                         // has been withdrawn.
                         if (db->arrivalIngressStore() == queue.get()) {
                             db->setArrivalIngressStore(nullptr);
                         }
                         return finished();
                     }));

    auto sender = std::make_shared<ArrivalSenderService>(ArrivalSenderCollaborators{
        account.authorName, account.communicationAllowed, &services.read<MessageService>(), store, &database,
        &transport.safety(), &time});
    ArrivalSenderService &senderRef = services.add(sender);
    // The same object under a second type, so that users of the ArrivalSender interface find it
    // without knowing the service class.
    services.add<ArrivalSender>(sender);
    const wendl::Future<void> senderReady = sender->ready();
    co_await senderReady.settled();

    AppServices *registry = &services;
    auto runtime = std::shared_ptr<ArrivalRuntime>(
        new ArrivalRuntime(
            database, inboxRef, ingressRef, senderRef,
            [registry, account](std::function<void()> changed) {
                return watchArrivalAccess(*registry, account, std::move(changed));
            },
            time),
        [policy](ArrivalRuntime *r) { delete r; });
    ArrivalRuntime &runtimeRef = services.add(runtime);
    services.add<ArrivalHistoryParticipant>(runtime);
    // The registry shares ownership of the runtime; the caller gets a plain pointer and must not
    // delete it.
    co_return &runtimeRef;
}

} // namespace wendloper
