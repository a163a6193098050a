// A test node's device finding: the runtime over the node's transport and database, and the
// in-memory engine that answers its native channel.
#include "testing/test_node.h"

#include "app/graph/finding_feedback_native.h"
#include "app/graph/finding_runtime_wiring.h"
#include "app/graph/host_channel_bridge.h"
#include "platform/finding_native_host.h"
#include "platform/platform_channels.h"
#include "service/finding/finding_runtime.h"
#include "service/storage/storage_ownership.h"
#include "testing/fake_finding_engine.h"

#include "core/errors.h"

namespace wendloper {

// Held through a shared pointer, so the engine outlives any single runtime and a replacement
// runtime meets the same one. Members are destroyed in reverse order, so the runtime goes before
// the engine and the channels it holds by raw pointer.
struct TestNode::FindingParts {
    std::shared_ptr<platform::InProcessPlatformChannels> channels =
        std::make_shared<platform::InProcessPlatformChannels>();
    FakeFindingEngine engine;
    std::shared_ptr<FindingRuntime> runtime;
    // Pairs each detach with an earlier attach; stays false for a runtime opened with `supported`
    // false.
    bool attached = false;
};

FindingRuntime &TestNode::openFinding(bool supported)
{
    // A runtime still registered is returned as it is, so `supported` has no effect on such a
    // call.
    if (finding_ && finding_->runtime && services_->contains<FindingRuntime>()) {
        return *finding_->runtime;
    }
    if (!running_) {
        throw wendl::StateError(QStringLiteral("Test node not running"));
    }
    // The parts may already exist because findingEngine() made them, and a test's preparation of
    // the engine is then kept.
    if (!finding_) {
        finding_ = std::make_shared<FindingParts>();
    }
    FindingParts &parts = *finding_;
    // A runtime a test removed from the registry gives way to a new one.
    parts.runtime.reset();
    // Without this, a node reopened with `supported` false would still have the engine attached
    // from the previous runtime.
    if (parts.attached) {
        platform::detachHostMessenger(*parts.channels, parts.engine);
        parts.attached = false;
    }
    // Runs for each newly built runtime, so a clock value set earlier through findingEngine() is
    // replaced.
    parts.engine.setClockMs(10'000);
    if (supported) {
        platform::attachHostMessenger(parts.channels, parts.engine);
        parts.attached = true;
    }
    FindingRuntimeInputs in;
    in.database = database_.get();
    bindFindingTransport(in, *service_);
    in.time = setup.time;
    in.channels = parts.channels.get();
    in.supported = supported;
    in.account = service_->meshIdentityId();
    in.localId = contactIdOfSelf();
    in.accountCheck = [] { return true; };
    in.ringPresentation = [](const FindingRingWork &) {
        return platform::FindingPresentation{QStringLiteral("Ring"), QStringLiteral("A contact rings"),
                                             QStringLiteral("Stop"), QStringLiteral("Revoke"), false};
    };
    in.searchPresentation = [](const FindingSearchWork &) {
        return platform::FindingPresentation{QStringLiteral("Search"), QStringLiteral("A contact searches"),
                                             QStringLiteral("Stop"), QStringLiteral("Revoke"), false};
    };
    in.preciseBody = [](const FindingSearchWork &) { return QStringLiteral("Nearby"); };
    in.lostPresentation = [](const FindingLostSession &) {
        return platform::FindingLostPresentation{QStringLiteral("Lost"), QStringLiteral("Help"),
                                                 QStringLiteral("Stop"), false};
    };
    // The runtime may report after the node is gone; the liveness watch is asked before `this` is
    // touched.
    in.reporter = [this, alive = alive_.watch()](std::exception_ptr error) {
        if (alive.alive()) {
            findingReports.push_back(wendl::exceptionMessage(error));
        }
    };
    // Derived from the node's folder: "/tmp/a" gives "/tmp/a/finding.lock", so runtimes opened
    // over the same folder compete for one lock.
    const QString lock = setup.folder + QStringLiteral("/finding.lock");
    in.acquireOwnership = [lock]() -> QCoro::Task<std::shared_ptr<StorageOwnership>> {
        std::unique_ptr<StorageOwnership> held = co_await acquireStorageOwnership(lock);
        co_return std::shared_ptr<StorageOwnership>(std::move(held));
    };
    in.feedbackOutput = [](platform::FindingNativeHost &host) { return nativeFindingFeedback(host); };
    parts.runtime = std::make_shared<FindingRuntime>(std::move(in));
    // The registry and the parts share ownership; the check at the top and closeFinding() both
    // look the runtime up by its type.
    services_->add(parts.runtime);
    return *parts.runtime;
}

FindingRuntime *TestNode::findingRuntime()
{
    return finding_ ? finding_->runtime.get() : nullptr;
}

// Works before openFinding() and on a node that isn't running, which lets a test prepare the
// engine first.
FakeFindingEngine &TestNode::findingEngine()
{
    if (!finding_) {
        finding_ = std::make_shared<FindingParts>();
    }
    return finding_->engine;
}

QCoro::Task<> TestNode::closeFinding()
{
    // The local copy keeps the parts alive across the suspension below.
    const std::shared_ptr<FindingParts> parts = finding_;
    if (!parts || !parts->runtime) {
        co_return;
    }
    // A test may have removed the runtime already, so only one still registered is removed here.
    if (services_ && services_->contains<FindingRuntime>()) {
        co_await services_->remove<FindingRuntime>();
    }
    parts->runtime.reset();
    // Detached after the awaited removal, so the engine stays attached while the runtime is taken
    // out. `finding_` itself is left set, so the engine object remains for a later openFinding().
    if (parts->attached) {
        platform::detachHostMessenger(*parts->channels, parts->engine);
        parts->attached = false;
    }
}

} // namespace wendloper
