#pragma once

// The hotspot driver of platforms other than Windows: the same operations passed to the native
// side of the channel "wendloper_native/hotspot". That native side is not part of this build, so
// the driver is built unsupported and without source binding; tests switch both on.

#include "core/async.h"
#include "lan/hotspot_native.h"
#include "platform/platform_channels.h"

#include <QString>

#include <optional>

namespace wendloper {

// What the native side offers.
struct HotspotChannelCapabilities {
    // The native side offers hotspots.
    bool supported = false;
    // Joined sockets are bound to the hotspot interface (a source address) instead of going
    // through a local proxy.
    bool sourceBinding = false;
};

class MethodChannelHotspotNative final : public wendl::HotspotNative {
public:
    static constexpr const char *channelName = "wendloper_native/hotspot";

    explicit MethodChannelHotspotNative(platform::PlatformChannels &channels, HotspotChannelCapabilities capabilities = {});
    ~MethodChannelHotspotNative() override;

    // Both false when closing, unsupported, unanswered or failed on the native side.
    QCoro::Task<wendl::HotspotNativeState> state() override;
    // StateError "Hotspot unavailable or already owned" / "Hotspot preparation cancelled";
    // FormatError "Invalid local hotspot network".
    QCoro::Task<wendl::HotspotHostNetwork> host(QString token) override;
    // As host; FormatError "Invalid local hotspot proxy" (proxy form) or "Invalid joined hotspot
    // interface" (bound form).
    QCoro::Task<wendl::HotspotJoinedNetwork> join(QString token, wendl::HotspotParameters parameters) override;
    QCoro::Task<> stop(QString token) override;
    QCoro::Task<> close() override;
    wendl::HotspotLostTokens &lostTokens() override { return lostTokens_; }

private:
    void claim(const QString &token);
    void checkCurrent(const QString &token) const;
    QCoro::Task<> stopOnce(QString token);
    QCoro::Task<> closeOnce();

    platform::MethodChannel channel_;
    HotspotChannelCapabilities capabilities_;
    std::optional<QString> token_;
    bool closing_ = false;
    bool closed_ = false;
    wendl::SharedTask<void> stop_;
    wendl::SharedTask<void> close_;
    wendl::HotspotLostTokens lostTokens_;
};

} // namespace wendloper
