#pragma once

// Fast lanes of transport test stacks over one in-memory medium, in place of the hotspot: a stack
// whose platform takes side(0) joins, one with side(1) hosts. A lane opened between them is real:
// its two ends authenticate over the medium's link, which a test can close or fail.

#include "model/application_envelope.h"
#include "service/messaging/messaging_transport.h"
#include "testing/fake_fast_lane_backend.h"

#include "core/timestamp.h"

#include <array>
#include <functional>
#include <map>
#include <memory>

namespace wendloper {

class FastLaneLease;
class MessageService;
class TransportService;

class MemoryFastLanes {
public:
    using Media = std::map<wendl::FastLaneMedium, std::shared_ptr<wendl::FastLaneBackend>>;

    // The media for a stack's platform on `side`.
    std::function<Media()> side(int side);
    // The backend of `side`, once its stack first used its fast lanes; none otherwise.
    FakeFastLaneBackend *backend(int side) const { return backends_[std::size_t(side)].get(); }
    // The link end of the lane `side` was given last.
    const std::shared_ptr<MemoryFastLaneLink> &lastLink(int side) const { return backend(side)->lanes.back()->given; }

private:
    std::shared_ptr<FakeFastLaneBackend::Medium> medium_ = std::make_shared<FakeFastLaneBackend::Medium>();
    std::array<std::shared_ptr<FakeFastLaneBackend>, 2> backends_;
};

// A file of 1000 bytes that `from` offers `to`, since a lane is only for a file the receiver
// takes: the offer as `to`'s messaging would have it from `from`, and the lane request for it.
struct LaneFileOffer {
    ApplicationEnvelope offer;
    FileLaneRequest request;
};
LaneFileOffer laneFileOffer(wendl::Timestamp now, const QString &fromId, const QString &fromName, const QString &toId,
                            const QString &toName);

// `from` opens a fast lane to `to` for a file that `to`'s messaging takes (its offer handed to
// `toMessages` as if it had come from `from`); `step` moves the work on. The lease once both
// stacks hold the lane, or none after about a minute of steps.
std::shared_ptr<FastLaneLease> openMemoryFastLane(TransportService &from, TransportService &to,
                                                  MessageService &toMessages, const std::function<void()> &step);

} // namespace wendloper
