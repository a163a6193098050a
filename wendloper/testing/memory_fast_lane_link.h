#pragma once

// One end of an in-memory link, as a raw fast-lane link. pair() gives both ends of one link;
// closing either closes both.

#include "fastlane/fast_lane_backend.h"
#include "session/memory_session_link.h"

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

} // namespace wendloper
