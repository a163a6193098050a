#pragma once

// The hotspot this device hosts for one app-sharing operation: the user's confirmation, LAN
// hosting paused through a reservation, the radios, the hosted network, and one teardown.

#include "core/async.h"
#include "lan/hotspot_native.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace wendl {
class HotspotLanReservation;
}

namespace wendloper {

class AppSharingHotspot {
public:
    // Both take the currency test and the retired signal.
    using Question = std::function<QCoro::Task<bool>(std::function<bool()> current, wendl::Future<void> retired)>;
    using Teardown = std::function<QCoro::Task<>()>;
    using ReservationFactory = std::function<std::shared_ptr<wendl::HotspotLanReservation>()>;

    // Listens to the driver's lost tokens at once: the own token, an error or the stream's end
    // (at once for a driver that never hosts) is a network loss, which retires and closes it.
    AppSharingHotspot(Question confirmation, Teardown onStop, ReservationFactory reservations,
                      std::function<bool()> owner, std::shared_ptr<wendl::HotspotNative> driver, Question radios);
    ~AppSharingHotspot();
    AppSharingHotspot(const AppSharingHotspot &) = delete;
    AppSharingHotspot &operator=(const AppSharingHotspot &) = delete;

    // 24 characters of base64url over 18 secure random bytes.
    const QString &token() const;
    // One start for every call while current. StateError "Sharing network ended", "Sharing network
    // unavailable", "Sharing network was not approved"; HotspotPermissionRequired for radios
    // refused; the reservation's and the driver's failures.
    wendl::Future<wendl::HotspotHostNetwork> start();
    // False once retired; an owner test that no longer gives true retires it (a throwing one
    // retires it and rethrows).
    bool current();
    // The hosted network while current.
    std::optional<wendl::HotspotHostNetwork> network();
    // StateError "Sharing network ended" when not current, "Sharing network is not ready" before
    // the network.
    std::shared_ptr<wendl::HotspotLanReservation> reservation();
    // The one teardown; calls while it runs share it, after success it is done at once, after a
    // failure the next call runs it again. Any failed step keeps the reservation and the
    // lost-token subscription, so LAN hosting stays paused while the network may be in use.
    wendl::Future<void> close();

    bool isRetired() const;
    bool isClosed() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace wendloper
