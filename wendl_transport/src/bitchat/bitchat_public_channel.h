#pragma once

// The public side of one persona: signed broadcast announcements, messages, files and SOS copies
// going out, and the authentic public events of other users coming in. Every operation carries a
// scope that tells later users whether everything it came from still holds.

#include "bitchat/bitchat_announcement.h"
#include "bitchat/bitchat_file_packet.h"
#include "bitchat/bitchat_frame.h"
#include "bitchat/bitchat_guard_kit.h"
#include "bitchat/bitchat_ingress.h"
#include "bitchat/bitchat_persona.h"
#include "core/async.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace wendl {

enum class BitchatPublicKind { announce, message, file, leave };

// The announced keys of one public sender, valid while its guard holds.
class BitchatPublicKeys {
public:
    // FormatError "Invalid Bitchat public key" unless each key is 32 bytes.
    BitchatPublicKeys(BitchatGuard guard, QByteArrayView noiseKey, QByteArrayView signingKey);

    const QByteArray &noiseKey() const { return noiseKey_; }
    const QByteArray &signingKey() const { return signingKey_; }
    bool isRetired() const { return retired_; }
    bool current();
    void retire() { retired_ = true; }
    // Whether `peerId` is the first 8 bytes of SHA-256 of the Noise key (constant time).
    bool matchesPeer(QByteArrayView peerId) const;

private:
    BitchatGuard guard_;
    QByteArray noiseKey_;
    QByteArray signingKey_;
    bool retired_ = false;
    bool checking_ = false;
};
using BitchatPublicKeysPtr = std::shared_ptr<BitchatPublicKeys>;

// The answer of a key lookup: the keys known for a sender, or none, valid while its guard holds.
class BitchatPublicKeyRead {
public:
    BitchatPublicKeyRead(BitchatPublicKeysPtr keys, BitchatGuard guard);

    const BitchatPublicKeysPtr &keys() const { return keys_; }
    bool isRetired() const { return retired_; }
    bool current();
    void retire() { retired_ = true; }

private:
    BitchatPublicKeysPtr keys_;
    BitchatGuard guard_;
    bool retired_ = false;
    bool checking_ = false;
};
using BitchatPublicKeyReadPtr = std::shared_ptr<BitchatPublicKeyRead>;
using BitchatPublicKeyLookup = std::function<QCoro::Task<BitchatPublicKeyReadPtr>(QByteArray peerId)>;

class BitchatPublicChannel;

// One operation's hold on what it was derived from. Current until any condition fails once.
class BitchatPublicScope {
public:
    BitchatPublicScope(std::shared_ptr<BitchatPublicChannel> channel, BitchatGuard purpose, bool exclusive);

    bool current();
    // StateError "Retired original Bitchat public purpose" unless current.
    void check();
    bool isRetired() const { return retired_; }
    const BitchatPublicKeyReadPtr &keyRead() const { return keyRead_; }

private:
    friend class BitchatPublicChannel;
    bool evaluate();

    std::shared_ptr<BitchatPublicChannel> channel_;
    BitchatGuard purpose_;
    bool exclusive_;
    BitchatPublicKeyReadPtr keyRead_;
    BitchatGuard fileGuard_;
    bool retired_ = false;
    bool checking_ = false;
};
using BitchatPublicScopePtr = std::shared_ptr<BitchatPublicScope>;

struct BitchatPreparedPublic {
    BitchatPublicScopePtr scope;
    BitchatFrame frame;
};

struct BitchatPublicEvent {
    BitchatPublicScopePtr scope;
    BitchatFrame frame;
    BitchatPublicKind kind;
    std::optional<BitchatAnnouncement> announcement;
    std::optional<QString> text;
    std::optional<BitchatFilePacket> filePacket;

    bool current() const { return scope->current(); }
};

class BitchatPublicChannel : public std::enable_shared_from_this<BitchatPublicChannel> {
    struct Key {};

public:
    static constexpr std::uint64_t freshnessMs = 120'000;
    static constexpr int maxHops = 7;
    static constexpr qsizetype maxNicknameUnits = 25;
    static constexpr qsizetype maxMessageBytes = 65'535;

    BitchatPublicChannel(Key, BitchatGuard liveness, BitchatGuard publishing, BitchatPublicKeyLookup lookup,
                         BitchatPersonaSnapshotPtr snapshot, std::shared_ptr<BitchatPersona> persona,
                         BitchatRejectionCallback onRejected);
    static std::shared_ptr<BitchatPublicChannel> create(BitchatGuard liveness, BitchatGuard publishing,
                                                        BitchatPublicKeyLookup lookup,
                                                        BitchatPersonaSnapshotPtr snapshot,
                                                        std::shared_ptr<BitchatPersona> persona,
                                                        BitchatRejectionCallback onRejected = {});

    // False once closed, while asked from inside its own check, or when the guard fails or the
    // persona's snapshot was replaced (which closes the channel).
    bool current();
    // Closes at once and waits for the running operations; one shared result.
    Future<void> close();
    bool isClosed() const { return closed_; }
    const BitchatPersonaSnapshotPtr &snapshot() const { return snapshot_; }

    // The authentic public event of another user, or none; `nowMs` is the receiver's clock.
    // StateError "Bitchat public operation unavailable" (closed, or a receive runs), "Retired
    // original Bitchat public purpose".
    QCoro::Task<std::optional<BitchatPublicEvent>> receive(BitchatFrame frame, std::int64_t nowMs, BitchatGuard purpose,
                                                           BitchatGuard originalFile = {});
    // An empty purpose always holds. FormatError "Bitchat nickname exceeds its byte bound".
    QCoro::Task<BitchatPreparedPublic> prepareAnnouncement(QString nickname, BitchatGuard purpose,
                                                           std::optional<QByteArray> recognitionTag,
                                                           std::uint64_t timestampMs);
    // FormatError "Bitchat public part exceeds its byte bound", "Invalid exact Bitchat public
    // text", "Invalid original Bitchat hop budget".
    QCoro::Task<BitchatPreparedPublic> _prepareMessage(QString text, std::uint64_t timestampMs, int hops = maxHops,
                                                       BitchatGuard originalPurpose = {});
    QCoro::Task<BitchatPreparedPublic> prepareFile(BitchatFilePacket packet, BitchatGuard purpose,
                                                   std::uint64_t timestampMs);
    // Waits for the prepare lane instead of failing; StateError "Original SOS retired" once the
    // SOS purpose fails while waiting.
    QCoro::Task<BitchatPreparedPublic> prepareSosMessage(QString text, BitchatGuard sosPurpose, int hops,
                                                         std::uint64_t timestampMs);

    int pendingOperations() const { return int(pending_.size()); }

private:
    friend class BitchatPublicScope;

    template<typename T>
    QCoro::Task<T> _operation(std::function<QCoro::Task<T>(BitchatPublicScopePtr)> action, BitchatGuard purpose,
                              bool exclusive);
    QCoro::Task<BitchatPreparedPublic> _prepare(int type, std::uint64_t timestampMs, std::function<QByteArray()> payload,
                                                BitchatGuard purpose, int hops);
    QCoro::Task<BitchatPreparedPublic> _signPrepared(BitchatPublicScopePtr scope, BitchatFrame frame);
    QCoro::Task<std::optional<BitchatPublicEvent>> _receive(BitchatPublicScopePtr scope, BitchatFrame frame,
                                                            std::int64_t nowMs, BitchatGuard originalFile);
    std::optional<BitchatPublicEvent> _reject(const BitchatFrame &frame, BitchatIngressRejection reason);
    bool _publishing();

    BitchatRejectionCallback onRejected_;
    std::shared_ptr<BitchatPersona> persona_;
    BitchatPersonaSnapshotPtr snapshot_;
    BitchatGuard liveness_;
    BitchatGuard publishing_;
    BitchatPublicKeyLookup lookup_;
    std::map<std::uint64_t, Completer<void>> pending_;
    std::uint64_t nextOperation_ = 0;
    bool closed_ = false;
    bool checking_ = false;
    bool receiving_ = false;
    std::optional<Future<void>> preparing_;
    std::optional<Future<void>> closing_;
};

} // namespace wendl
