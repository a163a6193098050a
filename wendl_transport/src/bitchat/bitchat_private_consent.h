#pragma once

// The user's accept or refuse decision for one private conversation: per account, local persona
// key and peer key, loaded from and written to a namespaced record store through the given
// functions. A decision needs an explicit gesture; one whose write failed survives the record as a
// recovery that the next record of the same keys adopts.

#include "bitchat/bitchat_guard_kit.h"
#include "bitchat/bitchat_peer_channel.h"
#include "bitchat/bitchat_persona.h"
#include "core/async.h"

#include <QString>
#include <QStringList>
#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace wendl {

enum class BitchatConsentState { undecided, accepted, refused, unavailable };

// One accept or refuse gesture: claimed once, and current while its guard holds.
class BitchatConsentAction {
public:
    explicit BitchatConsentAction(BitchatGuard gesture) : gesture_(std::move(gesture)) {}

    // The first call gives current(); every later call false.
    bool claim();
    bool current();
    void retire() { retired_ = true; }
    bool isClaimed() const { return claimed_; }

private:
    BitchatGuard gesture_;
    bool claimed_ = false;
    bool retired_ = false;
    bool checking_ = false;
};

struct BitchatPrivateConsentRecovery {
    QString account;
    QString localNoise;
    QString remoteNoise;
    bool choice = false;
};

class BitchatPrivateConsent : public std::enable_shared_from_this<BitchatPrivateConsent> {
    struct Key {};

public:
    using ReadFunction = std::function<QCoro::Task<std::optional<QString>>(QString nameSpace, QString id)>;
    using Writes = std::vector<std::pair<QString, QString>>;
    // Writes in one transaction that asks canCommit before and after the writes and keeps nothing
    // on a false answer.
    using CommitFunction =
        std::function<QCoro::Task<>(QString nameSpace, Writes writes, QStringList evicted, BitchatGuard canCommit)>;

    // ArgumentError "Invalid original Bitchat account", "Private choice requires its original Noise
    // keys"; StateError "Original Bitchat keys unavailable", "Bitchat channel belongs to another
    // local persona".
    static std::shared_ptr<BitchatPrivateConsent>
    create(QString account, std::shared_ptr<BitchatPeerChannel> channel, CommitFunction commit, BitchatGuard guard,
           std::shared_ptr<BitchatPersona> persona, ReadFunction read,
           std::optional<BitchatPrivateConsentRecovery> recovery, BitchatPersonaSnapshotPtr snapshot);

    BitchatPrivateConsent(Key, QString account, std::shared_ptr<BitchatPeerChannel> channel, CommitFunction commit,
                          BitchatGuard guard, std::shared_ptr<BitchatPersona> persona, ReadFunction read,
                          BitchatPersonaSnapshotPtr snapshot);

    // False (and the record retired) once the guard fails, the persona rotated or the channel
    // is no longer current.
    bool current();
    BitchatConsentState state();
    bool requested();
    // The decision taken and not yet written (also one restored from a recovery).
    const std::optional<bool> &pendingChoice() const { return pendingChoice_; }
    void retire();

    // Loads the stored decision once. StateError "Retry the original Bitchat choice" while a
    // failed decision awaits its retry; the stored record's format errors.
    Future<void> ready();
    // StateError "Bitchat consent needs an explicit local choice", "Bitchat gesture retired",
    // "Original Bitchat consent retired"; the store's failure.
    Future<void> decide(bool choice, std::shared_ptr<BitchatConsentAction> action);
    // Whether an incoming private text may pass; a text while undecided marks the record requested.
    bool receive(const BitchatChannelMessage &message);
    // Guards that hold while the decision they were captured under still holds; the first false
    // latches.
    BitchatGuard captureAccepted();
    BitchatGuard captureReceive();

    // StateError "Original private choice still owned" before close completed.
    std::optional<BitchatPrivateConsentRecovery> recovery() const;
    Future<void> close();

    const std::shared_ptr<BitchatPeerChannel> &channel() const { return channel_; }
    const QString &account() const { return account_; }
    const QString &localNoise() const { return localNoise_; }
    const QString &remoteNoise() const { return remoteNoise_; }
    QString nameSpace() const;
    // The stored text of a decision: compact JSON with the keys in their fixed order.
    QString canonical(bool accepted) const;
    // FormatError "Oversized Bitchat consent record", "Unavailable Bitchat consent record",
    // "Unknown Bitchat consent record", or the JSON reader's.
    bool decode(const QString &data) const;

private:
    void checkToken(const BitchatToken &token);
    bool receiving();
    Future<void> run(BitchatToken token, std::function<QCoro::Task<>()> body);
    QCoro::Task<> runBody(std::shared_ptr<BitchatPrivateConsent> self, BitchatToken token, Future<void> previous,
                          std::uint64_t signal, std::function<QCoro::Task<>()> body);
    QCoro::Task<> loadBody(BitchatToken token);
    QCoro::Task<> decideBody(BitchatToken token, bool choice, std::shared_ptr<BitchatConsentAction> action);
    QCoro::Task<> closeBody(std::shared_ptr<BitchatPrivateConsent> self, std::vector<Future<void>> runs);

    std::shared_ptr<BitchatPeerChannel> channel_;
    std::shared_ptr<BitchatPersona> persona_;
    BitchatPersonaSnapshotPtr snapshot_;
    QString account_;
    QString localNoise_;
    QString remoteNoise_;
    BitchatGuard guard_;
    ReadFunction read_;
    CommitFunction commit_;
    std::map<std::uint64_t, Completer<void>> pending_;
    std::uint64_t nextSignal_ = 0;
    Future<void> lastRun_ = Future<void>::ready();
    std::optional<Future<void>> loading_;
    std::uint64_t loadNumber_ = 0;
    std::optional<Future<void>> closing_;
    BitchatToken token_ = newBitchatToken();
    BitchatConsentState state_ = BitchatConsentState::unavailable;
    bool retired_ = false;
    bool checking_ = false;
    bool requested_ = false;
    bool closed_ = false;
    std::optional<bool> pendingChoice_;
};

} // namespace wendl
