// What the service gives each of its parts.

#include "transport/hub/transport_service.h"

#include "transport/ports/transport_context.h"
#include "transport/stack/transport_stack.h"

namespace wendloper {

TransportContext TransportService::makeContext()
{
    return TransportContext{
        .dependencies = stack_->dependencies(),
        .platform = stack_->platform(),
        .log = [this]() -> const Logger & { return log(); },
        .now = [this] { return areaNow(); },
        .mesh = stack_->mesh(),
        .lan = stack_->lan(),
        .discoveryIdentity = stack_->discoveryIdentity(),
        .identity = stack_->identity(),
        .closed = [this] { return closed(); },
        .blocked = [this](const QString &peerId) { return _blocked(peerId); },
        .hasConversationConsent = [this](const QString &peerId) { return hasConversationConsent(peerId); },
        .accessRevision = [this](const QString &peerId) { return contacts_->accessRevision(peerId); },
        // The stack holds what the references above point at.
        .owner = stack_,
    };
}

} // namespace wendloper
