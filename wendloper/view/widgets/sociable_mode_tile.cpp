/*
 * Backs a switch for the sociable mode: its getters combine the runtime's mode state with the
 * tile's own situation (mounted, active, route, foreground), and changed() tells the view to ask
 * them again. start() makes the first read; later reads and writes come from change(), retry() and
 * reload(). They run as detached coroutines that share ownership of the runtime but hold the tile
 * weakly, so they can finish after it is gone. Each write made through the runtime carries an
 * action that retire() withdraws when the tile is deactivated, loses its route, is paused or is
 * destroyed.
 */
#include "view/widgets/sociable_mode_tile.h"

#include "platform/application_state.h"
#include "platform/haptics.h"
#include "service/core/app_lifecycle.h"
#include "service/social/sociable_runtime.h"

#include "core/async.h"

namespace wendloper {

SociableModeTile::SociableModeTile(Config config, Surroundings surroundings, QObject *parent)
    : QObject(parent), runtime_(config.runtime), config_(std::move(config)), surroundings_(std::move(surroundings))
{
    if (surroundings_.lifecycle) {
        // Without a lifecycle resumed_ stays unset, which current() takes as resumed.
        resumed_ = surroundings_.lifecycle->resumed();
        lifecycleListener_ = connect(surroundings_.lifecycle.get(), &ApplicationState::resumedChanged, this,
                                     [this] { lifecycleChanged(); });
    }
    if (runtime_) {
        modeListener_ = connect(&runtime_->mode(), &SociableModeService::changed, this, [this] { rebuild(); });
        // The runtime tells gate changes (the restriction, the age gate) that the switch itself does not.
        if (auto *notifier = dynamic_cast<AppLifecycle *>(runtime_.get())) {
            runtimeListener_ = connect(notifier, &AppLifecycle::changed, this, [this] { rebuild(); });
        }
    }
}

void SociableModeTile::start()
{
    load(false);
}

SociableModeTile::~SociableModeTile()
{
    // Cleared before retire(), so that whatever retiring sets off finds current() false and
    // rebuild() silent.
    mounted_ = false;
    *alive_ = false;
    retire();
    disconnect(modeListener_);
    disconnect(lifecycleListener_);
    disconnect(runtimeListener_);
}

void SociableModeTile::configure(Config config)
{
    const bool wasActive = config_.active;
    config_ = std::move(config);
    // Only the step from active to inactive withdraws pending writes; other configuration changes
    // leave them running.
    if (wasActive && !config_.active) {
        retire();
    }
    rebuild();
}

void SociableModeTile::setRouteCurrent(bool current)
{
    const bool was = routeCurrent_;
    routeCurrent_ = current;
    if (was && !current) {
        retire();
    }
    rebuild();
}

void SociableModeTile::lifecycleChanged()
{
    resumed_ = surroundings_.lifecycle->resumed();
    if (!*resumed_) {
        retire();
    }
    rebuild();
}

void SociableModeTile::rebuild()
{
    if (mounted_) {
        Q_EMIT changed();
    }
}

bool SociableModeTile::ownRuntime() const
{
    // runtime_ is not replaced by configure(): a configuration that brings another runtime makes
    // this false, which hides and disables the tile instead of switching it over.
    return runtime_ && config_.runtime == runtime_ && runtime_->current();
}

bool SociableModeTile::current() const
{
    if (!mounted_ || !config_.active || !routeCurrent_ || !ownRuntime()) {
        return false;
    }
    try {
        if (config_.currentness && !config_.currentness()) {
            return false;
        }
        if (surroundings_.foreground && !surroundings_.foreground()) {
            return false;
        }
    } catch (...) {
        // A check that throws counts as not current, so no write starts on an unknown answer.
        return false;
    }
    return !resumed_ || *resumed_;
}

bool SociableModeTile::eligible() const
{
    try {
        return ownRuntime() && runtime_->mode().eligible();
    } catch (...) {
        return false;
    }
}

bool SociableModeTile::loadedForAccount() const
{
    return runtime_ && runtime_->mode().known();
}

bool SociableModeTile::settling() const
{
    const SociableModeService &mode = runtime_->mode();
    // A pending change that has failed no longer counts as settling; otherwise the tile would stay
    // busy and retry() could never get through.
    return mode.readInFlight() || (mode.changePending() && !mode.hasFailure());
}

bool SociableModeTile::shown() const
{
    return ownRuntime() && !runtime_->contactsRestricted();
}

bool SociableModeTile::busy() const
{
    return runtime_ && (loading_ || settling());
}

bool SociableModeTile::failed() const
{
    // The mark holds the change generation at which a read or write of this tile failed. Once the
    // mode moves to another generation the two differ and the old failure stops showing.
    return runtime_ && (runtime_->mode().hasFailure() ||
                        (failureMark_ && failureMark_ == runtime_->mode().changeGeneration()));
}

bool SociableModeTile::value() const
{
    if (config_.value) {
        return *config_.value;
    }
    if (!runtime_) {
        return false;
    }
    // While a read or write is under way the choice being settled is shown, so the switch does not
    // jump back to the stored value in between.
    if (settling()) {
        return runtime_->mode().shownChoice().value_or(false);
    }
    return eligible() && runtime_->mode().enabled();
}

bool SociableModeTile::switchEnabled() const
{
    // Turning the mode off stays possible for a user who may no longer turn it on.
    return shown() && current() && loadedForAccount() && !busy() && (eligible() || value());
}

bool SociableModeTile::saving() const
{
    return shown() && runtime_ && settling() && loadedForAccount();
}

QString SociableModeTile::noticeKey() const
{
    if (!shown()) {
        return {};
    }
    if (failed()) {
        return QStringLiteral("storageUnavailableBody");
    }
    if (loadedForAccount() && !eligible()) {
        return QStringLiteral("sociableModeUnavailable");
    }
    return {};
}

bool SociableModeTile::retryShown() const
{
    return shown() && failed() && !busy();
}

bool SociableModeTile::retryEnabled() const
{
    return retryShown() && current();
}

void SociableModeTile::load(bool retrying)
{
    if (!runtime_) {
        loading_ = false;
        return;
    }
    // The lambda takes its inputs as parameters, which the coroutine frame copies; captures would
    // die with the temporary closure at the first suspension.
    wendl::runDetached(
        [](QPointer<SociableModeTile> self, std::shared_ptr<SociableRuntime> runtime, bool retrying) -> QCoro::Task<> {
            bool ok = true;
            try {
                SociableModeService &mode = runtime->mode();
                QCoro::Task<> reading = retrying ? mode.retryRead() : mode.ready();
                co_await std::move(reading);
            } catch (...) {
                ok = false;
            }
            // The tile may have been destroyed during the wait, so it is checked before any member
            // is touched.
            if (!self || !self->mounted_) {
                co_return;
            }
            self->failureMark_ = ok ? nullptr : runtime->mode().changeGeneration();
            self->loading_ = false;
            self->rebuild();
        }(this, runtime_, retrying),
        QStringLiteral("Sociable mode read"));
}

void SociableModeTile::change(bool value)
{
    // Eligibility is asked only for switching on; switching off passes without it.
    if (!current() || !loadedForAccount() || settling() || (value && !eligible())) {
        return;
    }
    // A configured handler replaces the runtime write altogether: no action is created, no failure
    // is tracked, and the click follows at once.
    if (config_.change) {
        config_.change(value);
        if (surroundings_.haptics) {
            surroundings_.haptics->selectionClick();
        }
        return;
    }
    // Ties the write to this moment: if it starts at generation 4 and retire() makes it 5, the
    // action turns invalid and the completion neither clicks nor marks a failure, even if the tile
    // is current again by then.
    const int generation = actionGeneration_;
    QPointer<SociableModeTile> self(this);
    auto action = std::make_shared<SocialProfileAction>([self, generation] {
        return self && self->current() && self->actionGeneration_ == generation;
    });
    pending_.insert(action);
    failureMark_.reset();
    wendl::runDetached(
        [](QPointer<SociableModeTile> self, std::shared_ptr<SociableRuntime> runtime, bool value,
           SocialProfileActionPtr action, int generation) -> QCoro::Task<> {
            bool ok = true;
            try {
                QCoro::Task<bool> writing = runtime->mode().setEnabled(value, action);
                co_await std::move(writing);
            } catch (...) {
                ok = false;
            }
            if (self) {
                if (ok && self->current() && self->actionGeneration_ == generation) {
                    if (self->surroundings_.haptics) {
                        self->surroundings_.haptics->selectionClick();
                    }
                } else if (!ok && self->mounted_ && self->actionGeneration_ == generation) {
                    self->failureMark_ = runtime->mode().changeGeneration();
                }
                // Harmless when retire() has already emptied the set.
                self->pending_.erase(action);
                self->rebuild();
            }
            // Runs even when the tile is gone, and may follow a retire() from the tile, so an
            // action has to bear being retired twice.
            action->retire();
        }(self, runtime_, value, action, generation),
        QStringLiteral("Sociable mode change"));
    rebuild();
}

void SociableModeTile::retry()
{
    if (!current() || loading_ || !runtime_) {
        return;
    }
    SociableModeService &mode = runtime_->mode();
    if (mode.readInFlight() || (mode.changePending() && !mode.hasFailure())) {
        return;
    }
    if (config_.retry) {
        config_.retry();
        return;
    }
    // With the account's mode known, the shown choice is written again; otherwise the read itself
    // is repeated.
    if (loadedForAccount()) {
        change(mode.shownChoice().value_or(false));
        return;
    }
    reload();
}

void SociableModeTile::reload()
{
    if (loading_ || !runtime_) {
        return;
    }
    // Set before rebuild() so the view sees the tile busy; it also turns away a second reload
    // until load() clears it.
    loading_ = true;
    failureMark_.reset();
    rebuild();
    load(true);
}

bool SociableModeTile::readFailed() const
{
    return !loading_ && failureMark_ && runtime_ && !runtime_->mode().known();
}

void SociableModeTile::retire()
{
    // Raising the generation disowns writes already past their last action check, which retiring
    // the action alone would not reach.
    ++actionGeneration_;
    for (const SocialProfileActionPtr &action : pending_) {
        action->retire();
    }
    pending_.clear();
}

} // namespace wendloper
