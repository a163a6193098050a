#pragma once

// Channels that pass every call through to the in-process channels but can hold the answer to a
// "capturePoint" (or another method) until a test lets it go: the engine has seen the call, the bridge still waits
// for its fix. A "fencePoint" ends the held requests with a reply that confirms nothing.

#include "platform/platform_channels.h"

#include "core/async.h"

#include <QVariantMap>

#include <memory>
#include <vector>

namespace wendloper {

class HeldPointChannels final : public platform::PlatformChannels {
public:
    explicit HeldPointChannels(std::shared_ptr<platform::InProcessPlatformChannels> inner) : inner_(std::move(inner)) {}

    QCoro::Task<QVariant> invokeMethod(QString channel, QString method, QVariant arguments) override
    {
        const std::shared_ptr<platform::InProcessPlatformChannels> inner = inner_;
        if (method == QStringLiteral("fencePoint")) {
            for (wendl::Completer<bool> &gate : std::exchange(held_, {})) {
                gate.complete(false);
            }
        }
        const bool hold =
            (holding && method == QStringLiteral("capturePoint")) || (!alsoHeld.isEmpty() && method == alsoHeld);
        QVariant reply = co_await inner->invokeMethod(std::move(channel), std::move(method), std::move(arguments));
        if (hold) {
            wendl::Completer<bool> gate;
            held_.push_back(gate);
            if (!co_await gate.future()) {
                co_return QVariantMap{{QStringLiteral("version"), 1}};
            }
        }
        co_return reply;
    }
    void setMethodCallHandler(const QString &channel, platform::MethodHandler handler) override
    {
        inner_->setMethodCallHandler(channel, std::move(handler));
    }

    // Whether "capturePoint" answers wait for `release`.
    bool holding = false;
    // Another method whose answers wait for `release` (a fence ends them unconfirmed too).
    QString alsoHeld;
    std::size_t held() const { return held_.size(); }
    // Lets every held answer go as the engine gave it.
    void release()
    {
        for (wendl::Completer<bool> &gate : std::exchange(held_, {})) {
            gate.complete(true);
        }
    }

private:
    std::shared_ptr<platform::InProcessPlatformChannels> inner_;
    std::vector<wendl::Completer<bool>> held_;
};

} // namespace wendloper
