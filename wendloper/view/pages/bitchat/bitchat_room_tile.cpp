/*
 * Decides whether the Bitchat row is visible and whether a tap on it may open the room. Setup goes
 * from begin to attach, which forwards the change signals of the discovery runtime and of its mode
 * runtime to changed, so that shown is read again. A tap tests everything anew at the moment of
 * the press, and dispose ends the tile for good.
 */
#include "view/pages/bitchat/bitchat_room_tile.h"

#include "platform/application_state.h"
#include "platform/foreground_gate.h"
#include "service/bitchat/bitchat_mode_runtime.h"
#include "service/core/app_services.h"
#include "transport/bitchat/bitchat_discovery_runtime.h"
#include "view/pages/bitchat/bitchat_room_page.h"
#include "view/pages/home/home_ports.h"
#include "view/pages/root/pages_log.h"
#include "view/widgets/page_model.h"

namespace wendloper {

BitchatRoomTile::BitchatRoomTile(QObject *parent) : QObject(parent) {}

BitchatRoomTile::~BitchatRoomTile()
{
    dispose();
}

void BitchatRoomTile::begin()
{
    if (attached_ || disposed_) {
        return;
    }
    PageModel::attach(this, lcPages, "Failed to attach the Bitchat room tile to its services:",
                      [&](AppServices &services) {
                          attach(services, registeredOrNone<BitchatDiscoveryRuntime>(services));
                      });
}

void BitchatRoomTile::attach(AppServices &services, std::shared_ptr<BitchatDiscoveryRuntime> runtime)
{
    if (attached_ || disposed_) {
        return;
    }
    attached_ = true;
    services_ = &services;
    lifecycle_ = registeredOrNone<ApplicationState>(services);
    runtime_ = std::move(runtime);
    // Without a registered runtime the tile still counts as attached, and shown stays false.
    if (runtime_) {
        runtimeSubscription_ = connect(runtime_.get(), &AppLifecycle::changed, this, &BitchatRoomTile::changed);
        modeSubscription_ =
            connect(&runtime_->modeRuntime(), &AppLifecycle::changed, this, &BitchatRoomTile::changed);
    }
    Q_EMIT changed();
}

bool BitchatRoomTile::shown() const
{
    if (!attached_ || disposed_ || !runtime_) {
        return false;
    }
    // A throw from either runtime call hides the row instead of leaving the property getter.
    try {
        return runtime_->current() && runtime_->modeRuntime().canRead();
    } catch (...) {
        return false;
    }
}

void BitchatRoomTile::setActive(bool active)
{
    if (active == active_) {
        return;
    }
    active_ = active;
    Q_EMIT changed();
}

bool BitchatRoomTile::tap(QObject *context)
{
    if (!active_ || !shown()) {
        return false;
    }
    // A missing ApplicationState or gate does not block the tap; only one that is present and
    // answers no does.
    if (lifecycle_ && !lifecycle_->resumed()) {
        return false;
    }
    // The gate as registered now: the window's focus is read at the tap.
    const std::shared_ptr<ForegroundGate> gate = registeredOrNone<ForegroundGate>(*services_);
    if (gate && !gate->appHasForegroundFocus()) {
        return false;
    }
    openBitchatRoom(context);
    return true;
}

void BitchatRoomTile::dispose()
{
    if (disposed_) {
        return;
    }
    // The flag stays set, so a later begin or attach returns at once and shown is false.
    disposed_ = true;
    disconnect(runtimeSubscription_);
    disconnect(modeSubscription_);
    runtime_.reset();
}

} // namespace wendloper
