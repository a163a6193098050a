#pragma once

// The local block and mute choice of one outside peer, stored in the peer's history row: loaded
// once, changed only by a user gesture and confirmed by reading it back. A choice that could not
// be stored stays pending, counts locally and can be saved again. Guards handed out turn false
// for good once the choice they were taken under changes.

#include "bitchat/bitchat_guard_kit.h"
#include "core/async.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace wendl {
class SocialProfileAction;
}

namespace wendloper {

class BitchatHistoryStore;
class BitchatHistoryRow;

struct BitchatModerationChoice {
    bool blocked = false;
    bool muted = false;
    bool operator==(const BitchatModerationChoice &) const = default;
};

class BitchatPeerModeration final : public std::enable_shared_from_this<BitchatPeerModeration> {
public:
    using Owner = std::function<bool()>;

    // ArgumentError "Invalid foreign Noise fingerprint" unless `fingerprint` is 64 lowercase hex
    // digits. A record given a pending choice is not loaded before use. Build it with make_shared.
    BitchatPeerModeration(Owner owner, BitchatHistoryStore &history, QString fingerprint,
                          std::optional<BitchatModerationChoice> pending = std::nullopt);
    BitchatPeerModeration(const BitchatPeerModeration &) = delete;
    BitchatPeerModeration &operator=(const BitchatPeerModeration &) = delete;

    // ArgumentError "Invalid foreign Noise fingerprint" unless 64 lowercase hex digits.
    static void requireFingerprint(const QString &fingerprint);

    const QString &fingerprint() const { return fingerprint_; }

    // False for good once the owner answers anything but true, the Bitchat history was erased
    // since construction, or the record retired.
    bool current();
    void retire();
    bool known() { return current() && known_; }
    // True unless a loaded, current record and its pending choice say otherwise.
    bool blocked();
    bool muted();
    const std::optional<BitchatModerationChoice> &pendingChoice() const { return pending_; }
    std::exception_ptr failure() const { return failure_; }
    bool busy() const { return busy_.has_value(); }

    // Loads the stored choice; concurrent calls share one load.
    wendl::Future<void> ready();
    wendl::BitchatGuard captureAccess() { return capture(false); }
    wendl::BitchatGuard captureNotification() { return capture(true); }
    // False without any change unless nothing is pending, the record is loaded and current and
    // `action` is claimed now.
    wendl::Future<bool> choose(std::shared_ptr<wendl::SocialProfileAction> action, bool blocked, bool muted);
    // Saves the pending choice again; false when none is pending.
    wendl::Future<bool> retry();
    // Retires the record and waits for its running job; later calls return the same future.
    wendl::Future<void> close();

private:
    template<typename T>
    wendl::Future<T> run(std::function<QCoro::Task<T>()> body);
    template<typename T>
    static QCoro::Task<T> job(std::shared_ptr<BitchatPeerModeration> self, wendl::Completer<void> done,
                              std::function<QCoro::Task<T>()> body);
    void check();
    static BitchatModerationChoice decode(const std::optional<BitchatHistoryRow> &row);
    wendl::BitchatGuard capture(bool notification);
    std::function<bool()> purpose();
    QCoro::Task<void> load();
    QCoro::Task<bool> save();
    QCoro::Task<bool> chooseNow(std::shared_ptr<wendl::SocialProfileAction> action, BitchatModerationChoice wanted);

    BitchatHistoryStore &history_;
    QString fingerprint_;
    Owner owner_;
    std::int64_t generation_;
    bool retired_ = false;
    bool checking_ = false;
    bool known_ = false;
    bool storedBlocked_ = true;
    bool storedMuted_ = true;
    std::optional<BitchatModerationChoice> pending_;
    wendl::BitchatToken blockToken_ = wendl::newBitchatToken();
    wendl::BitchatToken muteToken_ = wendl::newBitchatToken();
    std::optional<wendl::Future<void>> busy_;
    std::optional<wendl::Future<void>> loading_;
    std::optional<wendl::Future<void>> closing_;
    std::exception_ptr failure_;
};

} // namespace wendloper
