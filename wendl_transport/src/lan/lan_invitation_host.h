#pragma once

#include "core/async.h"
#include "lan/lan_host.h"
#include "lan/lan_transport.h"

#include <QObject>
#include <QPointer>

#include <map>
#include <memory>
#include <optional>
#include <set>

namespace wendl {

class AppInvitation;
class AppInvitationClaim;
class AppInvitationQr;
class LanSocketLink;
class SecureSession;

// The short-lived host of one app invitation on its own socket path: serves the invitation's
// content while it is current and admits the invitee's socket as an invitation session.
class LanInvitationHost : public QObject {
    Q_OBJECT

public:
    ~LanInvitationHost() override;

    // Whether the host may still serve HTTP and accept sockets; once false, false for good.
    bool httpCurrent();
    // httpCurrent, the in-person addition window open and the invitation live.
    bool current();
    // Later calls give the same completion.
    Future<void> close();
    bool isClosed() const { return closed_; }
    bool isClosing() const { return closing_; }
    // One QR per reachable address while the invitation is current and unclaimed.
    QCoro::Task<std::vector<std::shared_ptr<AppInvitationQr>>> addresses();
    SecureSession *claimedSession() const;
    bool ownsSession(const SecureSession *session) const;
    const LanTransport::Owner &temporaryOwner() const { return owner_; }
    const std::shared_ptr<AppInvitation> &invitation() const { return invitation_; }
    // The listener is closed (or was never started).
    bool listenerReleased() const { return !listener_ || listener_->isClosed(); }
    // The bound listener's port, once started.
    std::optional<quint16> port() const;

    // The transport's admission hooks.
    bool claim(SecureSession &session);
    bool claimCurrent(const SecureSession *session) const;
    void recordSession(LanSocketLink *link, SecureSession *session);
    void sessionClosed(SecureSession *session);

    struct Channel {
        QPointer<LanSocketLink> link;
        QPointer<SecureSession> session;
        std::optional<Future<void>> closing;
        Future<void> close();
    };

private:
    friend struct LanTransport::State;

    LanInvitationHost(std::weak_ptr<LanTransport::State> transport, std::shared_ptr<AppInvitation> invitation,
                      LanTransport::Owner owner, LanTransport::CurrentOverride current,
                      LanHost::Content content, LanHost::StreamContent streamContent,
                      std::optional<QSet<QString>> bindAddresses);

    QCoro::Task<> start();
    void accept(QWebSocket *socket, QString source);
    QCoro::Task<> acceptJob(std::shared_ptr<Channel> channel, std::unique_ptr<LanSocketLink> link, QString source);
    QCoro::Task<> closeSteps();
    bool transportAllows() const;

    std::weak_ptr<LanTransport::State> transport_;
    std::shared_ptr<AppInvitation> invitation_;
    LanTransport::Owner owner_;
    LanTransport::CurrentOverride current_;
    LanHost::Content content_;
    LanHost::StreamContent streamContent_;
    std::optional<QSet<QString>> bindAddresses_;
    std::unique_ptr<LanHost> listener_;
    Completer<void> started_;
    std::optional<Future<void>> closed_future_;
    bool closing_ = false;
    bool closed_ = false;
    bool ended_ = false;
    bool evaluating_ = false;
    std::vector<std::shared_ptr<Channel>> channels_;
    std::vector<Future<void>> accepts_;
    std::map<const SecureSession *, std::shared_ptr<AppInvitationClaim>> claims_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace wendl
