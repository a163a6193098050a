#pragma once

// What the screens and the app's wiring ask of in-person hosting: the addition window and the
// peers it offers, the app invitations hosted or joined inside it, and the temporary sharing
// network an invitation can be hosted on.

#include "transport/ports/peer_connection_request.h"

#include "identity/peer_profile.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QProperty>
#include <QSet>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace wendl {
class AppInvitationQr;
class HotspotLanReservation;
template<typename T>
class Future;
} // namespace wendl

namespace wendloper {

class AppInvitationOperation;
class AppSharingContent;
class AppSharingHotspot;

class InPersonHostingTransport {
public:
    virtual ~InPersonHostingTransport() = default;

    // Opens a window of kInPersonWindow, ending the one before, and gives its generation.
    // StateError "In-person addition unavailable" without a foreground UI or communication.
    virtual std::int64_t _beginInPersonAddition(std::shared_ptr<wendl::HotspotLanReservation> sharingNetwork) = 0;
    // Ends the window of `generation` (none: whichever is open); in-person pairings still in
    // progress are declined, bound sessions stay.
    virtual void endInPersonAddition(std::optional<std::int64_t> generation) = 0;
    virtual QList<wendl::PeerProfile> inPersonPeers() const = 0;
    virtual QBindable<QList<wendl::PeerProfile>> bindableInPersonPeers() = 0;
    virtual QBindable<bool> bindableInPersonActive() = 0;

    // Hosts an invitation with `content` on the LAN host, or under the sharing network's
    // `reservation` on `addresses`. StateError "Invitation opening", "Temporary sharing network
    // already owned", "Temporary network address required", the preparation's and the host's.
    virtual QCoro::Task<std::shared_ptr<AppInvitationOperation>>
    openAppInvitation(std::shared_ptr<AppSharingContent> content, std::optional<QSet<QString>> addresses,
                      std::shared_ptr<wendl::HotspotLanReservation> reservation,
                      std::function<void(std::shared_ptr<AppInvitationOperation>)> onOperation,
                      std::function<bool()> allowed) = 0;
    // Joins the invitation of a QR. StateError "Invitation opening", the preparation's and the
    // connection's errors.
    virtual QCoro::Task<std::shared_ptr<AppInvitationOperation>>
    joinAppInvitation(std::shared_ptr<wendl::AppInvitationQr> qr,
                      std::function<void(std::shared_ptr<AppInvitationOperation>)> onOperation,
                      std::function<bool()> allowed) = 0;
    // The contact the observed, current operation added: verified on both sides, bound, consented
    // and secure; none otherwise.
    virtual std::optional<wendl::PeerProfile>
    appInvitationContact(const std::shared_ptr<AppInvitationOperation> &operation) const = 0;
    // The pending requests of the observed, current operation's sessions, in table order.
    virtual QList<PeerConnectionRequest>
    appInvitationRequests(const std::shared_ptr<AppInvitationOperation> &operation) const = 0;

    // The temporary network an invitation can be hosted on. `confirmNetwork` and `onStop` go to
    // the network unchanged, `onOwner` receives it before it starts, `wanted` is the page's test.
    // StateError "Local network is in use", "Temporary sharing network unavailable", the parent's
    // and the network's own errors.
    virtual QCoro::Task<std::shared_ptr<AppSharingHotspot>> openAppSharingNetwork(
        std::function<QCoro::Task<bool>(std::function<bool()> current, wendl::Future<void> retired)> confirmNetwork,
        std::function<QCoro::Task<>()> onStop, std::function<void(std::shared_ptr<AppSharingHotspot>)> onOwner,
        std::function<bool()> wanted) = 0;
};

} // namespace wendloper
