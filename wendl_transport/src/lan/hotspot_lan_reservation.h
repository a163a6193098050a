#pragma once

#include "core/async.h"
#include "lan/lan_host.h"
#include "lan/lan_transport.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QSet>

#include <functional>
#include <memory>
#include <optional>

namespace wendl {

class AppInvitation;
class LanHostingPause;
class LanInvitationHost;

// A claim on the LAN transport for the lifetime of one temporary network: pauses its hosting once,
// lets one invitation be hosted under that pause and restores hosting when closed. Used once.
class HotspotLanReservation {
public:
    using Callback = std::function<QCoro::Task<>()>;

    // `onPaused` runs once hosting is paused, `onResumed` once the pause has been released.
    HotspotLanReservation(LanTransport &transport, Callback onPaused, Callback onResumed);
    ~HotspotLanReservation();
    HotspotLanReservation(const HotspotLanReservation &) = delete;
    HotspotLanReservation &operator=(const HotspotLanReservation &) = delete;

    // Completes once hosting is paused; every call shares the first one's result, a failure
    // included. StateError "LAN reservation closed"; the transport's "Local network is in use".
    Future<void> pause();
    // StateError "Temporary network not reserved", "Temporary network reservation ended".
    QCoro::Task<LanInvitationHost *> hostInvitation(std::shared_ptr<AppInvitation> invitation,
                                                    std::optional<QSet<QString>> bindAddresses,
                                                    LanHost::Content content, LanTransport::CurrentOverride current,
                                                    LanHost::StreamContent streamContent);
    // Runs once; after a failure (such as "Temporary invitation still owns its listener") the
    // next call tries again.
    Future<void> close();
    bool isClosed() const;
    bool isReleased() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace wendl
