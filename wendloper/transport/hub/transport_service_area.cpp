// The public area port and the board handed to the screens.

#include "transport/hub/transport_service_ports.h"

#include "transport/area/area_board.h"
#include "transport/bitchat/bitchat_tunnel.h"
#include "transport/features/area_voice_endpoint.h"
#include "transport/features/feature_ports.h"
#include "transport/pairing/pairing_broker.h"
#include "transport/social/social_links.h"

#include "core/errors.h"

namespace wendloper {

namespace {

// The flag rule: at least this many sources, and at least this share of the eligible ones.
constexpr int kAreaFlagMinimum = 3;
// Both conditions have to hold. With 5 eligible sources, 2 flags are 40 percent but miss the
// minimum of three; with 20 eligible, 3 flags reach the minimum but are only 15 percent.
constexpr double kAreaFlagRatio = 0.3;

} // namespace

// Gives the area board a narrow view of the service. It keeps only a reference and looks up the
// stack, tunnel and social parts on each call, so it must not outlive the service. As a nested
// class it may also reach private members such as `_floorContactAllowed`.
class TransportService::Assembly::ServiceAreaPort final : public AreaBoardPort {
public:
    explicit ServiceAreaPort(TransportService &service) : service_(service) {}

    QString areaAuthorId(const QString &alias) const override { return service_.areaAuthorId(alias); }
    bool verifiedContact(const QString &alias) const override
    {
        // Verification is recorded under the contact's id, not the public alias, so the alias is
        // resolved first. One that resolves to no contact counts as unverified.
        const std::optional<wendl::PeerProfile> contact = service_.resolveDiscovery(alias);
        return contact && service_.hasVerifiedIdentity(contact->id);
    }
    bool meshStarted() const override { return service_.stack_->meshStarted(); }
    std::int64_t meshRevision() const override { return service_.stack_->meshRevision(); }
    QSet<QString> tunnelFlagSources() const override { return service_.tunnel_->flagSources(); }
    QCoro::Task<> resetPairing(QString peerId) override { return service_.resetPairing(std::move(peerId)); }
    wendl::PeerProfile publicProfile() const override { return service_.social_->publicProfile(); }
    bool floorContactAllowed(const QString &peerId) const override { return service_._floorContactAllowed(peerId); }
    bool groupsAvailable() const override { return service_.stack_->groupsAvailable(); }
    std::shared_ptr<TransportGroupEngine> groupEngine() const override
    {
        // The handle is tested before it is read, so callers must expect null while no group
        // engine is set. Otherwise they get shared ownership, which keeps the engine alive while
        // they hold it.
        return service_.stack_->groupEngine().isSet() ? service_.stack_->groupEngine().shared() : nullptr;
    }

private:
    TransportService &service_;
};

void TransportService::Assembly::makeAreaBoard(TransportService &service)
{
    // The port comes first because the next statement dereferences it for the board. The service
    // owns both.
    service.areaPort_ = std::make_unique<ServiceAreaPort>(service);
    service.area_ = std::make_shared<AreaBoard>(makeContext(service), *service.areaPort_, *service.contacts_,
                                                *service.pairing_, *service.routes_, *service.groups_,
                                                service.features_, kAreaFlagMinimum, kAreaFlagRatio);
}

TalkieFloorPort TransportService::privateTalkieFloor(const QString &peerId)
{
    return area_->privateFloor(peerId);
}

QString TransportService::areaAuthorId(const QString &alias) const
{
    const std::optional<wendl::PeerProfile> contact = resolveDiscovery(alias);
    // An unresolved alias comes back unchanged, so the result alone does not tell a contact from a
    // stranger; verifiedContact is the call for that kind of question.
    return contact ? contact->id : alias;
}

AreaBoardTransport &TransportService::area() const
{
    return *area_;
}

QString TransportService::publicSosAlias() const
{
    // Reads the router's own identity, so the router must already be built.
    return _meshRouter().identity().id();
}

QCoro::Task<wendl::AreaPost> TransportService::publishAreaUpdate(QString postId, QString text,
                                                                 wendl::AuthorUpdateStatus status,
                                                                 std::optional<QString> id)
{
    return area_->publishUpdate(std::move(postId), std::move(text), status, std::move(id));
}

// The caller supplies the creation time, alias and id, and they are passed on as given; nothing is
// stamped or generated at this level.
QCoro::Task<wendl::AreaPost> TransportService::publishSos(QString text, QString sosAlias, wendl::Timestamp createdAt,
                                                          QString sosId, QString authorName,
                                                          std::optional<wendl::SharedLocation> location)
{
    return area_->publishSos(std::move(text), std::move(sosAlias), createdAt, std::move(sosId), std::move(authorName),
                             std::move(location));
}

QCoro::Task<> TransportService::clearAreaHistory()
{
    return area_->clearHistory();
}

} // namespace wendloper
