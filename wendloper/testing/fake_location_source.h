#pragma once

#include "service/safety/location_source.h"

#include <optional>
#include <vector>

namespace wendloper {

// In-memory position source for tests: gives the position it is handed or fails with the issue
// it is told, answers the authorisation it is told, and records every settings request.
class FakeLocationSource final : public AuthorizedLocationSource {
public:
    std::optional<wendl::SharedLocation> location;
    LocationIssue issue = LocationIssue::unsupported;
    bool allowed = false;
    std::vector<LocationIssue> settingsOpened;

    QCoro::Task<wendl::SharedLocation> currentLocation() override
    {
        if (!location) {
            throw LocationUnavailableError(issue);
        }
        co_return *location;
    }
    QCoro::Task<> openSettings(LocationIssue requested) override
    {
        settingsOpened.push_back(requested);
        co_return;
    }
    QCoro::Task<bool> authorized() override { co_return allowed; }
};

} // namespace wendloper
