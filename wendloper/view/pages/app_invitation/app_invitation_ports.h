#pragma once

// What the app invitation page asks of the transport: opening or joining an invitation, the
// addresses of a shown one, and the pairing requests and contact of the running one.

#include "transport/ports/peer_connection_request.h"

#include "identity/peer_profile.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QPropertyNotifier>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace wendl {
class AppInvitationQr;
}

namespace wendloper {

class AppInvitationOperation;
class AppSharingContent;

class AppInvitationTransport {
public:
    using OnOperation = std::function<void(std::shared_ptr<AppInvitationOperation>)>;

    virtual ~AppInvitationTransport() = default;

    // The started operation of an invitation this device shows on the local network.
    virtual QCoro::Task<std::shared_ptr<AppInvitationOperation>>
    openAppInvitation(std::shared_ptr<AppSharingContent> content, OnOperation onOperation,
                      std::function<bool()> allowed) = 0;
    // Returns once the joiner's session is open.
    virtual QCoro::Task<std::shared_ptr<AppInvitationOperation>>
    joinAppInvitation(std::shared_ptr<wendl::AppInvitationQr> qr, OnOperation onOperation,
                      std::function<bool()> allowed) = 0;
    // One QR per local address of the operation's invitation host; none without a host.
    virtual QCoro::Task<std::vector<std::shared_ptr<wendl::AppInvitationQr>>>
    addresses(std::shared_ptr<AppInvitationOperation> operation) = 0;
    // Whether the operation's invitation host still serves; true for a joined invitation.
    virtual bool hostCurrent(const AppInvitationOperation &operation) = 0;
    virtual QList<PeerConnectionRequest>
    appInvitationRequests(const std::shared_ptr<AppInvitationOperation> &operation) const = 0;
    virtual std::optional<wendl::PeerProfile>
    appInvitationContact(const std::shared_ptr<AppInvitationOperation> &operation) const = 0;
    // Runs `changed` whenever the request, session or contact state read above changes.
    virtual std::vector<QPropertyNotifier> observe(std::function<void()> changed) = 0;
};

// Makes a page's transport over the transport service; registered by the application beside it.
struct AppInvitationPorts {
    std::function<std::unique_ptr<AppInvitationTransport>()> transport;
};

} // namespace wendloper
