#pragma once

#include "core/async.h"
#include "core/json.h"
#include "core/protocol_clock.h"
#include "core/time_source.h"
#include "lan/lan_discovery.h"
#include "lan/lan_host.h"
#include "session/secure_session.h"

#include <QObject>
#include <QSet>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace wendl {

class AppInvitation;
class AppInvitationQr;
class LanHostingPause;
class LanInvitationHost;
class MeshIdentity;
class SociableSessionSetup;

// What the transport service gives the LAN transport, in the order it takes them.
struct LanTransportSetup {
    // Communication allowed, and contact access unrestricted or in-person addition open.
    std::function<bool()> admissionGate;
    std::function<QCoro::Task<bool>(PeerProfile profile)> peerAdmission;
    ProtocolNow clock;
    // (contact id, peer alias, commit hash) -> the "lanAdmission" map, or nothing.
    std::function<std::optional<Json>(QString contactId, QString alias, QByteArray hash)> admissionProofBuilder;
    // A one-use setup while sociable mode is on, nothing while it is off; StateError "Pairing
    // capacity reached".
    std::function<std::shared_ptr<SociableSessionSetup>()> sociableSessionFactory;
    std::function<SessionDiscoveryProof()> discoveryProof;
    std::shared_ptr<const MeshIdentity> privateIdentity;
    std::function<bool()> inPersonAdditionActive;
    std::function<bool(const PeerProfile &profile)> recognised;
    std::function<PeerProfile()> privateProfile;
    std::function<std::shared_ptr<const MeshIdentity>()> publicIdentity;
    std::function<PeerProfile()> publicProfile;
    std::function<PeerProfile(QString contactId)> profileForPeer;
    // (commit hash, received map) -> the proven alias and contact, nothing, or an error.
    std::function<std::optional<LanDiscovery::LanAdmitted>(QByteArray hash, Json admission)> admissionCheck;
    // (hello profile, presented private profile, whether this side approved automatically); an
    // in-person addition may let a stranger in only while its window is open and the flag is false.
    std::function<QCoro::Task<std::optional<bool>>(PeerProfile publicPeer, PeerProfile privateProfile,
                                                   bool automatic)>
        privatePeerCheck;

    // Timers of handshakes, connects and hosts.
    TimeSource *time = nullptr;
    // The device's addresses for the main and invitation hosts (the system's LAN addresses when empty).
    LanHost::InterfaceAddresses interfaceAddresses;
    // How hosts name a peer's address (tests name loopback peers as other addresses).
    std::function<QString(const QHostAddress &peer)> remoteAddress;
};

// Secure sessions over WebSocket on the local network: connects out, hosts the main path,
// admits every socket under the session limits and the contact gates, hosts one app invitation
// at a time and pauses its hosting for a temporary network. Everything runs on the event loop.
class LanTransport : public QObject {
    Q_OBJECT

public:
    static constexpr qsizetype sessionLimit = 16;
    static constexpr qsizetype maxPendingIncoming = 6;
    static constexpr qsizetype maxPendingPerSource = 2;
    static constexpr qsizetype maxStrangersPairing = 4;
    static constexpr Micros handshakeTimeout = std::chrono::seconds(8);
    static constexpr Micros connectTimeout = std::chrono::seconds(10);

    // The opaque owner of a hosting pause.
    struct PauseOwner {};
    using Owner = std::shared_ptr<const PauseOwner>;
    // Whether an invitation host may still serve HTTP, in place of the window and the invitation.
    using CurrentOverride = std::function<std::optional<bool>()>;

    struct Attach {
        bool initiator = false;
        bool requestedByUser = false;
        std::optional<QString> contactId;
        std::optional<QString> recipientAlias;
        LanInvitationHost *invitationHost = nullptr;
        std::shared_ptr<AppInvitationQr> invitationQr;
        std::function<bool()> invitationCurrent;
        QString source;
    };

    // ArgumentError "Incomplete LAN transport setup" when a value is missing.
    explicit LanTransport(LanTransportSetup setup, QObject *parent = nullptr);
    ~LanTransport() override;

    // StateError "Local connection unavailable"; FormatError "Use an address such as
    // 192.168.1.10:45821"; "Too many connections" and the admission errors. Without
    // `requestedByUser`, only private address literals are taken. The session lives until it
    // has closed.
    QCoro::Task<SecureSession *> connect(QString address, std::optional<QString> contactId = std::nullopt,
                                         std::optional<QString> recipientAlias = std::nullopt,
                                         bool requestedByUser = false);
    // The "ws"/"wss" URI of a peer address with the path "/wendl/v1".
    static QUrl parseAddress(const QString &text);

    // StateError "Local hosting unavailable"; the host's bind error.
    QCoro::Task<QStringList> host(LanHost::Content content = {}, quint16 port = 0);
    QCoro::Task<> stopHosting();
    QCoro::Task<> dispose();
    bool hasConnections() const;
    // Whether a hosting pause for a temporary network is in force.
    bool hostingPaused() const;
    std::optional<quint16> port() const;

    // StateError "Local invitation unavailable", "Local invitation ended", "Local sharing ended".
    QCoro::Task<LanInvitationHost *> hostInvitation(std::shared_ptr<AppInvitation> invitation,
                                                    std::optional<QSet<QString>> bindAddresses,
                                                    LanHost::Content content, CurrentOverride current,
                                                    LanHost::StreamContent streamContent);
    QCoro::Task<> closeInvitation(std::shared_ptr<AppInvitation> invitation);
    QCoro::Task<SecureSession *> connectInvitation(std::shared_ptr<AppInvitationQr> qr,
                                                   std::function<bool()> current);
    // StateError "Local network is in use".
    QCoro::Task<std::shared_ptr<LanHostingPause>> pauseForTemporaryNetwork();
    LanInvitationHost *invitationHost() const;

    struct State;

Q_SIGNALS:
    // Every session the transport creates, before its handshake starts.
    void sessions(wendl::SecureSession *session);
    // The sessions stream has ended (disposal).
    void sessionsClosed();

private:
    std::shared_ptr<State> state_;
};

} // namespace wendl
