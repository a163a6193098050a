/*
 * Works out whether the radios should run in relay performance mode and tells the caller's
 * callback. User switches, bridge or power notices and permission changes all lead to refreshNow,
 * which derives the state from scratch instead of patching it. It uses the discovery bridge where
 * that is supported, else the desktop channel together with the stored preference. Relaying needs
 * enabled_ and desired_ both true, so clearing either one is enough to stop it. Conditions can
 * change during an await, so the steps check closed_, generation_ or the permission again before
 * they act on an answer.
 */
#include "service/relay/relay_mode_service.h"

#include "platform/preference_store.h"
#include "platform/signal_observation.h"
#include "service/relay/android_discovery_service.h"
#include "service/core/service_log.h"

#include "core/errors.h"

namespace wendloper {

RelayModeService::RelayModeService(AndroidDiscoveryService &bridge, QBindable<bool> communicationAllowed,
                                   std::function<QCoro::Task<>()> startBluetooth, PreferenceStore &preferences,
                                   std::function<void(bool)> setRelayPerformance,
                                   platform::PlatformChannels &channels, bool relaySupported)
    : bridge_(bridge), communicationAllowed_(std::move(communicationAllowed)),
      startBluetooth_(std::move(startBluetooth)), preferences_(preferences),
      setRelayPerformance_(std::move(setRelayPerformance)),
      platform_(std::make_unique<RelayPlatform>(channels, relaySupported))
{
}

// Covers a service destroyed without onClose. Both callbacks capture this, so neither may outlive
// it; std::exchange empties the observer first, so its release function runs once even if onClose
// came earlier.
RelayModeService::~RelayModeService()
{
    QObject::disconnect(changesSubscription_);
    if (allowedObserver_) {
        std::exchange(allowedObserver_, nullptr)();
    }
}

bool RelayModeService::pathExists() const
{
    return bridge_.supported() || platform_->supported();
}

QCoro::Task<> RelayModeService::ready()
{
    // ready_ is set once and not cleared, so initialize starts at most once, and callers that come
    // during or after it wait on the same future.
    if (!ready_) {
        ready_ = wendl::share(initialize());
    }
    const wendl::Future<void> ready = *ready_;
    co_await ready;
}

void RelayModeService::onInit()
{
    wendl::runDetached(initializeReporting(), QStringLiteral("Relay mode initialisation"));
}

QCoro::Task<> RelayModeService::initializeReporting()
{
    try {
        QCoro::Task<> initializing = ready();
        co_await initializing;
    } catch (const std::exception &) {
        state_ = RelayModeState::unavailable;
        qCWarning(lcService).noquote() << "Relay mode unavailable:" << wendl::describeException(std::current_exception());
    }
}

QCoro::Task<> RelayModeService::initialize()
{
    if (!pathExists()) {
        co_return;
    }
    QCoro::Task<> bridgeReady = bridge_.ready();
    co_await bridgeReady;
    // onClose may have run during the await and has then already dropped the subscriptions; going
    // on would create new ones on a closed service.
    if (closed_) {
        co_return;
    }
    enabled_ = bridge_.supported() ? bridge_.relayEnabled()
                                   : preferences_.getBool(QString::fromLatin1(kPreferenceKey)).value_or(false);
    // Without this a stored choice would not resume after a start: refreshNow takes the stopped
    // path when enabled_ is true but desired_ is false.
    desired_ = enabled_.value();
    if (bridge_.supported()) {
        changesSubscription_ =
            connect(&bridge_, &AndroidDiscoveryService::changes, this, [this] { onBridgeChange(); });
    } else {
        changesSubscription_ = connect(platform_.get(), &RelayPlatform::changes, this, [this] { refreshDetached(); });
    }
    // Losing the permission turns performance off at once, without waiting for a turn on tail_;
    // the queued refresh then withdraws the choice. When the permission returns, desired_ is still
    // false, so relaying does not start again by itself.
    allowedObserver_ = observe<bool>(communicationAllowed_, [this](const bool &allowed) {
        if (!allowed) {
            ++generation_;
            desired_ = false;
            setRelayPerformance_(false);
        }
        refreshDetached();
    });
    QCoro::Task<> first = refresh();
    co_await first;
}

void RelayModeService::onBridgeChange()
{
    // While a switch-on is under way, enabled_ is false and desired_ true, so the first half
    // passes although the bridge does not report relaying yet, and only the background permission
    // counts. Once enabled_ is true, a bridge that reports relaying off makes kept false.
    const bool kept = (!enabled() || bridge_.relayEnabled()) && (!desired() || bridge_.backgroundAllowed());
    if (!kept) {
        // The platform dropped relaying on its own.
        ++generation_;
        desired_ = false;
        // The switch that set busy_ will find its generation outdated and leave the flag alone, so
        // it has to be cleared here.
        busy_ = false;
        setRelayPerformance_(false);
    }
    refreshDetached();
}

void RelayModeService::refreshDetached()
{
    wendl::runDetached(refreshReporting(), QStringLiteral("Relay mode refresh"));
}

QCoro::Task<> RelayModeService::refreshReporting()
{
    try {
        QCoro::Task<> refreshing = refresh();
        co_await refreshing;
    } catch (const std::exception &) {
        state_ = RelayModeState::unavailable;
        qCWarning(lcService).noquote() << "Relay mode refresh failed:"
                                       << wendl::describeException(std::current_exception());
    }
}

QCoro::Task<> RelayModeService::setEnabled(bool choice, std::shared_ptr<const AppLocalizations> texts)
{
    QCoro::Task<> initializing = ready();
    co_await initializing;
    // Only switching on is refused while busy; switching off goes through and overtakes the
    // running switch by raising the generation.
    if (closed_ || (choice && busy()) || !pathExists()) {
        co_return;
    }
    const qint64 generation = ++generation_;
    // Read before the step is queued, so the bridge gets the revision that held when the choice
    // was made, not the one at the step's turn.
    const qint64 stopRevision = bridge_.relayStopRevision();
    desired_ = choice;
    // Switching off shows at once, ahead of the queued work. On the desktop, stopPending_ records
    // that the lease and the preference still have to follow; if the step fails, the next refresh
    // finishes the job.
    if (!choice) {
        if (!bridge_.supported()) {
            stopPending_ = true;
        }
        enabled_ = false;
        state_ = RelayModeState::stopped;
        setRelayPerformance_(false);
    }
    busy_ = true;

    std::exception_ptr error;
    try {
        const wendl::Future<void> step = tail_.run<void>([this, choice, generation, stopRevision, texts] {
            return switchStep(choice, generation, stopRevision, texts);
        });
        co_await step;
        // This must stay outside switchStep: refresh waits for its own turn on tail_, so a step
        // that awaited it would wait for itself.
        QCoro::Task<> refreshing = refresh();
        co_await refreshing;
    } catch (...) {
        error = std::current_exception();
    }
    // If a newer switch has begun, the numbers differ and both flags are left for that switch to
    // settle. Otherwise desired_ falls back to the confirmed value, so a failed switch-on ends
    // with both false.
    if (generation_ == generation) {
        busy_ = false;
        desired_ = enabled();
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

QCoro::Task<> RelayModeService::switchStep(bool choice, qint64 generation, qint64 stopRevision,
                                           std::shared_ptr<const AppLocalizations> texts)
{
    if (choice && !allowed()) {
        wendl::raise<wendl::StateError>(kRelayUnavailable);
    }
    if (choice) {
        // Bluetooth comes before anything is stored, so a failed start leaves the saved choice as
        // it was.
        QCoro::Task<> starting = startBluetooth_();
        co_await starting;
    }
    if (closed_ || generation_ != generation) {
        co_return; // a newer switch or a stop took over
    }
    if (choice && !allowed()) {
        co_return;
    }
    if (bridge_.supported()) {
        QCoro::Task<> switching =
            bridge_.setRelayEnabled(choice, std::move(texts), stopRevision, [this, generation] {
                return !closed_ && generation_ == generation && allowed() && desired();
            });
        co_await switching;
        // Taken from the bridge and not from choice, because the bridge may have ended up in
        // another state than the one requested.
        enabled_ = bridge_.relayEnabled();
        co_return;
    }
    // Switching on takes no lease here; refreshNow asks for it once external power is confirmed.
    if (!choice) {
        QCoro::Task<bool> releasing = platform_->setActive(false);
        co_await releasing;
    }
    QCoro::Task<bool> writing = preferences_.setBool(QString::fromLatin1(kPreferenceKey), choice);
    const bool written = co_await writing;
    // Raising here skips the two assignments below, so a refused switch-off keeps stopPending_ set
    // and is tried again by the next refresh.
    if (!written) {
        wendl::raise<wendl::StateError>(kPreferenceUnavailable);
    }
    stopPending_ = false;
    enabled_ = choice;
}

QCoro::Task<> RelayModeService::refresh()
{
    const wendl::Future<void> step = tail_.run<void>([this] { return refreshStep(); });
    co_await step;
}

QCoro::Task<> RelayModeService::refreshStep()
{
    if (closed_ || !pathExists()) {
        co_return;
    }
    try {
        QCoro::Task<> evaluating = refreshNow();
        co_await evaluating;
    } catch (...) {
        setRelayPerformance_(false);
        state_ = RelayModeState::unavailable;
        throw;
    }
}

QCoro::Task<> RelayModeService::withdrawDesktopChoice()
{
    QCoro::Task<bool> releasing = platform_->setActive(false);
    co_await releasing;
    QCoro::Task<bool> writing = preferences_.setBool(QString::fromLatin1(kPreferenceKey), false);
    const bool written = co_await writing;
    if (!written) {
        wendl::raise<wendl::StateError>(kPreferenceUnavailable);
    }
}

QCoro::Task<> RelayModeService::refreshNow()
{
    const bool native = bridge_.supported();
    // A stop left over from an earlier failure is completed before anything else, so the lease
    // cannot be renewed on top of it. The flag is cleared only after both steps succeed.
    if (stopPending_) {
        setRelayPerformance_(false);
        QCoro::Task<> withdrawing = withdrawDesktopChoice();
        co_await withdrawing;
        stopPending_ = false;
    }
    if (native) {
        enabled_ = bridge_.relayEnabled();
    }
    if (!allowed()) {
        desired_ = false;
        enabled_ = false;
        setRelayPerformance_(false);
        // The desktop choice is also erased from the store, so a later start without the
        // permission problem does not bring relaying back unasked.
        if (!native) {
            QCoro::Task<> withdrawing = withdrawDesktopChoice();
            co_await withdrawing;
        }
        state_ = RelayModeState::stopped;
        co_return;
    }
    const auto stillWanted = [this] { return !closed_ && allowed() && desired(); };
    if (enabled() && desired()) {
        std::optional<bool> powered;
        if (native) {
            powered = bridge_.externallyPowered();
        } else {
            QCoro::Task<std::optional<bool>> asking = platform_->powered();
            powered = co_await asking;
        }
        bool active = false;
        bool wanted = stillWanted();
        // An unknown power source compares unequal to true, so no lease is requested for it.
        if (wanted && powered == true) {
            if (native) {
                active = bridge_.relayActive();
            } else {
                QCoro::Task<bool> leasing = platform_->setActive(true);
                active = co_await leasing;
            }
            wanted = stillWanted();
        }
        if (wanted) {
            // A lease from an earlier refresh may still be held, for example when the machine has
            // just been unplugged, so it is given back. Performance goes off first and does not
            // wait for the channel.
            if (!active) {
                setRelayPerformance_(false);
                if (!native) {
                    QCoro::Task<bool> releasing = platform_->setActive(false);
                    co_await releasing;
                }
            }
            setRelayPerformance_(active);
            // Worked cases: power true and lease granted gives active; power false gives
            // waitingForPower; power unknown, or power true with the lease refused, gives
            // unavailable.
            state_ = active                ? RelayModeState::active
                     : powered == false    ? RelayModeState::waitingForPower
                                           : RelayModeState::unavailable;
            co_return;
        }
    }
    // Off, not requested, or withdrawn while the platform answered.
    if (!native) {
        // This also returns a lease that was granted while the user was switching off.
        QCoro::Task<bool> releasing = platform_->setActive(false);
        co_await releasing;
    }
    setRelayPerformance_(false);
    state_ = RelayModeState::stopped;
}

QCoro::Task<> RelayModeService::onClose()
{
    if (closed_) {
        co_return;
    }
    // Set before waiting, so steps still queued on tail_ return early. Performance is switched off
    // only after the chain is idle, because a step already running could otherwise turn it on
    // again.
    closed_ = true;
    if (allowedObserver_) {
        std::exchange(allowedObserver_, nullptr)();
    }
    QObject::disconnect(changesSubscription_);
    const wendl::Future<void> idle = tail_.idle();
    co_await idle.settled();
    setRelayPerformance_(false);
    if (!bridge_.supported()) {
        try {
            QCoro::Task<> disposing = platform_->dispose();
            // A failed release is logged and not passed on, so the base class still gets to close.
            co_await disposing;
        } catch (const std::exception &) {
            qCWarning(lcService).noquote() << "Relay lease could not be released:"
                                           << wendl::describeException(std::current_exception());
        }
    }
    QCoro::Task<> base = AppLifecycle::onClose();
    co_await base;
}

} // namespace wendloper
