#pragma once

// One end of an in-memory link, as a raw fast-lane link. pair() gives both ends of one link;
// closing either closes both.

#include "core/time_source.h"
#include "fastlane/fast_lane_backend.h"
#include "session/memory_session_link.h"
#include "support/secure_session_harness.h"
#include "transport/features/authenticated_fast_lane.h"

#include <memory>
#include <utility>

namespace wendloper {

class MemoryFastLaneLink final : public wendl::FastLaneLink {
public:
    MemoryFastLaneLink(std::shared_ptr<wendl::MemorySessionLink> link, int side)
        : link_(std::move(link)), side_(side)
    {
    }

    static std::pair<std::shared_ptr<MemoryFastLaneLink>, std::shared_ptr<MemoryFastLaneLink>> pair()
    {
        auto link = std::make_shared<wendl::MemorySessionLink>();
        return {std::make_shared<MemoryFastLaneLink>(link, 0), std::make_shared<MemoryFastLaneLink>(link, 1)};
    }

    wendl::SessionIncoming &incoming() override { return link_->incoming(side_); }
    QCoro::Task<> write(QByteArray bytes) override { return link_->write(side_, std::move(bytes)); }
    QCoro::Task<> close() override { return link_->close(); }

    wendl::MemorySessionLink &link() const { return *link_; }
    int side() const { return side_; }

private:
    std::shared_ptr<wendl::MemorySessionLink> link_;
    int side_;
};

// The parts of a lane's setup that are one side's own: its identities, the clock and its current
// discovery proof (generation 3). Data is dropped unless the caller sets onData.
inline AuthenticatedFastLane::Setup ownLaneSetup(const wendl::test::SessionIdentities &ids,
                                                 wendl::ManualTimeSource &time)
{
    AuthenticatedFastLane::Setup setup;
    setup.now = [&time] { return time.now(); };
    setup.time = &time;
    setup.currentDiscoveryProof = [&ids] {
        return wendl::SessionDiscoveryProof{3, ids.publicIdentity, ids.publicProfile};
    };
    setup.privateIdentity = ids.privateIdentity;
    setup.privateProfile = ids.privateProfile;
    setup.proof = setup.currentDiscoveryProof();
    setup.onData = [](QByteArray) -> QCoro::Task<> { co_return; };
    return setup;
}

} // namespace wendloper
