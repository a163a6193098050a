#pragma once

#include "core/async.h"
#include "platform/service_publisher.h"

#include <vector>

namespace wendl {

// A service publisher held in memory, for tests: records what was started and stopped, and can
// hold starts until released or make them fail.
class InMemoryServicePublisher final : public ServicePublisher {
public:
    std::unique_ptr<ServicePublication> publication(LocalService service) override;

    // Completes the starts held so far.
    void releaseStarts();

    bool holdStarts = false;
    bool failStarts = false;
    std::vector<LocalService> started;
    std::vector<LocalService> stopped;
    // The services announced now.
    std::vector<LocalService> announced;
    std::vector<Completer<void>> heldStarts;
};

} // namespace wendl
