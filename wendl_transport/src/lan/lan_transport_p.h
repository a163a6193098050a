#pragma once

// The LAN transport's state, shared with its invitation host.

#include "lan/lan_invitation_host.h"
#include "lan/lan_socket_link.h"
#include "lan/lan_transport.h"

#include <QPointer>

#include <map>
#include <set>
#include <vector>

namespace wendl {

class LanHostingPause;

struct LanTransport::State : std::enable_shared_from_this<State> {
    struct Entry {
        std::unique_ptr<SecureSession> session;
        std::unique_ptr<LanSocketLink> link;
        QPointer<LanInvitationHost> invitationHost;
    };

    explicit State(LanTransportSetup values) : setup(std::move(values)) {}
    ~State();

    LanTransportSetup setup;
    QPointer<LanTransport> owner;
    std::map<SecureSession *, Entry> live;
    std::map<SecureSession *, Entry> dying; // closed, their close still running
    std::set<SecureSession *> unadmitted;
    std::set<SecureSession *> strangers;
    std::map<SecureSession *, QString> sources;
    std::map<LanSocketLink *, QString> prefixes;
    std::map<SecureSession *, Future<void>> closing;
    std::unique_ptr<LanHost> host;
    SharedTask<void> hostStart;
    std::unique_ptr<LanInvitationHost> invitation;
    Owner pauseOwner;
    qint64 outgoing = 0;
    bool disposed = false;

    bool canHostInvitation(const Owner &candidate) const { return !disposed && candidate == pauseOwner; }
    bool hasConnections() const;

    QCoro::Task<SecureSession *> connectTo(QUrl uri, Attach attach);
    QCoro::Task<SecureSession *> attach(std::unique_ptr<LanSocketLink> link, Attach attach);
    QCoro::Task<> startHost(LanHost::Content content, quint16 port);
    QCoro::Task<> stopHosting();
    QCoro::Task<> dispose();
    QCoro::Task<LanInvitationHost *> hostInvitation(Owner temporaryOwner, std::shared_ptr<AppInvitation> invitation,
                                                    std::optional<QSet<QString>> bindAddresses,
                                                    LanHost::Content content, CurrentOverride current,
                                                    LanHost::StreamContent streamContent);
    std::shared_ptr<LanHostingPause> pause();
    void watch(SecureSession *session);
    void sessionClosed(SecureSession *session);
    // Holds a closed session (and its link) in the closing tables until its close has settled.
    void keepUntilClosed(SecureSession *session, Entry entry, Future<void> closed);
    // The invitation host has closed: it leaves the transport.
    void invitationClosed(LanInvitationHost *host);
};

// Runs the actions one after the other; every one runs, and the first failure is passed on.
QCoro::Task<> closeAll(std::vector<std::function<QCoro::Task<>()>> actions);

} // namespace wendl
