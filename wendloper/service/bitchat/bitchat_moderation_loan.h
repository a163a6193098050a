#pragma once

// A peer's moderation record lent out by the room that owns it: the borrower's validity follows
// the room's, and the room, when it closes, waits until every loan has been given back.

#include "core/async.h"

#include <QString>

#include <memory>
#include <optional>

namespace wendloper {

class BitchatModerationLoan;
class BitchatPeerModeration;

// What a loan needs from the room that lends it.
class BitchatHistoryStore;

class BitchatModerationLender {
public:
    virtual ~BitchatModerationLender() = default;
    virtual bool current() = 0;
    // The room's loaded record of `fingerprint`, made on first use.
    virtual wendl::Future<std::shared_ptr<BitchatPeerModeration>> moderation(const QString &fingerprint) = 0;
    // Removes `loan` from the room's open loans.
    virtual void giveBack(const BitchatModerationLoan &loan) = 0;
};

// What a private outbox or conversation needs from the room that owns the history context and the
// peer moderation.
class BitchatOutboxRoom : public BitchatModerationLender {
public:
    // The room's history store; null once the room lost its history context.
    virtual BitchatHistoryStore *historyStore() = 0;
};

class BitchatModerationLoan final : public std::enable_shared_from_this<BitchatModerationLoan> {
public:
    // ArgumentError "Invalid foreign Noise fingerprint" for anything but 64 lowercase hex digits,
    // StateError "Original public room retired" when `lender` is not current. The lender keeps
    // the loan among its open ones until `close` gives it back. The loan holds its lender weakly:
    // once the lender is gone the loan reads as retired.
    static std::shared_ptr<BitchatModerationLoan> lend(const std::shared_ptr<BitchatModerationLender> &lender,
                                                       QString fingerprint);

    struct Private {};
    BitchatModerationLoan(Private, std::weak_ptr<BitchatModerationLender> lender, QString fingerprint);

    const QString &fingerprint() const { return fingerprint_; }
    // The borrowed record once loaded; StateError "Original moderation loan retired" when the
    // loan or its room retired first.
    const wendl::Future<std::shared_ptr<BitchatPeerModeration>> &ready() const { return *ready_; }
    // False for good once retired or once the room is no longer current.
    bool current();
    void retire() { retired_ = true; }
    // Settles when the loan was given back.
    wendl::Future<void> released() const { return released_.future(); }
    // Retires the loan, waits for `ready` to settle and gives it back; later calls return the
    // same future.
    wendl::Future<void> close();

private:
    std::weak_ptr<BitchatModerationLender> lender_;
    QString fingerprint_;
    std::optional<wendl::Future<std::shared_ptr<BitchatPeerModeration>>> ready_;
    wendl::Completer<void> released_;
    std::optional<wendl::Future<void>> closing_;
    bool retired_ = false;
};

} // namespace wendloper
