/*
 * Decides whether a peer counts as blocked or muted and hands out guards that follow that
 * decision. Loads, choices and retries pass through run, which admits one job at a time, and job
 * tests the record before and after the body. chooseNow sets the pending choice before save writes
 * it, and save believes only what it reads back. Doubt counts against the peer: a record that is
 * retired or not loaded reads as both blocked and muted.
 */
#include "service/bitchat/bitchat_peer_moderation.h"

#include "service/bitchat/bitchat_history_errors.h"
#include "service/bitchat/bitchat_history_store.h"
#include "service/storage/database_service.h"

#include "core/errors.h"
#include "features/social/social_profile_action.h"

namespace wendloper {

namespace {

bool isFingerprint(const QString &value)
{
    if (value.size() != 64) {
        return false;
    }
    for (QChar c : value) {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f')))) {
            return false;
        }
    }
    return true;
}

// Accepts only an integer 0 or 1. Null, text or 2 raises, so a damaged row fails the load instead
// of reading as unblocked.
bool storedFlag(const SqliteValue &value)
{
    const auto *number = std::get_if<std::int64_t>(&value);
    if (!number || (*number != 0 && *number != 1)) {
        wendl::raise<wendl::FormatError>("Unavailable local Bitchat choices");
    }
    return *number == 1;
}

} // namespace

BitchatPeerModeration::BitchatPeerModeration(Owner owner, BitchatHistoryStore &history, QString fingerprint,
                                             std::optional<BitchatModerationChoice> pending)
    : history_(history), fingerprint_(std::move(fingerprint)), owner_(std::move(owner)),
      generation_(history.database().bitchatHistoryGeneration()), pending_(pending)
{
    requireFingerprint(fingerprint_);
}

void BitchatPeerModeration::requireFingerprint(const QString &fingerprint)
{
    if (!isFingerprint(fingerprint)) {
        wendl::raise<wendl::ArgumentError>("Invalid foreign Noise fingerprint");
    }
}

bool BitchatPeerModeration::current()
{
    if (retired_) {
        return false;
    }
    // The owner callback below may call back into this record. Such a nested call retires it, and
    // the outer call then sees retired_ and answers false as well.
    if (checking_) {
        retire();
        return false;
    }
    checking_ = true;
    bool owned = false;
    try {
        owned = owner_ && owner_();
    } catch (...) {
        owned = false;
    }
    checking_ = false;
    if (!owned || retired_ || history_.database().bitchatHistoryGeneration() != generation_) {
        retire();
        return false;
    }
    return true;
}

void BitchatPeerModeration::retire()
{
    if (retired_) {
        return;
    }
    retired_ = true;
    blockToken_ = wendl::newBitchatToken();
    muteToken_ = wendl::newBitchatToken();
}

bool BitchatPeerModeration::blocked()
{
    // Stored and pending choice are joined by or, so a new block counts as soon as it is pending
    // while an unblock waits for save: stored true with pending false still gives true.
    return !current() || !known_ || storedBlocked_ || (pending_ && pending_->blocked);
}

bool BitchatPeerModeration::muted()
{
    return !known() || storedMuted_ || (pending_ && pending_->muted);
}

void BitchatPeerModeration::check()
{
    if (!current()) {
        throw BitchatHistoryRetired(QStringLiteral("moderation"), QStringLiteral("owner"));
    }
}

std::function<bool()> BitchatPeerModeration::purpose()
{
    std::weak_ptr<BitchatPeerModeration> weak = weak_from_this();
    return [weak] {
        const auto self = weak.lock();
        return self && self->current();
    };
}

BitchatModerationChoice BitchatPeerModeration::decode(const std::optional<BitchatHistoryRow> &row)
{
    // No row means neither blocked nor muted, unlike a row with unreadable flags, which raises.
    if (!row) {
        return {};
    }
    const bool blocked = storedFlag(row->value(QStringLiteral("blocked")));
    const bool muted = storedFlag(row->value(QStringLiteral("muted")));
    return {blocked, muted};
}

template<typename T>
wendl::Future<T> BitchatPeerModeration::run(std::function<QCoro::Task<T>()> body)
{
    if (busy_) {
        return wendl::Future<T>::failed(
            std::make_exception_ptr(wendl::StateError(QStringLiteral("Local choice is busy"))));
    }
    // Set before the job starts, so a call made while it runs is refused with a failed future, not
    // queued.
    wendl::Completer<void> done;
    busy_ = done.future();
    return wendl::share(job<T>(shared_from_this(), done, std::move(body)));
}

// self and body stay in the coroutine frame to the end: load, save and chooseNow run on a plain
// this, and lambda coroutines read their captures from body.
template<typename T>
QCoro::Task<T> BitchatPeerModeration::job(std::shared_ptr<BitchatPeerModeration> self, wendl::Completer<void> done,
                                          std::function<QCoro::Task<T>()> body)
{
    std::exception_ptr error;
    std::optional<wendl::detail::Stored<T>> result;
    co_await wendl::afterCurrentStep();
    try {
        self->check();
        if constexpr (std::is_void_v<T>) {
            co_await body();
            result.emplace();
        } else {
            result.emplace(co_await body());
        }
        self->check();
    } catch (...) {
        error = std::current_exception();
    }
    // Cleared before done and the result settle, so whoever resumes on either can start the next
    // job without meeting the busy error.
    self->busy_.reset();
    done.complete();
    if (error) {
        std::rethrow_exception(error);
    }
    if constexpr (!std::is_void_v<T>) {
        co_return *result;
    }
}

wendl::Future<void> BitchatPeerModeration::ready()
{
    // Only retry can settle a pending choice, so a load is refused here even if the record is
    // already known.
    if (pending_) {
        return wendl::Future<void>::failed(
            std::make_exception_ptr(wendl::StateError(QStringLiteral("Retry the original pending choice"))));
    }
    if (current() && known_) {
        return wendl::Future<void>::ready();
    }
    if (loading_) {
        return *loading_;
    }
    std::weak_ptr<BitchatPeerModeration> weak = weak_from_this();
    wendl::Future<void> load = run<void>([weak]() -> QCoro::Task<void> {
        const auto self = weak.lock();
        if (!self) {
            throw BitchatHistoryRetired(QStringLiteral("moderation"), QStringLiteral("owner"));
        }
        return self->load();
    });
    // A future that has already settled, such as the busy error from run, is not kept as the
    // shared load. The callback clears only a settled load, so it cannot drop a newer one still
    // running.
    if (!load.isReady()) {
        loading_ = load;
        load.onSettled([weak, load] {
            const auto self = weak.lock();
            if (self && self->loading_ && self->loading_->isReady()) {
                self->loading_.reset();
            }
        });
    }
    return load;
}

QCoro::Task<void> BitchatPeerModeration::load()
{
    try {
        const std::optional<BitchatHistoryRow> row = co_await history_.peer(fingerprint_, purpose());
        const BitchatModerationChoice stored = decode(row);
        check();
        storedBlocked_ = stored.blocked;
        storedMuted_ = stored.muted;
        known_ = true;
        failure_ = nullptr;
    } catch (...) {
        failure_ = std::current_exception();
        throw;
    }
}

wendl::Future<bool> BitchatPeerModeration::choose(std::shared_ptr<wendl::SocialProfileAction> action, bool blocked,
                                                  bool muted)
{
    std::weak_ptr<BitchatPeerModeration> weak = weak_from_this();
    const BitchatModerationChoice wanted{blocked, muted};
    // The gesture is claimed inside the job, so a call refused as busy leaves it unclaimed.
    return run<bool>([weak, action = std::move(action), wanted]() -> QCoro::Task<bool> {
        const auto self = weak.lock();
        if (!self) {
            throw BitchatHistoryRetired(QStringLiteral("moderation"), QStringLiteral("owner"));
        }
        return self->chooseNow(action, wanted);
    });
}

QCoro::Task<bool> BitchatPeerModeration::chooseNow(std::shared_ptr<wendl::SocialProfileAction> action,
                                                   BitchatModerationChoice wanted)
{
    // claim comes after the tests for a pending or unloaded record, so those refusals do not use
    // up the gesture. current is asked again because claim ran in between.
    if (pending_ || !known() || !action || !action->claim() || !current()) {
        co_return false;
    }
    // Guards taken under the old values fail before anything is written.
    if (wanted.blocked != storedBlocked_) {
        blockToken_ = wendl::newBitchatToken();
    }
    if (wanted.muted != storedMuted_) {
        muteToken_ = wendl::newBitchatToken();
    }
    // With stored false/false and wanted true/false, the block token has changed, the mute token
    // has not, and blocked answers true from here on while the write is still running.
    pending_ = wanted;
    failure_ = nullptr;
    co_return co_await save();
}

wendl::Future<bool> BitchatPeerModeration::retry()
{
    std::weak_ptr<BitchatPeerModeration> weak = weak_from_this();
    return run<bool>([weak]() -> QCoro::Task<bool> {
        const auto self = weak.lock();
        if (!self) {
            throw BitchatHistoryRetired(QStringLiteral("moderation"), QStringLiteral("owner"));
        }
        if (!self->pending_) {
            co_return false;
        }
        self->failure_ = nullptr;
        co_return co_await self->save();
    });
}

QCoro::Task<bool> BitchatPeerModeration::save()
{
    const BitchatModerationChoice wanted = *pending_;
    std::exception_ptr writeError;
    // A write error is only noted; the read below decides. If writing true/false throws but the
    // row reads back true/false, the choice is stored. If the row differs or cannot be read, the
    // write error is the one reported, and pending_ stays for retry.
    try {
        co_await history_.setModeration(wanted.blocked, wanted.muted, fingerprint_, purpose());
    } catch (...) {
        writeError = std::current_exception();
    }
    std::exception_ptr error;
    try {
        check();
        const std::optional<BitchatHistoryRow> row = co_await history_.peer(fingerprint_, purpose());
        const BitchatModerationChoice stored = decode(row);
        check();
        if (stored != wanted) {
            wendl::raise<wendl::StateError>("Local choice is not stored");
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        failure_ = writeError ? writeError : error;
        std::rethrow_exception(failure_);
    }
    // A failed write whose effect reads back as stored counts as stored.
    storedBlocked_ = wanted.blocked;
    storedMuted_ = wanted.muted;
    known_ = true;
    pending_.reset();
    failure_ = nullptr;
    co_return true;
}

wendl::BitchatGuard BitchatPeerModeration::capture(bool notification)
{
    // Read before the state: if the choice changes while blocked or muted asks the owner, the
    // guard holds an old token and fails on first use.
    const wendl::BitchatToken block = blockToken_;
    const wendl::BitchatToken mute = muteToken_;
    if (blocked() || (notification && muted())) {
        return wendl::bitchatNeverGuard();
    }
    std::weak_ptr<BitchatPeerModeration> weak = weak_from_this();
    auto open = std::make_shared<bool>(true);
    return [weak, block, mute, notification, open]() -> bool {
        if (!*open) {
            return false;
        }
        const auto self = weak.lock();
        const auto same = [&] { return self->blockToken_ == block && (!notification || self->muteToken_ == mute); };
        // Tokens are compared again at the end because blocked and muted run the owner, which may
        // change the choice meanwhile. Muting and unmuting between two calls also closes a
        // notification guard, as each change renews the token; an access guard ignores mute
        // changes.
        const bool holds = self && same() && !self->blocked() && (!notification || !self->muted()) && same();
        if (!holds) {
            *open = false;
        }
        return holds;
    };
}

wendl::Future<void> BitchatPeerModeration::close()
{
    if (closing_) {
        return *closing_;
    }
    // Retiring first makes the running job fail at its next check. Its busy_ future completes even
    // then, so the wait ends, and self keeps the record alive until it does.
    retire();
    std::optional<wendl::Future<void>> running = busy_;
    closing_ = wendl::share([](std::shared_ptr<BitchatPeerModeration> self,
                               std::optional<wendl::Future<void>> running) -> QCoro::Task<void> {
        if (running) {
            co_await running->settled();
        }
        (void)self;
    }(shared_from_this(), running));
    return *closing_;
}

} // namespace wendloper
