#pragma once

// Five minutes of the public side's memory: which public frames were already accepted or sent
// (by identity, the SHA-256 of the signature preimage, so copies with other remaining hops are one
// frame) and which keys each public sender last announced. No frames and no texts are kept.

#include "bitchat/bitchat_guard_kit.h"
#include "bitchat/bitchat_public_channel.h"
#include "core/protocol_clock.h"
#include "core/timestamp.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace wendl {

class BitchatPublicCache : public std::enable_shared_from_this<BitchatPublicCache> {
    struct Key {};

public:
    static constexpr std::int64_t lifetimeMicros = 300'000'000;
    static constexpr qsizetype maxEntries = 1000;
    static constexpr qsizetype trimmedEntries = 750;

    BitchatPublicCache(Key, ProtocolNow clock, BitchatGuard guard);
    static std::shared_ptr<BitchatPublicCache> create(ProtocolNow clock, BitchatGuard guard);

    // True when the cache is live after an observation, which prunes.
    bool maintain();
    // The keys last announced by `peerId`, or a read without keys that ends as soon as any
    // sender's keys change. FormatError "Invalid original Bitchat public peer ID" unless 8 bytes.
    BitchatPublicKeyReadPtr lookup(QByteArrayView peerId);
    // True when the accepted event was new and is now recorded.
    bool remember(const BitchatPublicEvent &event);
    // True when the own message or file frame was new and is now recorded, so its echo is seen.
    bool rememberSent(const BitchatPreparedPublic &prepared);
    bool seen(const BitchatPublicEvent &event);
    static QString identity(const BitchatPublicEvent &event) { return identityOf(event.frame); }
    static QString identityOf(const BitchatFrame &frame);
    // Authors (16 hex digits) whose keys are retained, in the order they were first retained.
    QStringList retainedHintAuthors();
    // Once; every read, key record and check derived from the cache answers false afterwards.
    void retire();

    bool isRetired() const { return retired_; }
    qsizetype entryCount() const { return qsizetype(order_.size()); }

private:
    struct Entry {
        QString identity;
        QString author;
        Timestamp time;
        std::optional<QByteArray> noiseKey;
        std::optional<QByteArray> signingKey;
        bool retired = false;
    };
    using EntryPtr = std::shared_ptr<Entry>;

    template<typename T>
    T _run(T fallback, const std::function<T(Timestamp)> &action);
    bool _owner();
    std::optional<Timestamp> _observe();
    void _prune(Timestamp at);
    void _removeOldest();
    void _insert(EntryPtr entry);
    void _dropAuthor(const QString &author);
    bool _entryCurrent(const EntryPtr &entry);
    bool _absenceCurrent(const BitchatToken &token);

    BitchatGuard guard_;
    ProtocolNow clock_;
    QHash<QString, EntryPtr> entries_;
    std::deque<EntryPtr> order_;
    QHash<QString, EntryPtr> authors_;
    QStringList authorOrder_;
    BitchatToken absence_ = newBitchatToken();
    std::optional<Timestamp> lastObserved_;
    std::optional<Timestamp> stepTime_;
    bool retired_ = false;
    bool running_ = false;
    bool ownerCheck_ = false;
};

} // namespace wendl
