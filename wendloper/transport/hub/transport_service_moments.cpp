// Contact moments on the transport: the changes the moment owners watch, and forwards to the
// moment links.

#include "transport/hub/transport_service.h"

#include "service/account/community_policy_service.h"
#include "service/contacts/blacklist_service.h"
#include "transport/features/feature_ports.h"
#include "transport/moments/moment_links.h"

namespace wendloper {

class TransportService::ServiceMomentsPort final : public MomentLinksPort {
public:
    explicit ServiceMomentsPort(const TransportStack &stack) : stack_(stack) {}

    bool disposing() const override { return stack_.disposing(); }

private:
    const TransportStack &stack_;
};

void TransportService::makeMomentLinks()
{
    momentsPort_ = std::make_unique<ServiceMomentsPort>(*stack_);
    moments_ = std::make_shared<MomentLinks>(makeContext(), *momentsPort_, *contacts_, *noise_, *waves_,
                                             features_);
}

BlacklistService &TransportService::blockList() const
{
    return *stack_->dependencies().blacklist;
}

CommunityPolicyService &TransportService::communityPolicy() const
{
    return *stack_->dependencies().communityPolicy;
}

std::function<bool()> TransportService::captureMomentContactStanding(const QString &peerId) const
{
    return moments_->captureContactStanding(peerId);
}

QCoro::Task<> TransportService::blockMomentAuthor(QString peerId)
{
    return blockList().add(std::move(peerId));
}

namespace {

struct MomentWatching {
    std::vector<QPropertyNotifier> notifiers;
    std::vector<QMetaObject::Connection> connections;
    ~MomentWatching()
    {
        for (const QMetaObject::Connection &connection : connections) {
            QObject::disconnect(connection);
        }
    }
};

} // namespace

MomentTransport::Watch TransportService::watchMomentContacts(std::function<void()> changed, bool groups)
{
    const std::shared_ptr<MomentWatching> watching =
        std::static_pointer_cast<MomentWatching>(watchShownMoments(changed));
    watching->notifiers.push_back(bindablePairingRevision().addNotifier(changed));
    if (groups) {
        watching->notifiers.push_back(bindableGroups().addNotifier(changed));
        watching->notifiers.push_back(bindableGroupsAvailable().addNotifier(changed));
    }
    return watching;
}

MomentTransport::Watch TransportService::watchShownMoments(std::function<void()> changed)
{
    auto watching = std::make_shared<MomentWatching>();
    watching->notifiers.push_back(bindableKnownIdentities().addNotifier(changed));
    CommunityPolicyService *policy = &communityPolicy();
    watching->connections.push_back(
        QObject::connect(policy, &CommunityPolicyService::hiddenContentIdsChanged, policy, changed));
    watching->connections.push_back(
        QObject::connect(policy, &CommunityPolicyService::mutedAuthorIdsChanged, policy, changed));
    BlacklistService *blacklist = &blockList();
    watching->connections.push_back(
        QObject::connect(blacklist, &BlacklistService::blacklistChanged, blacklist, changed));
    return watching;
}

AsyncDetach TransportService::attachContactMoments(std::shared_ptr<ContactMomentEndpoint> endpoint)
{
    return moments_->attach(std::move(endpoint));
}

std::shared_ptr<ContactMomentPort>
TransportService::connectedContactMomentPort(const std::shared_ptr<ContactMomentEndpoint> &endpoint,
                                             const QString &peerId) const
{
    return moments_->connectedPort(endpoint, peerId);
}

QCoro::Task<std::shared_ptr<ContactMomentPort>>
TransportService::prepareContactMomentPort(std::shared_ptr<ContactMomentEndpoint> endpoint, QString peerId,
                                           StillWanted stillWanted)
{
    return moments_->preparePort(std::move(endpoint), std::move(peerId), std::move(stillWanted));
}

std::shared_ptr<ContactMomentAuthor>
TransportService::prepareContactMomentAuthor(const std::shared_ptr<ContactMomentEndpoint> &endpoint,
                                             const QString &peerId, StillWanted stillWanted)
{
    return moments_->prepareAuthor(endpoint, peerId, std::move(stillWanted));
}

bool TransportService::ownsContactMomentPort(const std::shared_ptr<ContactMomentEndpoint> &endpoint,
                                             const std::shared_ptr<ContactMomentPort> &port) const
{
    return moments_->ownsPort(endpoint, port);
}

bool TransportService::ownsContactMomentAuthor(const std::shared_ptr<ContactMomentEndpoint> &endpoint,
                                               const std::shared_ptr<ContactMomentAuthor> &author) const
{
    return moments_->ownsAuthor(endpoint, author);
}

bool TransportService::ownsContactMomentReceipt(const std::shared_ptr<ContactMomentReceipt> &receipt) const
{
    return moments_->ownsReceipt(receipt);
}

} // namespace wendloper
