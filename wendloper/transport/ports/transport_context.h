#pragma once

// What every part of the transport service is given when it is made: the collaborators and the
// machine's facilities, the logger and the protocol clock, the stack that initialize builds, and
// the checks that every part asks. It holds no part's tables.

#include "transport/ports/transport_conventions.h"
#include "transport/ports/transport_dependencies.h"

#include "core/timestamp.h"
#include "session/secure_session.h"

#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

namespace wendl {
class DiscoveryIdentity;
class LanTransport;
class MeshIdentity;
class MeshRouter;
} // namespace wendl

namespace wendloper {

class Logger;

using SessionPtr = QPointer<wendl::SecureSession>;

struct TransportContext {
    const TransportDependencies &dependencies;
    const TransportPlatform &platform;
    std::function<const Logger &()> log;
    // The protocol clock once initialize built it, the platform's time before.
    std::function<wendl::Timestamp()> now;

    // The stack; reading a handle before initialize set it is a StateError.
    const SetByInitialize<wendl::MeshRouter> &mesh;
    const SetByInitialize<wendl::LanTransport> &lan;
    const SetByInitialize<wendl::DiscoveryIdentity> &discoveryIdentity;
    const SetByInitialize<wendl::MeshIdentity> &identity;

    // The checks every part asks.
    std::function<bool()> closed;
    std::function<bool(const QString &peerId)> blocked;
    std::function<bool(const QString &peerId)> hasConversationConsent;
    std::function<std::int64_t(const QString &peerId)> accessRevision;

    // What the references above live in, kept while a part is.
    std::shared_ptr<const void> owner;

    ConnectionService *connections() const
    {
        return dependencies.connectionService ? dependencies.connectionService() : nullptr;
    }
    TransportDeviceList *devices() const { return dependencies.devices ? dependencies.devices() : nullptr; }
};

// Connected and not declined: the one meaning of an open session on every route.
inline bool sessionOpen(const wendl::SecureSession *session)
{
    return session && session->state() == wendl::SessionState::connected && !session->declined();
}

} // namespace wendloper
