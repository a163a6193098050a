#pragma once

// Two fast-lane coordinators with real identities, each over a real private transfer control,
// joined by an envelope pipe that can hold, drop or reorder, on one manual clock. Each side has a
// scriptable backend on one shared medium and the access facts it holds for the other.

#include "core/time_source.h"
#include "fastlane/private_transfer_control.h"
#include "support/secure_session_harness.h"
#include "testing/fake_fast_lane_backend.h"
#include "transport/features/fast_lane_coordinator.h"

#include <array>
#include <memory>
#include <optional>
#include <vector>

namespace wendloper {

class FastLanePair {
public:
    enum class Pipe { deliver, hold, drop };

    struct Handled {
        QString method;
        wendl::Json body;
    };

    struct Side {
        wendl::test::SessionIdentities ids;
        QString peerId; // this side's id as the other knows it
        std::unique_ptr<FakeFastLaneBackend> backend;
        std::unique_ptr<wendl::PrivateTransferControl> control;
        std::unique_ptr<FastLaneCoordinator> coordinator;
        // What this side holds for the other.
        std::optional<wendl::FastLaneAccess> access;
        bool acceptOffers = true;
        // Replaces the "capabilities" answer when set.
        std::optional<std::optional<wendl::Json>> capabilitiesAnswer;
        // Envelopes this side sends.
        Pipe pipe = Pipe::deliver;
        std::vector<wendl::Json> held;
        // Requests this side's handler was given, in order.
        std::vector<Handled> handled;
        std::vector<std::shared_ptr<AuthenticatedFastLane>> connectedLanes;
        int attemptsClosed = 0;
        std::vector<QString> approvalResets;
        int tokenCounter = 0;
        QString tokenPrefix;

        explicit Side(const QString &name) : ids(name), peerId(ids.privateProfile.id) {}
        int count(const QString &method) const;
    };

    // Both sides as Windows devices with the hotspot medium: `a` joins, `b` hosts.
    FastLanePair();
    ~FastLanePair();

    static wendl::FastLaneCapabilities joiner();
    static wendl::FastLaneCapabilities host();

    // Runs what is due now, without moving the clock.
    void pump();
    // Moves the clock in half-second steps, running what is due after each.
    void advance(wendl::Micros total);
    // Delivers the envelopes `side` held, last first when `reversed`.
    void release(Side &from, bool reversed = false);

    Side &other(Side &side) { return &side == &a ? b : a; }
    // No attempt and no prepared token left on either side.
    bool idle() const;

    wendl::ManualTimeSource time;
    std::shared_ptr<FakeFastLaneBackend::Medium> medium = std::make_shared<FakeFastLaneBackend::Medium>();
    Side a{QStringLiteral("Ada")};
    Side b{QStringLiteral("Bo")};

private:
    void build(Side &self);
    void deliver(Side &from, wendl::Json envelope);
};

} // namespace wendloper
