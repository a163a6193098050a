#pragma once

// In-person addition and app hosting: the addition window opened from the screens (by generation,
// with its timer on the protocol clock, and the peers it offers), the app invitations hosted or
// joined inside it, and the temporary sharing network an invitation can be hosted on when the two
// devices share no network.

#include "transport/hosting/in_person_hosting_transport.h"
#include "transport/ports/peer_connection_request.h"
#include "transport/ports/transport_context.h"

#include "core/timestamp.h"
#include "identity/peer_profile.h"
#include "session/secure_session.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QProperty>
#include <QSet>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace wendl {
class AppInvitationQr;
class HotspotLanReservation;
class MeshIdentity;
class Timer;
template<typename T>
class Future;
} // namespace wendl

namespace wendloper {

class AppInvitationOperation;
class AppSharingContent;
class AppSharingHotspot;
class ContactStanding;
class HotspotFastLaneBackend;
class LocalSessions;
class MeshNoiseSessions;
class PairingBroker;
class PeerDirectory;
class ReactiveEffect;
struct HotspotRadioRequest;

// What an app invitation is opened under: the account, its identities and the test that holds
// while they, the UI and the age decision are unchanged.
struct AppInvitationParent {
    QString account;
    std::function<bool()> current;
    const wendl::MeshIdentity *discovery = nullptr;
    QString discoveryAlias;
    std::shared_ptr<const wendl::MeshIdentity> identity;
};

// An invitation ready to open: its parent, the addition window's generation and the invitation's
// own test (the parent, the same discovery identity and that window still open).
struct PreparedAppInvitation {
    QString account;
    std::function<bool()> current;
    const wendl::MeshIdentity *discovery = nullptr;
    std::shared_ptr<const wendl::MeshIdentity> identity;
    std::function<bool()> parentCurrent;
    std::int64_t revision = 0;
};

// What hosting reads and asks of the rest of the service.
class InPersonHostingPort {
public:
    virtual ~InPersonHostingPort() = default;

    virtual bool hasUi() const = 0;
    virtual bool uiForeground() const = 0;
    virtual bool disposing() const = 0;
    // The LAN session subscription exists (the service's init has run).
    virtual bool lanSessionsSubscribed() const = 0;
    // The discovery identity's current alias; reading it subscribes observers to its rotation.
    virtual QBindable<QString> currentAlias() = 0;
    // An invitation or sharing network failed to close.
    virtual void markHostingUnavailable() = 0;

    // The fast lanes: an attempt runs; their revision (observers follow lane changes); the
    // coordinator's hotspot backend, made on first use (none without one); the foreground test and
    // the radio preparation of the hotspot.
    virtual bool fileNetworkBusy() const = 0;
    virtual QBindable<std::int64_t> fastLaneRevision() = 0;
    virtual std::shared_ptr<HotspotFastLaneBackend> hotspotBackend() = 0;
    virtual bool hotspotForeground() const = 0;
    virtual QCoro::Task<bool> prepareHotspotRadios(HotspotRadioRequest request) = 0;
};

class InPersonHosting final : public InPersonHostingTransport,
                              public std::enable_shared_from_this<InPersonHosting> {
public:
    static constexpr wendl::Micros kInPersonWindow = std::chrono::seconds(120);

    InPersonHosting(TransportContext context, InPersonHostingPort &port, PairingBroker &pairing, LocalSessions &local,
                    ContactStanding &contacts, MeshNoiseSessions &noise, PeerDirectory &peers);
    ~InPersonHosting() override;
    InPersonHosting(const InPersonHosting &) = delete;
    InPersonHosting &operator=(const InPersonHosting &) = delete;

    // The window: open, the UI present and in the foreground, communication allowed and the
    // deadline still ahead (the window also ends by its deadline before its timer has run).
    bool inPersonAdditionActive() const;
    std::int64_t _beginInPersonAddition(std::shared_ptr<wendl::HotspotLanReservation> sharingNetwork) override;
    void endInPersonAddition(std::optional<std::int64_t> generation) override;
    // While the window is active: the routed mesh peers with a direct addition route, not blocked.
    void _refreshInPersonPeers();
    std::int64_t inPersonGeneration() const { return _inPersonGeneration; }
    QList<wendl::PeerProfile> inPersonPeers() const override { return inPersonPeers_.value(); }
    QBindable<QList<wendl::PeerProfile>> bindableInPersonPeers() override { return &inPersonPeers_; }
    QBindable<bool> bindableInPersonActive() override { return &_inPersonActive; }

    QCoro::Task<std::shared_ptr<AppInvitationOperation>>
    openAppInvitation(std::shared_ptr<AppSharingContent> content, std::optional<QSet<QString>> addresses,
                      std::shared_ptr<wendl::HotspotLanReservation> reservation,
                      std::function<void(std::shared_ptr<AppInvitationOperation>)> onOperation,
                      std::function<bool()> allowed) override;
    QCoro::Task<std::shared_ptr<AppInvitationOperation>>
    joinAppInvitation(std::shared_ptr<wendl::AppInvitationQr> qr,
                      std::function<void(std::shared_ptr<AppInvitationOperation>)> onOperation,
                      std::function<bool()> allowed) override;
    std::optional<wendl::PeerProfile>
    appInvitationContact(const std::shared_ptr<AppInvitationOperation> &operation) const override;
    QList<PeerConnectionRequest>
    appInvitationRequests(const std::shared_ptr<AppInvitationOperation> &operation) const override;
    // Observes one invitation at a time; retires it once it is no longer current.
    void _observeAppInvitation(std::shared_ptr<AppInvitationOperation> operation, bool endsWithAddition = true);
    // Closes the operation; forgets it once closed. A failed close marks hosting unavailable.
    void _retireAppInvitation(std::shared_ptr<AppInvitationOperation> operation);

    QCoro::Task<std::shared_ptr<AppSharingHotspot>> openAppSharingNetwork(
        std::function<QCoro::Task<bool>(std::function<bool()> current, wendl::Future<void> retired)> confirmNetwork,
        std::function<QCoro::Task<>()> onStop, std::function<void(std::shared_ptr<AppSharingHotspot>)> onOwner,
        std::function<bool()> wanted) override;
    // Closes the sharing network; forgets it once it has stopped. A failed close marks hosting
    // unavailable.
    void _retireAppSharingNetwork(std::shared_ptr<AppSharingHotspot> network);
    // A sharing network exists and has not stopped.
    bool _sharingNetworkOwned() const;

    // The UI left the foreground: the window ends, and the sharing network too unless a system
    // prompt holds the foreground for it.
    void leaveForeground();
    // Shutdown: ends the window, closes the invitation and the sharing network, then forgets them.
    QCoro::Task<> close();

    // The observed invitation and the sharing network, none when there is none.
    std::shared_ptr<AppInvitationOperation> appInvitation() const { return _appInvitation; }
    std::shared_ptr<AppSharingHotspot> sharingNetwork() const { return _sharingNetwork; }
    // The network held while its preparation waits for the foreground.
    std::shared_ptr<AppSharingHotspot> foregroundSharingNetwork() const { return _foregroundSharingNetwork; }

private:
    using Dispose = std::function<void()>;
    class OpeningFlag;

    // What an invitation was opened under; `current` holds while all of it is still so.
    // StateError "Local invitation unavailable" while the service is not ready, the UI is absent
    // or in the background, communication is not allowed, the age decision is not settled or
    // `allowed` gives false.
    AppInvitationParent _captureAppInvitationParent(std::function<bool()> allowed,
                                                    std::function<bool()> ownsPermission = {});
    // Closes the observed invitation and opens an addition window for the next one. The parent's
    // errors; StateError "Local invitation ended" when the parent went stale meanwhile.
    QCoro::Task<PreparedAppInvitation> _prepareAppInvitation(std::function<bool()> allowed,
                                                             std::shared_ptr<wendl::HotspotLanReservation> network);
    bool _ownsAppInvitationSession(const AppInvitationOperation &operation, const wendl::SecureSession *session) const;
    // Follows the signals an invitation's or a sharing network's tests read.
    void followInvitationSources(ReactiveEffect &effect);
    // Observes the operation, hands it to the page and starts it; a failure retires and closes it
    // (a failure of the close is left out) and is passed on.
    static QCoro::Task<std::shared_ptr<AppInvitationOperation>>
    startObserved(std::weak_ptr<InPersonHosting> weak, std::shared_ptr<AppInvitationOperation> operation,
                  bool endsWithAddition, std::function<void(std::shared_ptr<AppInvitationOperation>)> onOperation);
    bool lanInUse() const;
    // Once `closing` settles and while the hosting lives: a failed close of `what` marks hosting
    // unavailable and is logged, then `then` runs.
    void whenClosed(wendl::Future<void> closing, const char *what, std::function<void(InPersonHosting &self)> then);

    const Logger &log() const { return context_.log(); }

    TransportContext context_;
    InPersonHostingPort &port_;
    PairingBroker &pairing_;
    LocalSessions &local_;
    ContactStanding &contacts_;
    MeshNoiseSessions &noise_;
    PeerDirectory &peers_;

    QProperty<bool> _inPersonActive{false};
    QProperty<QList<wendl::PeerProfile>> inPersonPeers_;
    std::optional<wendl::Timestamp> _inPersonDeadline;
    std::unique_ptr<wendl::Timer> _inPersonTimer;
    std::int64_t _inPersonGeneration = 0;
    std::shared_ptr<AppInvitationOperation> _appInvitation;
    Dispose _appInvitationEffect;
    bool _openingAppInvitation = false;
    bool _invitationEndsAddition = true;
    std::shared_ptr<AppSharingHotspot> _sharingNetwork;
    std::shared_ptr<AppSharingHotspot> _foregroundSharingNetwork;
    Dispose _sharingNetworkRelease;
    bool _openingSharingNetwork = false;
};

} // namespace wendloper
