#pragma once

// Backends on the simulated radio: each node is a FakeBlePlugin with a UniversalBleBackend on it,
// recording every event the backend emits. All nodes share one manual clock.

#include "platform/ble_plugin.h"
#include "testing/fake_ble_air.h"
#include "testing/fake_ble_plugin.h"
#include "transport/ble/universal_ble_backend.h"

#include "core/async.h"
#include "core/errors.h"
#include "core/protocol_clock.h"
#include "core/time_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace wendloper::test {

struct BleNode {
    BleNode(platform::FakeBleAir &air, const QString &address, wendl::ProtocolNow now)
        : plugin(air, address), backend(std::move(now), plugin)
    {
        QObject::connect(&backend, &UniversalBleBackend::events, &backend,
                         [this](const BleEvent &event) { events.push_back(event); });
        QObject::connect(&backend, &UniversalBleBackend::eventsClosed, &backend, [this] { closed = true; });
    }

    int count(BleEventType type, BleRole role) const
    {
        return int(std::count_if(events.begin(), events.end(),
                                 [&](const BleEvent &e) { return e.type == type && e.role == role; }));
    }
    std::vector<BleEvent> of(BleEventType type) const
    {
        std::vector<BleEvent> out;
        std::copy_if(events.begin(), events.end(), std::back_inserter(out),
                     [&](const BleEvent &e) { return e.type == type; });
        return out;
    }

    platform::FakeBlePlugin plugin;
    UniversalBleBackend backend;
    std::vector<BleEvent> events;
    bool closed = false;
};

struct BleAirFixture : ::testing::Test {
    static constexpr const char *addressA = "AA:BB:CC:00:00:0A";
    static constexpr const char *addressB = "AA:BB:CC:00:00:0B";

    wendl::ManualTimeSource time;
    wendl::ProtocolClock clock{time};
    platform::FakeBleAir air{time, 7};
    std::vector<std::unique_ptr<BleNode>> nodes;

    BleNode &node(const char *address)
    {
        nodes.push_back(std::make_unique<BleNode>(air, QString::fromLatin1(address), clock.nowFunction()));
        return *nodes.back();
    }

    ~BleAirFixture() override
    {
        // Lets pending radio steps finish while every node still exists.
        time.advance(std::chrono::seconds(1));
    }

    // Moves the clock in 1 ms steps until `result` settles.
    template<typename T>
    void runUntil(const wendl::Future<T> &result, wendl::Micros limit = std::chrono::seconds(30))
    {
        for (wendl::Micros waited{0}; !result.isReady() && waited < limit; waited += std::chrono::milliseconds(1)) {
            time.advance(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(result.isReady()) << "still pending after " << limit.count() << " us";
    }

    // Runs a task to its end on the manual clock; rethrows its error.
    template<typename T>
    wendl::detail::Stored<T> drive(QCoro::Task<T> task)
    {
        wendl::Future<T> result = wendl::share(std::move(task));
        runUntil(result);
        return result.result();
    }
    void drive(wendl::Future<void> future)
    {
        runUntil(future);
        future.result();
    }

    // The error text of a task that must fail.
    template<typename T>
    QString failure(QCoro::Task<T> task)
    {
        wendl::Future<T> result = wendl::share(std::move(task));
        runUntil(result);
        if (!result.hasError()) {
            ADD_FAILURE() << "no error";
            return {};
        }
        return wendl::exceptionMessage(result.error());
    }

    // B as a peripheral that publishes and advertises the own service.
    void startPeripheral(BleNode &peripheral)
    {
        drive(peripheral.backend.capabilities());
        drive(peripheral.backend.startPeripheral());
    }
};

} // namespace wendloper::test
