/*
 * Recomputes the power schedule in _apply() on each change of its inputs and passes it on when it
 * differs from the last. Battery readings arrive asynchronously through refresh(), asked for by
 * the source's signals, a timer and a return to the foreground. A generation counter, raised on
 * each eligibility change and on close, marks older readings and callbacks as stale. Nothing is
 * observed before onInit(), and onClose() ends the observations before it waits for queued work.
 */
#include "transport/ble/battery_mode_service.h"

#include "platform/application_state.h"
#include "platform/signal_observation.h"

namespace wendloper {

namespace {

QCoro::Task<> noStep()
{
    co_return;
}

} // namespace

BatteryModeService::BatteryModeService(QBindable<int> bluetoothLinks, QBindable<bool> communicationAllowed,
                                       bool foreground, ScheduleCallback setPowerSchedule,
                                       QBindable<RelayModeState> relayState, BatterySource &battery,
                                       wendl::TimeSource &time, ApplicationState *lifecycle)
    : bluetoothLinks_(bluetoothLinks), communicationAllowed_(communicationAllowed),
      setPowerSchedule_(std::move(setPowerSchedule)), relayState_(relayState), battery_(&battery), time_(time),
      lifecycle_(lifecycle), foreground_(foreground)
{
}

BatteryModeService::~BatteryModeService()
{
    cancelChanges();
    // onClose() empties this list, so after a regular close nothing is ended twice.
    for (const std::function<void()> &end : observations_) {
        end();
    }
}

void BatteryModeService::onInit()
{
    if (lifecycle_) {
        lifecycleObservation_ = connect(lifecycle_.data(), &ApplicationState::resumedChanged, this,
                                        [this] { didChangeAppLifecycleState(lifecycle_ && lifecycle_->resumed()); });
    }
    observations_.push_back(observe<bool>(communicationAllowed_, [this](const bool &) { _eligibilityChanged(); }));
    observations_.push_back(observe<int>(bluetoothLinks_, [this](const int &) { _apply(); }));
    observations_.push_back(observe<RelayModeState>(relayState_, [this](const RelayModeState &) { _apply(); }));
    // The first schedule comes from this call, and where communication is allowed the first
    // battery read too.
    _eligibilityChanged();
}

bool BatteryModeService::_valid(std::uint64_t generation) const
{
    // Work started under an older generation fails here even when communication is allowed again:
    // a read begun at generation 3 is dropped after an off and on, which leave 5.
    return !closing_ && communicationAllowed_.value() && generation == generation_;
}

void BatteryModeService::didChangeAppLifecycleState(bool resumed)
{
    foreground_ = resumed;
    _apply();
    if (foreground_) {
        wendl::runDetached(refresh(), QStringLiteral("Battery refresh"));
    }
}

void BatteryModeService::_apply()
{
    if (closing_) {
        return;
    }
    // While communication is not allowed, the default inputs, a foreground of true and no active
    // link are resolved, whatever the real state is.
    PowerScheduleInputs inputs;
    bool foreground = true;
    bool active = false;
    if (communicationAllowed_.value()) {
        inputs.batteryPercent = lastReading_.percent;
        inputs.charging = lastReading_.charging;
        inputs.poweredRelay = relayState_.value() == RelayModeState::active;
        foreground = foreground_;
        active = bluetoothLinks_.value() > 0;
    }
    const PowerSchedule shown = PowerSchedule::resolve(foreground, active, inputs);
    // Band and mode are published before the comparison below, since they can change while the
    // links' scan and interval stay the same.
    batteryBand_ = shown.band();
    powerMode_ = shown.mode();
    // Relay mode asks for its own performance through the relay mode service.
    inputs.poweredRelay = false;
    const PowerSchedule links = PowerSchedule::resolve(foreground, active, inputs);
    if (lastApplied_ && lastApplied_->sameScanAs(links)
        && lastApplied_->announcementInterval() == links.announcementInterval()) {
        return;
    }
    lastApplied_ = links;
    if (setPowerSchedule_) {
        setPowerSchedule_(links);
    }
}

void BatteryModeService::_eligibilityChanged()
{
    const std::uint64_t generation = ++generation_;
    refreshAgain_ = false;
    lastReading_ = {};
    _apply();
    if (!communicationAllowed_.value()) {
        refreshTimer_.reset();
    }
    QPointer<BatteryModeService> self(this);
    // A queued step may get its turn after the service is gone, hence the pointer test and the
    // empty step.
    chain_.run<void>([self, generation]() -> QCoro::Task<> {
        return self ? self->eligibilityStep(generation) : noStep();
    });
}

void BatteryModeService::cancelChanges()
{
    for (const QMetaObject::Connection &connection : changeSubscription_) {
        disconnect(connection);
    }
    changeSubscription_.clear();
}

QCoro::Task<> BatteryModeService::eligibilityStep(std::uint64_t generation)
{
    try {
        cancelChanges();
        if (!_valid(generation) || !battery_) {
            co_return;
        }
        QPointer<BatteryModeService> self(this);
        changeSubscription_.push_back(connect(battery_.data(), &BatterySource::changes, this, [this, generation] {
            if (_valid(generation)) {
                wendl::runDetached(refresh(), QStringLiteral("Battery refresh"));
            }
        }));
        changeSubscription_.push_back(connect(battery_.data(), &BatterySource::changesFailed, this, [this, generation] {
            if (_valid(generation)) {
                lastReading_ = {};
                _apply();
            }
        }));
        if (!refreshTimer_) {
            refreshTimer_ = time_.periodic(kRefreshInterval, [self, generation] {
                if (self && self->_valid(generation)) {
                    wendl::runDetached(self->refresh(), QStringLiteral("Battery refresh"));
                }
            });
        }
        co_await refresh();
    } catch (...) {
        if (_valid(generation)) {
            lastReading_ = {};
            _apply();
        }
    }
}

QCoro::Task<> BatteryModeService::refresh()
{
    if (closing_ || !communicationAllowed_.value()) {
        co_return;
    }
    if (refreshing_ && !refreshing_->isReady()) {
        refreshAgain_ = true;
        // The copy keeps the future at hand, since runRefresh() resets the member before it ends.
        // The caller waits for the running read, not for the follow-up that refreshAgain_ asks
        // for.
        const wendl::Future<void> running = *refreshing_;
        co_await running;
        co_return;
    }
    const wendl::Future<void> started = wendl::share(runRefresh(generation_));
    if (!started.isReady()) {
        refreshing_ = started;
    }
    co_await started;
}

QCoro::Task<> BatteryModeService::runRefresh(std::uint64_t generation)
{
    QPointer<BatteryModeService> self(this);
    if (_valid(generation) && battery_) {
        try {
            const BatteryReading reading = co_await battery_->read();
            if (self && self->_valid(generation)) {
                self->lastReading_ = reading;
                self->_apply();
            }
        } catch (...) {
            if (self && self->_valid(generation)) {
                self->lastReading_ = {};
                self->_apply();
            }
        }
    }
    if (!self) {
        co_return;
    }
    // The slot is emptied before the follow-up starts, or refresh() would take this ending read
    // for a running one and just set the flag again. The follow-up uses the current generation, so
    // a request made after an eligibility change gets a read of its own even if the one it met was
    // stale.
    refreshing_.reset();
    if (refreshAgain_ && !closing_ && communicationAllowed_.value()) {
        refreshAgain_ = false;
        wendl::runDetached(refresh(), QStringLiteral("Battery refresh"));
    }
}

QCoro::Task<> BatteryModeService::onClose()
{
    if (closing_) {
        co_return;
    }
    // Set first, so that _valid(), _apply() and refresh() turn away whatever is still queued or
    // returns late.
    closing_ = true;
    ++generation_;
    refreshTimer_.reset();
    for (const std::function<void()> &end : observations_) {
        end();
    }
    observations_.clear();
    disconnect(lifecycleObservation_);
    QPointer<BatteryModeService> self(this);
    const wendl::Future<void> idle = chain_.idle();
    // The service can be deleted during this wait, so no member is touched before the test below.
    co_await idle;
    if (!self) {
        co_return;
    }
    cancelChanges();
    co_await AppLifecycle::onClose();
}

} // namespace wendloper
