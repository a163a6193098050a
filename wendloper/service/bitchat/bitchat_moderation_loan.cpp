/*
 * Borrows a peer's moderation record from a lender and gives it back once. lend asks the lender
 * for the record and routes it through deliver, so ready fails if the loan retired while the
 * record was loading. close retires the loan, and giveBack then waits for ready to settle before
 * telling the lender. Both coroutines own the loan while they run, but neither keeps the lender
 * alive across a wait.
 */
#include "service/bitchat/bitchat_moderation_loan.h"

#include "service/bitchat/bitchat_peer_moderation.h"

#include "core/errors.h"

namespace wendloper {

namespace {

using BorrowedRecord = wendl::Future<std::shared_ptr<BitchatPeerModeration>>;

QCoro::Task<std::shared_ptr<BitchatPeerModeration>> deliver(std::shared_ptr<BitchatModerationLoan> loan,
                                                            BorrowedRecord record)
{
    std::shared_ptr<BitchatPeerModeration> borrowed = co_await record;
    // Tested after the wait, since close or the room can retire the loan while the record loads.
    if (!loan->current()) {
        wendl::raise<wendl::StateError>("Original moderation loan retired");
    }
    co_return borrowed;
}

QCoro::Task<void> giveBack(std::shared_ptr<BitchatModerationLoan> loan, std::weak_ptr<BitchatModerationLender> lender,
                           wendl::Future<std::shared_ptr<BitchatPeerModeration>> ready,
                           wendl::Completer<void> released)
{
    // Only the settling matters here: a failed ready also completes this, so a loan whose record
    // never loaded is still given back.
    wendl::Completer<void> settled;
    ready.onSettled([settled]() mutable { settled.complete(); });
    co_await settled.future();
    if (const std::shared_ptr<BitchatModerationLender> holder = lender.lock()) {
        holder->giveBack(*loan);
    }
    released.complete();
}

} // namespace

std::shared_ptr<BitchatModerationLoan> BitchatModerationLoan::lend(
    const std::shared_ptr<BitchatModerationLender> &lender, QString fingerprint)
{
    if (!lender || !lender->current()) {
        wendl::raise<wendl::StateError>("Original public room retired");
    }
    BitchatPeerModeration::requireFingerprint(fingerprint);
    auto loan = std::make_shared<BitchatModerationLoan>(Private(), lender, std::move(fingerprint));
    using Record = wendl::Future<std::shared_ptr<BitchatPeerModeration>>;
    // A throw from moderation itself becomes a failed future, so the caller still gets a loan and
    // sees the error through ready.
    Record record = [&]() -> Record {
        try {
            return lender->moderation(loan->fingerprint_);
        } catch (...) {
            return Record::failed(std::current_exception());
        }
    }();
    loan->ready_ = wendl::share(deliver(loan, std::move(record)));
    return loan;
}

BitchatModerationLoan::BitchatModerationLoan(Private, std::weak_ptr<BitchatModerationLender> lender,
                                             QString fingerprint)
    : lender_(std::move(lender)), fingerprint_(std::move(fingerprint))
{
}

bool BitchatModerationLoan::current()
{
    if (retired_) {
        return false;
    }
    const std::shared_ptr<BitchatModerationLender> lender = lender_.lock();
    if (!lender || !lender->current()) {
        retired_ = true;
        return false;
    }
    return true;
}

wendl::Future<void> BitchatModerationLoan::close()
{
    if (closing_) {
        return *closing_;
    }
    // Must come before the wait, or a record arriving meanwhile would still be delivered.
    retire();
    closing_ = wendl::share(giveBack(shared_from_this(), lender_, *ready_, released_));
    return *closing_;
}

} // namespace wendloper
