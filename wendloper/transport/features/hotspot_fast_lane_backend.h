#pragma once

// The hotspot medium of a fast lane. For one attempt it gets the user's approval, checks the
// hotspot driver, pauses LAN hosting, prepares the radios, then either hosts a hotspot and listens
// on it (listener) or waits for the peer's hotspot parameters, joins that hotspot and connects to
// it (connector). Every failure leaves no driver token, no LAN reservation and no socket behind.

#include "core/async.h"
#include "fastlane/fast_lane_backend.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>

namespace wendl {
class HotspotByteLink;
class HotspotLanReservation;
class HotspotNative;
class HotspotSockets;
} // namespace wendl

namespace wendloper {

struct HotspotRadioRequest {
    bool mayPrompt = false;
    wendl::FastLaneRole role = wendl::FastLaneRole::connector;
    std::function<bool()> stillWanted;
    wendl::Future<void> cancelled;
};

struct HotspotFastLaneBackendDeps {
    wendl::FastLanePlatform platform = wendl::FastLanePlatform::windows;
    std::shared_ptr<wendl::HotspotNative> driver;
    std::shared_ptr<wendl::HotspotSockets> sockets;
    std::function<std::shared_ptr<wendl::HotspotLanReservation>()> reservations;
    // Whether the user lets this attempt change the Wi-Fi.
    std::function<QCoro::Task<bool>(wendl::FastLanePreparation preparation, std::function<bool()> stillWanted,
                                    wendl::Future<void> cancelled)>
        approval;
    // Whether the radios are ready; may raise FastLaneDeferred.
    std::function<QCoro::Task<bool>(HotspotRadioRequest request)> prepareRadios;
    // The fast lane may be used now.
    std::function<bool()> available;
    // The LAN transport has connections that leaving the network would cut.
    std::function<bool()> sharedNetworkInUse;
    std::function<void(const wendl::FastLanePreparation &)> permissionHelp;
    std::function<void(const wendl::FastLanePreparation &)> publicNetworkHelp;
};

class HotspotFastLaneBackend final : public wendl::FastLaneBackend {
public:
    explicit HotspotFastLaneBackend(HotspotFastLaneBackendDeps deps);
    ~HotspotFastLaneBackend() override;
    HotspotFastLaneBackend(const HotspotFastLaneBackend &) = delete;
    HotspotFastLaneBackend &operator=(const HotspotFastLaneBackend &) = delete;

    QCoro::Task<wendl::FastLaneCapabilities> capabilities() override;
    // StateError "Hotspot unavailable or already owned", "Hotspot cancelled", "Hotspot role
    // unavailable", "Hotspot permission unavailable"; FastLaneApprovalRequired (after the matching
    // help was asked for a permission the driver lacks); the driver's and the sockets' failures.
    // The lane's parameters are always empty: the listener's reach the peer through the
    // preparation's publish callback.
    QCoro::Task<std::shared_ptr<wendl::PreparedFastLane>> prepare(wendl::FastLanePreparation preparation) override;
    QCoro::Task<> cancel(QString token) override;
    QCoro::Task<> close() override;

    bool hasCurrentPreparation() const;
    // The driver and the LAN reservation factory it was built with, for the app-sharing network.
    std::shared_ptr<wendl::HotspotNative> driver() const;
    std::function<std::shared_ptr<wendl::HotspotLanReservation>()> reservations() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// A hotspot socket's pull-based link as a coordinator's link: its messages are pumped into the
// link's incoming stream as they arrive.
std::shared_ptr<wendl::FastLaneLink> hotspotFastLaneLink(std::shared_ptr<wendl::HotspotByteLink> link);

} // namespace wendloper
