#pragma once

// The Windows hotspot driver: joins temporary networks through the WLAN worker and never hosts.
// One token at a time; the worker is started on first use and kept until the driver closes.

#include "core/async.h"
#include "lan/hotspot_native.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class WindowsWlanClient;

class WindowsHotspotNative final : public wendl::HotspotNative {
public:
    using WorkerFactory = std::function<QCoro::Task<std::unique_ptr<WindowsWlanClient>>()>;

    // The worker over the system's Wi-Fi access.
    WindowsHotspotNative();
    explicit WindowsHotspotNative(WorkerFactory factory);
    ~WindowsHotspotNative() override;

    // canJoin when the worker reports a WLAN interface; never canHost.
    QCoro::Task<wendl::HotspotNativeState> state() override;
    // UnsupportedError "Windows does not host this hotspot".
    QCoro::Task<wendl::HotspotHostNetwork> host(QString token) override;
    // StateError "Windows WLAN unavailable or already owned" / "Windows WLAN preparation
    // cancelled"; HotspotPermissionRequired, HotspotPublicNetworkRequired; FormatError "Invalid
    // WLAN interface binding"; other WindowsWlanFailure codes unchanged. The token stays owned
    // until it is stopped.
    QCoro::Task<wendl::HotspotJoinedNetwork> join(QString token, wendl::HotspotParameters parameters) override;
    QCoro::Task<> stop(QString token) override;
    QCoro::Task<> close() override;
    // Ended from the start: this driver never reports a lost network.
    wendl::HotspotLostTokens &lostTokens() override { return lostTokens_; }

private:
    QCoro::Task<std::shared_ptr<WindowsWlanClient>> worker();
    // The driver closes, the token is no longer owned or a stop is in progress.
    bool cancelled(const QString &token) const;
    QCoro::Task<> stopOnce(QString token);
    QCoro::Task<> closeOnce();

    WorkerFactory factory_;
    std::optional<wendl::Future<std::shared_ptr<WindowsWlanClient>>> worker_;
    std::optional<QString> token_;
    bool closing_ = false;
    bool closed_ = false;
    wendl::SharedTask<void> stop_;
    wendl::SharedTask<void> close_;
    wendl::HotspotLostTokens lostTokens_;
};

} // namespace wendloper
