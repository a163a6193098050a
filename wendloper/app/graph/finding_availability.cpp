/*
 * Decides from the live services whether a finding entry may be offered, keeping no result between
 * calls. The three public tests begin with the same access check and add their own conditions
 * behind it. They run inside one wrapper that turns an exception into false, so a screen can call
 * them while services are still being set up.
 */
#include "app/graph/finding_availability.h"

#include "platform/finding_native_host.h"
#include "service/account/login_controller.h"
#include "service/core/app_services.h"
#include "service/finding/finding_runtime.h"
#include "transport/hub/transport_service.h"

#include "core/errors.h"

namespace wendloper {

namespace {

// Throws instead of returning null; inside the public tests the wrapper turns that into false.
platform::FindingNativeHost &nativeOf(const FindingRuntime &runtime)
{
    platform::FindingNativeHost *native = runtime.native();
    if (!native) {
        throw wendl::StateError(QStringLiteral("Finding native host unavailable"));
    }
    return *native;
}

bool accessAvailable(AppServices &services)
{
    // Asks before reading, because a graph without a finding engine registers no runtime.
    if (!services.contains<FindingRuntime>()) {
        return false;
    }
    const FindingRuntime &runtime = services.read<FindingRuntime>();
    if (runtime.closed() || !runtime.profileCurrent()) {
        return false;
    }
    return nativeOf(runtime).supported();
}

bool communicationAllowed(AppServices &services)
{
    return services.read<LoginController>().communicationAllowed();
}

template<typename Test>
bool guarded(Test test)
{
    try {
        return test();
    } catch (...) {
        return false;
    }
}

} // namespace

bool findingAccessEntryAvailable(AppServices &services)
{
    return guarded([&] { return accessAvailable(services); });
}

bool findingLostEntryAvailable(AppServices &services)
{
    return guarded([&] {
        // The access check has to stay first: once it holds, the runtime read on the next line is
        // known to be registered.
        return accessAvailable(services) && communicationAllowed(services)
               && services.read<FindingRuntime>().canPrepareLost();
    });
}

bool findingSearchEntryAvailable(AppServices &services, const QString &peer)
{
    return guarded([&] {
        // The cheap general conditions come before the questions about this one peer.
        if (!accessAvailable(services) || !communicationAllowed(services)) {
            return false;
        }
        const TransportService &transport = services.read<TransportService>();
        if (!transport.hasVerifiedIdentity(peer) || !transport.hasConversationConsent(peer)) {
            return false;
        }
        const FindingRuntime &runtime = services.read<FindingRuntime>();
        return runtime.available() && nativeOf(runtime).canPrepareSearch();
    });
}

} // namespace wendloper
