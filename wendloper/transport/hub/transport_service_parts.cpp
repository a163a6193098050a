// What the service gives each of its parts.

#include "transport/hub/transport_service.h"

#include "transport/hub/transport_service_state.h"
#include "transport/ports/transport_context.h"

namespace wendloper {

TransportContext TransportService::makeContext()
{
    TransportServiceState &s = *state_;
    return TransportContext{
        .dependencies = s._dependencies,
        .platform = s.platform,
        .log = [this]() -> const Logger & { return log(); },
        .now = [this] { return areaNow(); },
        .mesh = s._mesh,
        .lan = s._lan,
        .discoveryIdentity = s._discoveryIdentity,
        .identity = s._identity,
        .closed = [this] { return closed(); },
        .blocked = [this](const QString &peerId) { return _blocked(peerId); },
        .hasConversationConsent = [this](const QString &peerId) { return hasConversationConsent(peerId); },
        .accessRevision = [this](const QString &peerId) { return _accessRevision(peerId); },
        .owner = state_,
    };
}

} // namespace wendloper
