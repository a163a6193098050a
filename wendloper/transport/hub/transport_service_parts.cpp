// What the service gives each of its parts.

#include "transport/hub/transport_service.h"

#include "transport/hub/transport_service_state.h"
#include "transport/ports/transport_context.h"
#include "transport/stack/transport_stack.h"

namespace wendloper {

namespace {

// What a part's references live in: the state and the stack, kept while the part is.
struct TransportPartOwner {
    std::shared_ptr<TransportServiceState> state;
    std::shared_ptr<TransportStack> stack;
};

} // namespace

TransportContext TransportService::makeContext()
{
    TransportServiceState &s = *state_;
    if (!partOwner_) {
        partOwner_ = std::make_shared<const TransportPartOwner>(TransportPartOwner{state_, stack_});
    }
    return TransportContext{
        .dependencies = s._dependencies,
        .platform = s.platform,
        .log = [this]() -> const Logger & { return log(); },
        .now = [this] { return areaNow(); },
        .mesh = stack_->mesh(),
        .lan = stack_->lan(),
        .discoveryIdentity = stack_->discoveryIdentity(),
        .identity = stack_->identity(),
        .closed = [this] { return closed(); },
        .blocked = [this](const QString &peerId) { return _blocked(peerId); },
        .hasConversationConsent = [this](const QString &peerId) { return hasConversationConsent(peerId); },
        .accessRevision = [this](const QString &peerId) { return _accessRevision(peerId); },
        .owner = partOwner_,
    };
}

} // namespace wendloper
