#pragma once

// A fast lane that records what it was asked to send and fails with `failure` when one is set.

#include "transport/features/authenticated_fast_lane.h"

#include "core/errors.h"

#include <QString>

#include <optional>
#include <vector>

namespace wendloper {

class FakeAuthenticatedFastLane final : public AuthenticatedFastLane {
public:
    struct Sent {
        QByteArray bytes;
        bool waitForReceipt = false;
        wendl::TransmissionPriority priority = wendl::TransmissionPriority::message;
    };

    bool connected() const override { return isConnected; }
    wendl::SecureSession *session() const override { return nullptr; }
    QCoro::Task<> send(QByteArray bytes, bool waitForReceipt, wendl::TransmissionPriority priority) override
    {
        if (failure) {
            wendl::raise<wendl::StateError>(*failure);
        }
        sent.push_back(Sent{std::move(bytes), waitForReceipt, priority});
        co_return;
    }

    bool isConnected = true;
    std::optional<QString> failure;
    std::vector<Sent> sent;
};

} // namespace wendloper
