#pragma once

// The backend the fast-lane coordinator holds: maps each medium to the backend that serves it,
// merges their capabilities and lets one medium at a time own the temporary radio.

#include "core/async.h"
#include "fastlane/fast_lane_backend.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <map>
#include <memory>
#include <optional>

namespace wendloper {

class CompositeFastLaneBackend final : public wendl::FastLaneBackend {
public:
    using Backends = std::map<wendl::FastLaneMedium, std::shared_ptr<wendl::FastLaneBackend>>;

    CompositeFastLaneBackend(wendl::FastLanePlatform platform, Backends backends);
    ~CompositeFastLaneBackend() override;
    CompositeFastLaneBackend(const CompositeFastLaneBackend &) = delete;
    CompositeFastLaneBackend &operator=(const CompositeFastLaneBackend &) = delete;

    // A backend whose answer fails is left out; a closed composite lists no media.
    QCoro::Task<wendl::FastLaneCapabilities> capabilities() override;
    // StateError "Temporary radio already owned or unavailable" while a token owns the radio, once
    // closed or for a medium no backend serves; "Temporary preparation cancelled" when the token
    // lost its ownership while its backend prepared. Closing the lane releases the radio.
    QCoro::Task<std::shared_ptr<wendl::PreparedFastLane>> prepare(wendl::FastLanePreparation preparation) override;
    // Only the owned token does anything; concurrent calls share one stop.
    QCoro::Task<> cancel(QString token) override;
    QCoro::Task<> close() override;
    bool offersParameters() const override { return true; }
    // The medium's backend's own parameters, or an empty map when it has none.
    QCoro::Task<wendl::Json> createOfferParameters(wendl::FastLaneMedium medium) override;

    std::optional<QString> ownedToken() const;
    // The backend that serves `medium`, or none.
    std::shared_ptr<wendl::FastLaneBackend> backendFor(wendl::FastLaneMedium medium) const;
    bool isClosed() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace wendloper
