#pragma once

#include "core/async.h"
#include "platform/in_memory_service_bus.h"
#include "platform/service_publisher.h"

#include <QStringList>

#include <vector>

namespace wendl {

// A service publisher held in memory, for tests: records what was started and stopped, and can
// hold starts until released or make them fail. With a bus, what it announces is also announced
// there under `addresses`, and withdrawn when stopped.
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
    InMemoryServiceBus *bus = nullptr;
    QStringList addresses{QStringLiteral("127.0.0.1")};
};

} // namespace wendl
