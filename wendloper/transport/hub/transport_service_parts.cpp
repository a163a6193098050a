// What the service gives each of its parts.

#include "transport/hub/transport_service_ports.h"

#include "transport/ports/transport_context.h"
#include "transport/stack/transport_stack.h"

namespace wendloper {

// Gathers what the stack offers and a few live questions to the service into the context the parts
// are built with. The stack must exist first, since it is dereferenced at once.
TransportContext TransportService::Assembly::makeContext(TransportService &service)
{
    // The callbacks capture the service by reference, so they answer with its state at the time of
    // the call but must not run after it is gone. The logger's callback spells out its return type
    // because a lambda would otherwise return a copy.
    return TransportContext{
        .dependencies = service.stack_->dependencies(),
        .platform = service.stack_->platform(),
        .log = [&service]() -> const Logger & { return service.log(); },
        .now = [&service] { return service.areaNow(); },
        .mesh = service.stack_->mesh(),
        .lan = service.stack_->lan(),
        .discoveryIdentity = service.stack_->discoveryIdentity(),
        .identity = service.stack_->identity(),
        .closed = [&service] { return service.closed(); },
        .blocked = [&service](const QString &peerId) { return service._blocked(peerId); },
        .hasConversationConsent = [&service](const QString &peerId) { return service.hasConversationConsent(peerId); },
        .accessRevision = [&service](const QString &peerId) { return service.contacts_->accessRevision(peerId); },
        // The stack holds what the references above point at.
        .owner = service.stack_,
    };
}

} // namespace wendloper
