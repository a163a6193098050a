// The members that feature parts fill in. Until a feature is part of the build, each answers as
// its refusal path does: false, none, nothing sent, or the feature's "unavailable" error.

#include "transport/hub/transport_service.h"

#include "core/errors.h"

namespace wendloper {

namespace {

[[noreturn]] void unavailable(const char *message)
{
    wendl::raise<wendl::StateError>(message);
}

} // namespace

// The repository's view.
bool TransportService::groupEngineStarted() const
{
    return stack_->groupsAvailable();
}

PrivateGroupEngine &TransportService::groupEngine()
{
    if (!stack_->groupsAvailable()) {
        unavailable(kGroupsUnavailable); // no engine, or one that did not start
    }
    return *stack_->groupEngine();
}

} // namespace wendloper
