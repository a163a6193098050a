/*
 * Puts one adapter over the transport service and registers it under each interface that the pages
 * ask for. A page reads its own port from the registry, and its calls go on to the transport or to
 * one of its parts, such as area(), groupLinks(), hosting() or social(). The adapter keeps no
 * state besides its shared hold on the transport, so all ports show the same data at any moment.
 * The invitation port is separate and holds the transport only weakly.
 */
#include "app/graph/transport_view_ports.h"

#include "app/graph/app_invitation_service_port.h"

#include "service/core/app_services.h"
#include "transport/hub/transport_service.h"
#include "transport/social/social_links.h"
#include "view/pages/area/area_ports.h"
#include "view/pages/bitchat/bitchat_ports.h"
#include "view/pages/contacts/contacts_ports.h"
#include "view/pages/diagnostics/diagnostics_ports.h"
#include "view/pages/finding/finding_ports.h"
#include "view/pages/groups/groups_ports.h"
#include "view/pages/home/home_ports.h"
#include "view/pages/moments/moments_ports.h"
#include "view/pages/pairing/pairing_ports.h"
#include "view/pages/profile/profile_ports.h"
#include "view/pages/safety/safety_ports.h"
#include "view/pages/talkie/talkie_ports.h"
#include "view/widgets/common/sos_ports.h"

#include "core/errors.h"

namespace wendloper {

namespace {

// One forwarding member per call; members the ports share answer them all.
class TransportViewPorts final : public AreaTransport,
                                 public BitchatPagesTransport,
                                 public ContactsTransport,
                                 public DiagnosticsTransport,
                                 public GroupsTransport,
                                 public HomeModeration,
                                 public MomentsTransport,
                                 public PairingTransport,
                                 public ProfileTransport,
                                 public SafetyPagesTransport,
                                 public SosTransport,
                                 public TalkieTransport,
                                 public FindingPagesTransport {
public:
    // Needs a transport that is not null, since no member checks for it. Sharing ownership means
    // that whoever still holds one of the ports also keeps the transport alive.
    explicit TransportViewPorts(std::shared_ptr<TransportService> transport) : transport_(std::move(transport)) {}

    // Shared.
    QBindable<std::int64_t> bindablePairingRevision() override { return transport_->bindablePairingRevision(); }
    // The bindable refers to the transport's own property, not to a copy kept here, so a page that
    // binds to it follows changes directly. The same goes for the other bindable members.
    QBindable<QMap<QString, QString>> bindableKnownIdentities() override
    {
        return transport_->bindableKnownIdentities();
    }
    QBindable<int> bindableConnectedLanSessions() override { return transport_->bindableConnectedLanSessions(); }
    bool restrictedContacts() const override { return transport_->restrictedContacts(); }
    // Not a coroutine itself: it returns the transport's task as it is, so a failure reaches
    // whoever awaits it with no step between. The argument is taken by value and moved on, so the
    // page need not keep its string alive while the task runs.
    QCoro::Task<> resetPairing(QString peerId) override { return transport_->resetPairing(std::move(peerId)); }
    QCoro::Task<> startBluetooth() override { return transport_->startBluetooth(); }

    // Public area.
    wendl::Timestamp areaNow() const override { return transport_->areaNow(); }
    // Asks the transport itself, while bindableAreaPosts() and visibleAreaPosts() further down ask
    // its area part. Do not swap one for another without checking what each list holds.
    QList<wendl::AreaPost> areaPosts() const override { return transport_->areaPosts(); }
    bool isAreaFlagged(const wendl::AreaPost &post) const override { return transport_->area().isFlagged(post); }
    QMap<QString, int> areaRelayCounts() const override { return transport_->areaRelayCounts(); }
    int estimatedAreaAudience(wendl::AreaReach reach) const override
    {
        return transport_->area().estimatedAudience(reach);
    }
    // Looks the author up by alias; the overload further down takes a whole profile. Both lead to
    // the transport's overload of the same name, chosen by the argument's type.
    QString areaAuthorId(const QString &alias) const override { return transport_->areaAuthorId(alias); }
    bool canReplyToAreaPost(const wendl::AreaPost &post) const override
    {
        return transport_->area().canReplyTo(post);
    }
    bool areaReplyPending(const wendl::AreaPost &post) const override { return transport_->area().replyPending(post); }
    std::optional<PeerConnectionRequest> areaReplyRequest(const wendl::AreaPost &post) const override
    {
        return transport_->area().replyRequest(post);
    }
    // An empty optional is passed through unchanged, as in areaReplyRequest(), so the page has to
    // handle a post without a conversation.
    std::optional<QString> areaConversationId(const wendl::AreaPost &post) const override
    {
        return transport_->area().conversationId(post);
    }
    QCoro::Task<bool> requestAreaReply(wendl::AreaPost post) override
    {
        return transport_->area().requestReply(std::move(post));
    }
    QCoro::Task<> blockAreaAuthor(QString alias) override { return transport_->area().blockAuthor(std::move(alias)); }
    bool mayUseAreaVoice(const wendl::AreaPost &post) const override { return transport_->area().mayUseVoice(post); }
    QCoro::Task<wendl::AreaPost> publishArea(QString text, std::optional<int> express, wendl::AreaReach reach,
                                             AreaPublishOptions options) override
    {
        return transport_->area().publish(std::move(text), express, reach, std::move(options));
    }
    // Updates go to the transport itself, whereas publishArea() goes to the area part. An empty
    // `id` is handed on as empty; no id is made up here.
    QCoro::Task<wendl::AreaPost> publishAreaUpdate(QString postId, QString text, wendl::AuthorUpdateStatus status,
                                                   std::optional<QString> id) override
    {
        return transport_->publishAreaUpdate(std::move(postId), std::move(text), status, std::move(id));
    }

    // Contacts.
    QBindable<QMap<QString, QString>> bindableVerifiedIdentities() override
    {
        return transport_->bindableVerifiedIdentities();
    }
    QBindable<QMap<QString, bool>> bindableRecognition() override { return transport_->bindableRecognition(); }
    QList<wendl::PeerProfile> knownContacts() const override { return transport_->knownContacts(); }
    bool hasKnownIdentity(const QString &peerId) const override { return transport_->hasKnownIdentity(peerId); }
    bool hasVerifiedIdentity(const QString &peerId) const override { return transport_->hasVerifiedIdentity(peerId); }
    bool hasConversationConsent(const QString &peerId) const override
    {
        return transport_->hasConversationConsent(peerId);
    }
    bool isAuthorizedContact(const QString &peerId) const override { return transport_->isAuthorizedContact(peerId); }
    bool recognitionEnabled(const QString &peerId) const override { return transport_->recognitionEnabled(peerId); }
    QCoro::Task<> setRecognition(QString peerId, bool enabled) override
    {
        return transport_->setRecognition(std::move(peerId), enabled);
    }
    QCoro::Task<> clearVerification(QString peerId) override
    {
        return transport_->clearVerification(std::move(peerId));
    }

    // Diagnostics.
    QBindable<int> bindableBleLinkCount() override { return transport_->bindableBleLinkCount(); }
    wendl::MeshRouterDiagnostics diagnostics() const override { return transport_->diagnostics(); }
    wendl::MeshRelayStatistics relayStatistics() const override { return transport_->relayStatistics(); }
    // The permission comes as a callable and not as a plain bool, so the session can ask again
    // later instead of relying on one early answer. What the callable captures must stay valid for
    // as long as the session may hold it.
    std::shared_ptr<wendl::MeshSelfTestSession> openSelfTest(std::function<bool()> permitted) override
    {
        return transport_->openSelfTest(std::move(permitted));
    }
    QCoro::Task<BluetoothSelfTestCheck> selfTestBluetoothCheck() override
    {
        return transport_->selfTestBluetoothCheck();
    }
    bool selfTestLanVisible() const override { return transport_->selfTestLanVisible(); }

    // Groups.
    QBindable<QList<PrivateGroup>> bindableGroups() override { return transport_->bindableGroups(); }
    QBindable<bool> bindableGroupsAvailable() override { return transport_->bindableGroupsAvailable(); }
    QBindable<bool> bindableGroupsQuarantined() override { return transport_->bindableGroupsQuarantined(); }
    // Capabilities come from the group links, while the group list and its availability flags come
    // from the transport itself. A change to one source does not by itself notify a binding on the
    // other.
    QBindable<QMap<QString, bool>> bindableGroupCapabilities() override
    {
        return transport_->groupLinks().bindableCapabilities();
    }
    bool groupsAvailable() const override { return transport_->groupsAvailable(); }
    bool groupPermitted(const QString &groupId) const override { return transport_->groupPermitted(groupId); }
    QString localGroupMemberId() const override { return transport_->localGroupMemberId(); }
    wendl::Timestamp protocolNow() const override { return transport_->protocolNow(); }
    QList<wendl::PeerProfile> groupContacts() const override { return transport_->groupLinks().groupContacts(); }
    QCoro::Task<PrivateGroup> createGroup(QString name, QList<wendl::PeerProfile> members) override
    {
        return transport_->groupLinks().createGroup(std::move(name), std::move(members));
    }
    // One call covers both answers to an invitation: `accept` true joins and false declines, and
    // the flag is handed on untouched.
    QCoro::Task<> decideGroup(QString groupId, bool accept) override
    {
        return transport_->groupLinks().decideGroup(std::move(groupId), accept);
    }
    QCoro::Task<> readGroup(QString groupId) override { return transport_->groupLinks().readGroup(std::move(groupId)); }
    QCoro::Task<QString> postGroup(QString groupId, QString text, GroupPostOptions options) override
    {
        return transport_->groupLinks().postGroup(std::move(groupId), std::move(text), std::move(options));
    }
    QCoro::Task<> leaveGroup(QString groupId) override { return transport_->groupLinks().leaveGroup(std::move(groupId)); }
    QCoro::Task<> recoverGroups() override { return transport_->groupLinks().recoverGroups(); }

    // Pairing.
    QBindable<BleStatus> bindableBleStatus() override { return transport_->bindableBleStatus(); }
    QBindable<bool> bindableHosting() override { return transport_->bindableHosting(); }
    QBindable<bool> bindableWebClientAvailable() override { return transport_->bindableWebClientAvailable(); }
    QBindable<bool> bindableConnectionBusy() override { return transport_->bindableConnectionBusy(); }
    QBindable<QStringList> bindableLocalAddresses() override { return transport_->bindableLocalAddresses(); }
    QBindable<bool> bindableHostingUnavailable() override { return transport_->bindableHostingUnavailable(); }
    QBindable<bool> bindableIdentityPersisted() override { return transport_->bindableIdentityPersisted(); }
    QBindable<bool> bindableLocalDiscoveryOff() override { return transport_->bindableLocalDiscoveryOff(); }
    QCoro::Task<> startHosting() override { return transport_->startHosting(); }
    // Takes a network address and has nothing to do with QObject::connect. The text goes on
    // exactly as the page gave it, without trimming or parsing, and the task's bool is the
    // transport's own answer.
    QCoro::Task<bool> connect(QString address) override { return transport_->connect(std::move(address)); }
    QBindable<QList<PeerConnectionRequest>> bindableConnectionRequests() override
    {
        return transport_->bindableConnectionRequests();
    }
    QBindable<QStringList> bindableVerificationRequests() override
    {
        return transport_->bindableVerificationRequests();
    }
    bool isSecureReady(const QString &peerId) const override { return transport_->isSecureReady(peerId); }
    bool pairingInProgress() const override { return transport_->pairingInProgress(); }
    QCoro::Task<> requestVerification(QString peerId) override
    {
        return transport_->requestVerification(std::move(peerId));
    }
    // In-person state belongs to the hosting part, so the peers, the active flag and the begin and
    // end calls all go there. inPersonAdditionActive() and requestInPersonPeer() ask the transport
    // instead.
    QBindable<QList<wendl::PeerProfile>> bindableInPersonPeers() override
    {
        return transport_->hosting().bindableInPersonPeers();
    }
    QBindable<bool> bindableInPersonActive() override { return transport_->hosting().bindableInPersonActive(); }
    QList<wendl::PeerProfile> inPersonPeers() const override { return transport_->hosting().inPersonPeers(); }
    bool inPersonAdditionActive() const override { return transport_->inPersonAdditionActive(); }
    // An alias that resolves to nobody comes back as an empty optional, so the page must test the
    // result before using the profile.
    std::optional<wendl::PeerProfile> resolveDiscovery(const QString &aliasId) const override
    {
        return transport_->resolveDiscovery(aliasId);
    }
    QCoro::Task<bool> requestInPersonPeer(QString alias) override
    {
        return transport_->requestInPersonPeer(std::move(alias));
    }
    // The generation is optional, and an empty one is passed on as empty; which addition ends is
    // decided by the hosting part and not here.
    void endInPersonAddition(std::optional<std::int64_t> generation) override
    {
        transport_->hosting().endInPersonAddition(generation);
    }
    QCoro::Task<> start() override { return transport_->start(); }
    // Pages cannot supply the argument that the hosting part takes here; through this port it is
    // always null. The returned number has the same type as the generation that
    // endInPersonAddition() accepts.
    std::int64_t beginInPersonAddition() override { return transport_->hosting()._beginInPersonAddition(nullptr); }

    // Moderation.
    CommunityPolicyService &communityPolicy() const override { return transport_->communityPolicy(); }
    // A const member can return a mutable reference because the constness of the port covers only
    // the shared pointer, not the transport behind it. The reference carries no ownership, so it
    // must not be kept longer than the port or another owner of the transport.
    BlacklistService &blockList() const override { return transport_->blockList(); }

    // Profiles.
    bool canRequestPeer(const QString &peerId) const override { return transport_->canRequestPeer(peerId); }
    bool wavePending(const QString &peerId) const override { return transport_->wavePending(peerId); }
    // The private link is prepared by a task and found by peer id, while the public links below
    // are returned at once and found by alias. The endpoint is shared and the `stillWanted` check
    // is moved along, so both can stay alive while the preparation waits.
    QCoro::Task<std::shared_ptr<SocialProfileLink>>
    preparePrivateSocialProfileLink(std::shared_ptr<SocialProfileEndpoint> endpoint, QString peerId,
                                    StillWanted stillWanted) override
    {
        return transport_->social().preparePrivateLink(std::move(endpoint), std::move(peerId), std::move(stillWanted));
    }
    std::shared_ptr<SocialProfileLink> publicSocialProfileLink(const QString &alias) const override
    {
        return transport_->social().publicLinkOf(alias);
    }
    std::shared_ptr<ProfilePhotoLink> profilePhotoLink(const QString &peerId) const override
    {
        return transport_->social().photoLink(peerId);
    }
    // Takes an alias where profilePhotoLink() takes a peer id. Both are plain strings, so the
    // compiler will not notice if they are mixed up.
    std::shared_ptr<ProfilePhotoLink> publicProfilePhotoLink(const QString &alias) const override
    {
        return transport_->social().publicPhotoLinkOf(alias);
    }

    // Safety and SOS.
    SafetyTransport &safety() override { return transport_->safety(); }
    QBindable<QList<wendl::AreaPost>> bindableAreaPosts() override { return transport_->area().bindablePosts(); }
    QList<wendl::AreaPost> visibleAreaPosts() const override { return transport_->area().visiblePosts(); }
    QString areaAuthorId(const wendl::PeerProfile &profile) const override { return transport_->areaAuthorId(profile); }
    QCoro::Task<> flagArea(QString postId) override { return transport_->area().flag(std::move(postId)); }
    // These are the safety part's groups, of another type than the private groups behind
    // bindableGroups(); the two lists come from different parts of the transport.
    QList<SafetyGroup> groups() const override { return transport_->safety().groups(); }
    bool isOwnAreaPost(const wendl::AreaPost &post) const override { return transport_->area().isOwnPost(post); }

    // Talkie.
    bool areaVoicePermitted() const override { return transport_->area().voicePermitted(); }

    // Finding.
    std::optional<QString> findingFingerprint(const QString &peerId) const override
    {
        // An empty result means there is no fingerprint to show for this peer, and the page must
        // be ready for it.
        return transport_->finding().findingFingerprint(peerId);
    }

private:
    // The adapter's only state. The parts are fetched anew through it on each call, so no
    // reference to a part is stored that could go stale.
    std::shared_ptr<TransportService> transport_;
};

} // namespace

// Call it once the transport exists, since the adapter uses the pointer without a check. One
// adapter serves all the page ports, and the invitation port is registered beside it.
void addTransportViewPorts(AppServices &services, const std::shared_ptr<TransportService> &transport)
{
    const auto ports = std::make_shared<TransportViewPorts>(transport);
    auto invitations = std::make_shared<AppInvitationPorts>();
    // The weak pointer keeps this callback from prolonging the transport's life. If a page calls
    // it after the last owner has let go, the lock comes back empty and the call fails with a
    // StateError instead of touching a dead object.
    invitations->transport = [weak = std::weak_ptr<TransportService>(transport)] {
        const std::shared_ptr<TransportService> held = weak.lock();
        if (!held) {
            wendl::raise<wendl::StateError>("Transport unavailable");
        }
        // `held` protects the transport only until this lambda returns; the result gains no
        // ownership from it.
        return appInvitationTransport(*held);
    };
    services.add(invitations);
    // The interface is named explicitly on each line because a deduced type would register the
    // adapter under its own class, which is local to this file and which no page could ask for.
    // All these entries share one object and one reference count. A new port needs both a base
    // class on the adapter and a line here; with the base alone, a page would not find it in the
    // registry.
    services.add<AreaTransport>(ports);
    services.add<BitchatPagesTransport>(ports);
    services.add<ContactsTransport>(ports);
    services.add<DiagnosticsTransport>(ports);
    services.add<GroupsTransport>(ports);
    services.add<HomeModeration>(ports);
    services.add<MomentsTransport>(ports);
    services.add<PairingTransport>(ports);
    services.add<ProfileTransport>(ports);
    services.add<SafetyPagesTransport>(ports);
    services.add<SosTransport>(ports);
    services.add<TalkieTransport>(ports);
    services.add<FindingPagesTransport>(ports);
}

} // namespace wendloper
