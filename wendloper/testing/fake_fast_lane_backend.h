#pragma once

// A scriptable fast-lane backend. Backends that share one medium hand both ends of one in-memory
// link to the two preparations of a token; a script may fail a preparation or its connection, or
// hold the connection until the lane is closed.

#include "fastlane/fast_lane_backend.h"
#include "testing/memory_fast_lane_link.h"

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace wendloper {

class FakeFastLaneBackend final : public wendl::FastLaneBackend {
public:
    // The links of each token, made on the first preparation of either side.
    struct Medium {
        std::map<QString, std::pair<std::shared_ptr<MemoryFastLaneLink>, std::shared_ptr<MemoryFastLaneLink>>> links;
    };

    class Prepared final : public wendl::PreparedFastLane {
    public:
        wendl::Future<std::shared_ptr<wendl::FastLaneLink>> connection() override { return link.future(); }
        wendl::Json parameters() const override { return readyParameters; }
        // Tears down the link it gave, as a medium does when it stops.
        QCoro::Task<> close() override
        {
            ++closes;
            if (!link.isCompleted()) {
                link.fail(wendl::StateError(QStringLiteral("Fast lane preparation closed")));
            }
            if (given) {
                co_await given->close();
            }
        }

        wendl::Completer<std::shared_ptr<wendl::FastLaneLink>> link;
        std::shared_ptr<MemoryFastLaneLink> given;
        wendl::Json readyParameters = wendl::Json::object();
        int closes = 0;
    };

    FakeFastLaneBackend(std::shared_ptr<Medium> medium, int side, wendl::FastLaneCapabilities capabilities)
        : caps(std::move(capabilities)), medium_(std::move(medium)), side_(side)
    {
    }

    QCoro::Task<wendl::FastLaneCapabilities> capabilities() override
    {
        if (capabilitiesHeld) {
            const wendl::Future<void> released = capabilitiesHeld->future();
            co_await released;
        }
        co_return wendl::FastLaneCapabilities(caps);
    }

    QCoro::Task<std::shared_ptr<wendl::PreparedFastLane>> prepare(wendl::FastLanePreparation preparation) override
    {
        preparations.push_back(preparation);
        if (prepareFailure) {
            if (std::exception_ptr failure = prepareFailure(preparation)) {
                std::rethrow_exception(failure);
            }
        }
        active.insert(preparation.token);
        auto prepared = std::make_shared<Prepared>();
        lanes.push_back(prepared);
        if (connectionFailure) {
            if (std::exception_ptr failure = connectionFailure(preparation)) {
                prepared->link.fail(failure);
                co_return prepared;
            }
        }
        if (connect) {
            auto &pair = medium_->links[preparation.token];
            if (!pair.first) {
                pair = MemoryFastLaneLink::pair();
            }
            prepared->given = side_ == 0 ? pair.first : pair.second;
            prepared->link.complete(std::static_pointer_cast<wendl::FastLaneLink>(prepared->given));
        }
        co_return prepared;
    }

    QCoro::Task<> cancel(QString token) override
    {
        cancelled.push_back(token);
        active.erase(token);
        co_return;
    }

    QCoro::Task<> close() override
    {
        closed = true;
        co_return;
    }

    wendl::FastLaneCapabilities caps;
    // While set and not completed, the capabilities do not come.
    std::optional<wendl::Completer<void>> capabilitiesHeld;
    // Answers a failure to raise from prepare, or none.
    std::function<std::exception_ptr(const wendl::FastLanePreparation &)> prepareFailure;
    // Answers a failure for the lane's connection, or none.
    std::function<std::exception_ptr(const wendl::FastLanePreparation &)> connectionFailure;
    // False: connections wait until their lane is closed.
    bool connect = true;

    std::vector<wendl::FastLanePreparation> preparations;
    std::vector<std::shared_ptr<Prepared>> lanes;
    std::vector<QString> cancelled;
    // Tokens prepared and not cancelled.
    std::set<QString> active;
    bool closed = false;

private:
    std::shared_ptr<Medium> medium_;
    int side_;
};

} // namespace wendloper
