/*
 * Ties the native lost indication to a transport presence so that both begin and end together.
 * prepare() obtains the indication before the presence, and retire() ends them in the opposite
 * order without waiting. close() then waits until the native side has let go. The coroutines hold
 * their own reference to the handle and watch alive_, because this object can be destroyed while
 * they are suspended.
 */
#include "platform/finding_lost_participation.h"

#include "core/errors.h"

namespace wendloper::platform {

namespace {

wendl::Future<void> participationRetired()
{
    return wendl::Future<void>::failed(
        std::make_exception_ptr(wendl::StateError(QStringLiteral("Lost participation retired"))));
}

} // namespace

FindingLostParticipation::FindingLostParticipation(std::shared_ptr<NativeFindingLost> handle, PresenceOpener opener)
    : handle_(std::move(handle)), opener_(std::move(opener))
{
}

bool FindingLostParticipation::current()
{
    if (retired_ || !handle_->current() || !presence_) {
        return false;
    }
    // A presence whose check throws counts as not current.
    try {
        return presence_->current && presence_->current();
    } catch (...) {
        return false;
    }
}

wendl::Future<void> FindingLostParticipation::prepare()
{
    if (!prepare_) {
        prepare_ = wendl::share(runPrepare());
    }
    return *prepare_;
}

QCoro::Task<> FindingLostParticipation::runPrepare()
{
    if (retired_) {
        wendl::raise<wendl::StateError>("Lost participation retired");
    }
    const std::weak_ptr<int> alive = alive_;
    const std::shared_ptr<NativeFindingLost> handle = handle_;
    co_await handle->prepare();
    // Tested before any member is read: once the object is gone, retired_ and handle_ are gone
    // too.
    if (alive.expired()) {
        wendl::raise<wendl::StateError>("Lost participation retired");
    }
    if (retired_ || !handle_->current()) {
        wendl::raise<wendl::StateError>("Lost indication unavailable");
    }
    presence_ = opener_();
    if (!current()) {
        wendl::raise<wendl::StateError>("Lost presence unavailable");
    }
}

wendl::Future<void> FindingLostParticipation::renew()
{
    if (!current()) {
        return participationRetired();
    }
    return wendl::share(runRenew());
}

QCoro::Task<> FindingLostParticipation::runRenew()
{
    const std::weak_ptr<int> alive = alive_;
    const std::shared_ptr<NativeFindingLost> handle = handle_;
    co_await handle->renew();
    if (alive.expired() || !current()) {
        wendl::raise<wendl::StateError>("Lost participation retired");
    }
}

void FindingLostParticipation::retire()
{
    if (retired_) {
        return;
    }
    // Set before the callbacks run, so a nested call returns at once.
    retired_ = true;
    if (presence_ && presence_->close) {
        const std::function<void()> close = std::move(presence_->close);
        // A moved-from std::function has an unspecified value, so it is emptied explicitly.
        presence_->close = nullptr;
        close();
    }
    handle_->retire();
}

wendl::Future<void> FindingLostParticipation::close()
{
    retire();
    return wendl::share(runClose());
}

QCoro::Task<> FindingLostParticipation::runClose()
{
    // After the first wait only locals are used, so the object need not outlive the close.
    const std::shared_ptr<NativeFindingLost> handle = handle_;
    if (prepare_) {
        // A preparation still under way is waited for first, so the native close cannot overtake
        // it.
        const wendl::Future<void> preparing = *prepare_;
        try {
            co_await preparing;
        } catch (...) {
            // Only the waiting matters here.
        }
    }
    co_await handle->close();
    if (!handle->released()) {
        wendl::raise<wendl::StateError>("Lost indication remains owned");
    }
}

} // namespace wendloper::platform
