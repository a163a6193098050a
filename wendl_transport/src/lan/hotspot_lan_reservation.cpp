/*
 * Claims the LAN transport for a temporary network in three steps: pause, host an invitation,
 * close. All of them work on one shared State, held by pointer so that a coroutine still running
 * keeps it alive after the reservation object is gone. The first pause starts beginPause, and its
 * stored future is what hosting and closing later wait on. Closing marks the State first, so a
 * pause or hosting call in progress notices it when it resumes, then releases the pause.
 */
#include "lan/hotspot_lan_reservation.h"

#include "core/errors.h"
#include "lan/lan_hosting_pause.h"

namespace wendl {

struct HotspotLanReservation::State {
    // Becomes null when the transport is destroyed, which beginPause reports with the same error
    // as a busy network.
    QPointer<LanTransport> transport;
    Callback onPaused;
    Callback onResumed;
    std::shared_ptr<LanHostingPause> pause;
    std::optional<Future<void>> pauseStart;
    std::optional<Future<void>> closeResult;
    bool closed = false;
    bool released = false;
};

namespace {

using Shared = std::shared_ptr<HotspotLanReservation::State>;

QCoro::Task<> beginPause(Shared state)
{
    if (!state->transport) {
        raise<StateError>("Local network is in use");
    }
    QCoro::Task<std::shared_ptr<LanHostingPause>> pausing = state->transport->pauseForTemporaryNetwork();
    state->pause = co_await std::move(pausing);
    // A close may have come while the transport was pausing. The pause is stored before this
    // check, so endReservation still finds and releases it, but onPaused is skipped.
    if (!state->closed) {
        QCoro::Task<> paused = state->onPaused();
        co_await std::move(paused);
    }
}

QCoro::Task<> endReservation(Shared state)
{
    // Set before the first wait, so pause and hostInvitation refuse new work while the release is
    // still pending.
    state->closed = true;
    // The start has to finish first because state->pause is assigned partway through it; an
    // earlier look could find null and leave a pause that arrives later unreleased.
    if (state->pauseStart) {
        Future<void> start = *state->pauseStart;
        co_await start.settled();
    }
    if (state->pause && !state->released) {
        state->pause->release();
        QCoro::Task<> resumed = state->onResumed();
        co_await std::move(resumed);
        // Set last: if release or onResumed throws, this stays false and the next close goes
        // through both again.
        state->released = true;
    }
}

} // namespace

HotspotLanReservation::HotspotLanReservation(LanTransport &transport, Callback onPaused, Callback onResumed)
    : state_(std::make_shared<State>())
{
    state_->transport = &transport;
    state_->onPaused = std::move(onPaused);
    state_->onResumed = std::move(onResumed);
}

HotspotLanReservation::~HotspotLanReservation() = default;

Future<void> HotspotLanReservation::pause()
{
    if (state_->closed) {
        return Future<void>::failed(std::make_exception_ptr(StateError(QStringLiteral("LAN reservation closed"))));
    }
    if (!state_->pauseStart) {
        state_->pauseStart = share(beginPause(state_));
    }
    return *state_->pauseStart;
}

QCoro::Task<LanInvitationHost *> HotspotLanReservation::hostInvitation(std::shared_ptr<AppInvitation> invitation,
                                                                       std::optional<QSet<QString>> bindAddresses,
                                                                       LanHost::Content content,
                                                                       LanTransport::CurrentOverride current,
                                                                       LanHost::StreamContent streamContent)
{
    Shared state = state_;
    if (state->closed || !state->pauseStart) {
        raise<StateError>("Temporary network not reserved");
    }
    Future<void> start = *state->pauseStart;
    co_await start;
    // Checked again because close may have run while this call waited for the pause to start.
    if (state->closed || !state->pause) {
        raise<StateError>("Temporary network reservation ended");
    }
    std::shared_ptr<LanHostingPause> pause = state->pause;
    QCoro::Task<LanInvitationHost *> hosting = pause->hostInvitation(
        std::move(invitation), std::move(bindAddresses), std::move(content), std::move(current), std::move(streamContent));
    co_return co_await std::move(hosting);
}

Future<void> HotspotLanReservation::close()
{
    // A close that is running or has succeeded is shared; one that finished with an error is
    // replaced by a new run.
    if (state_->closeResult && !(state_->closeResult->isReady() && state_->closeResult->hasError())) {
        return *state_->closeResult;
    }
    state_->closeResult = share(endReservation(state_));
    return *state_->closeResult;
}

bool HotspotLanReservation::isClosed() const
{
    return state_->closed;
}

bool HotspotLanReservation::isReleased() const
{
    return state_->released;
}

} // namespace wendl
