#pragma once

// The Bitchat history of one account and persona on the app's database: one chain of operations,
// one transaction per operation, and a check between statements that refuses the rest of the work
// once the owner, the caller's purpose or the history itself is gone.

#include "service/bitchat/bitchat_media_key.h"

#include "bitchat/bitchat_file_packet.h"
#include "repository/sqlite_connection.h"

#include "core/async.h"

#include <QMap>
#include <vector>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class DatabaseService;
class DatabaseTransaction;
class PreparedBitchatFile;
class PreparedBitchatImage;
class PreparedBitchatVoice;

enum class BitchatStoredKind { text = 0, voice = 1, image = 2 };
enum class BitchatStoredState { queued = 0, sent = 1, delivered = 2, read = 3, failed = 4, sentWithoutRetry = 5 };

// One part of a prepared text: its message id and its body (with any part-number suffix).
struct BitchatStoredPart {
    QString messageId;
    QString body;
};

// A stored photo or voice clip, verified again in full when read.
struct BitchatStoredImage {
    QString fileName;
    QString digest;
    wendl::BitchatImageClip clip;
};
struct BitchatStoredVoice {
    QString fileName;
    QString digest;
    wendl::BitchatVoiceClip clip;
};

// One stored row, unmodifiable: its values by column name. The rows of one query share their names.
class BitchatHistoryRow {
public:
    BitchatHistoryRow() = default;
    BitchatHistoryRow(std::shared_ptr<const std::vector<QString>> names, std::vector<SqliteValue> values)
        : names_(std::move(names)), values_(std::make_shared<const std::vector<SqliteValue>>(std::move(values)))
    {
    }

    // The value of `column`; null when the row has no such column.
    SqliteValue value(const QString &column) const
    {
        const int at = indexOf(column);
        return at < 0 ? SqliteValue() : (*values_)[std::size_t(at)];
    }
    bool contains(const QString &column) const { return indexOf(column) >= 0; }
    // The position of `column` among columns(), -1 when the row has no such column; and the value
    // at a position, for reading many rows of one query without looking their names up again.
    int indexOf(const QString &column) const
    {
        for (std::size_t at = 0; names_ && at < names_->size(); ++at) {
            if ((*names_)[at] == column) {
                return int(at);
            }
        }
        return -1;
    }
    SqliteValue at(int column) const
    {
        return column < 0 || !values_ || std::size_t(column) >= values_->size() ? SqliteValue()
                                                                                 : (*values_)[std::size_t(column)];
    }
    // The column names in the query's order.
    const std::vector<QString> &columns() const
    {
        static const std::vector<QString> none;
        return names_ ? *names_ : none;
    }

private:
    // Shared, so that handing a page on copies no value.
    std::shared_ptr<const std::vector<QString>> names_;
    std::shared_ptr<const std::vector<SqliteValue>> values_;
};
using BitchatHistoryPage = std::vector<BitchatHistoryRow>;

class BitchatHistoryStore {
public:
    using Purpose = std::function<bool()>;
    using Check = std::function<void()>;

    // ArgumentError naming `account` when it is empty; a persona must be 16 lowercase hex digits.
    BitchatHistoryStore(QString account, std::function<bool()> owner, DatabaseService &database, QString persona);
    BitchatHistoryStore(const BitchatHistoryStore &) = delete;
    BitchatHistoryStore &operator=(const BitchatHistoryStore &) = delete;

    const QString &account() const { return account_; }
    const QString &persona() const { return persona_; }
    DatabaseService &database() const { return database_; }

    // Public and outbox expiry.
    wendl::Future<void> maintain(Purpose purpose);
    wendl::Future<std::optional<BitchatHistoryRow>> peer(const QString &noise, Purpose purpose);
    // An absent nickname keeps the one stored (a new row gets the empty text).
    wendl::Future<void> savePeer(const std::optional<QString> &nickname, const QString &noise, Purpose purpose);
    // True when stored, false when this incoming text was stored before.
    wendl::Future<bool> recordPrivate(const QString &body, const QString &messageId, const QString &noise,
                                      Purpose purpose);
    wendl::Future<std::optional<BitchatHistoryRow>> privatePart(const QString &messageId, const QString &noise,
                                                                bool outgoing, Purpose purpose);

    wendl::Future<void> setModeration(bool blocked, bool muted, const QString &noise, Purpose purpose);
    // Blocked or muted peers after `afterNoise` (empty for the first page), by noise, at most 256.
    wendl::Future<BitchatHistoryPage> moderatedPeers(const QString &afterNoise, Purpose purpose);
    // This persona's pending outgoing parts of `kind`, oldest first, at most 256.
    wendl::Future<BitchatHistoryPage> pending(Purpose canRead, BitchatStoredKind kind = BitchatStoredKind::text);
    // Fails the account's pending parts queued under other personas; answers how many.
    wendl::Future<int> failOtherPersonaOutbox(Purpose purpose);

    // True when stored, false when a text of this id was stored before under any persona.
    wendl::Future<bool> recordPublic(const QString &author, const QString &body, const QString &messageId,
                                     const QString &nickname, Purpose purpose);
    // One public row per part, all or none.
    wendl::Future<void> recordPublicParts(const QString &author, const QString &nickname,
                                          const std::vector<BitchatStoredPart> &parts, Purpose purpose);
    // The room's rows below `before` that are not hidden, at most 256, oldest first.
    wendl::Future<BitchatHistoryPage> publicPage(std::optional<std::int64_t> before, Purpose purpose);
    // The one peer whose Noise fingerprint begins with `author`, or none (also when two do).
    wendl::Future<std::optional<BitchatHistoryRow>> publicAuthor(const QString &author, Purpose purpose);
    wendl::Future<void> hidePublic(const QString &messageId, bool hidden, Purpose purpose);
    // Deletes this persona's own public rows (and their media) of `messageIds`: the parts of a
    // publication whose frames never went out.
    wendl::Future<void> removeUnsentPublic(const std::vector<QString> &messageIds, Purpose purpose);

    // The newest part of every thread of the account (any persona) below `before`, newest first,
    // with the peer's nickname; at most 256.
    wendl::Future<BitchatHistoryPage> privateThreads(std::optional<std::int64_t> before, Purpose purpose);
    // One thread's rows below `before`, at most 256, oldest first.
    wendl::Future<BitchatHistoryPage> privateThreadPage(std::optional<std::int64_t> before, const QString &persona,
                                                        const QString &noise, Purpose purpose);

    // Queues the parts of one outgoing text; answers how many were queued (0 when the same text
    // was queued before).
    wendl::Future<int> enqueueParts(const QString &noise, const std::vector<BitchatStoredPart> &parts,
                                    Purpose purpose);
    // Fails the never-dispatched parts of a draft; its list is examined inside the operation.
    wendl::Future<void> cancelUnsentParts(const QString &noise, const std::vector<BitchatStoredPart> &parts,
                                          Purpose purpose);
    // The lowest sequence of this persona's incoming texts from `noise`, or none.
    wendl::Future<std::optional<std::int64_t>> firstPrivateIncomingSequence(const QString &noise, Purpose purpose);
    // Fails the listed outgoing parts that are still pending.
    wendl::Future<void> failPendingParts(const QString &noise, const std::vector<QString> &messageIds,
                                         const std::vector<BitchatStoredKind> &kinds, Purpose purpose);
    // How many incoming rows of any kind this persona holds from `noise`.
    wendl::Future<std::int64_t> privateIncomingCount(const QString &noise, Purpose purpose);
    // One dispatch of a pending part: the eighth is its last and fails it.
    wendl::Future<bool> dispatched(const QString &messageId, BitchatStoredKind kind, const QString &noise,
                                   Purpose purpose);
    // A delivery (read false) or read receipt for a dispatched part.
    wendl::Future<bool> receipt(const QString &messageId, BitchatStoredKind kind, const QString &noise, bool read,
                                Purpose purpose);
    // Queues a failed part again with a fresh outbox time.
    wendl::Future<bool> retry(const QString &messageId, const QString &noise, Purpose purpose,
                              BitchatStoredKind kind = BitchatStoredKind::text);

    // Photos and voice clips: each stored with its message row in one transaction. True when stored,
    // false when the same item was stored before; BitchatHistoryConflict for another item under the
    // id, a key of another persona or an outgoing item above 524,288 bytes; BitchatHistoryFull
    // when the account's private media would pass 256 MiB. Past 64 MiB of public media the oldest
    // public rows go with theirs.
    wendl::Future<bool> recordPublicImage(const QString &author, const QString &messageId,
                                          std::shared_ptr<PreparedBitchatImage> image, const QString &nickname,
                                          Purpose purpose, bool accountPresentation = false, bool outgoing = false);
    wendl::Future<bool> recordPublicVoice(const QString &author, const QString &messageId,
                                          std::shared_ptr<PreparedBitchatVoice> voice, const QString &nickname,
                                          Purpose purpose, bool accountPresentation = false, bool outgoing = false);
    wendl::Future<bool> recordPrivateImage(const QString &messageId, std::shared_ptr<PreparedBitchatImage> image,
                                           const QString &noise, bool outgoing, Purpose purpose);
    wendl::Future<bool> recordPrivateVoice(const QString &messageId, const QString &noise, bool outgoing,
                                           std::shared_ptr<PreparedBitchatVoice> voice, Purpose purpose);
    // None when nothing is stored; BitchatHistoryConflict when the stored item fails its checks.
    wendl::Future<std::optional<BitchatStoredImage>> readImage(const BitchatMediaKey &key, Purpose purpose);
    wendl::Future<std::optional<BitchatStoredVoice>> readVoice(const BitchatMediaKey &key, Purpose purpose);
    // Removes a never-dispatched outgoing photo or clip with its row; nothing when neither is there.
    wendl::Future<void> cancelUnsentImage(const QString &digest, const QString &fileName, const QString &messageId,
                                          const QString &noise, Purpose purpose);
    wendl::Future<void> cancelUnsentVoice(const QString &digest, const QString &fileName, const QString &messageId,
                                          const QString &noise, Purpose purpose);
    // A dispatched photo or clip that is not sent again.
    wendl::Future<bool> completeFileWithoutRetry(const QString &messageId, const QString &noise, BitchatStoredKind kind,
                                                 Purpose purpose);

    // Refuses every operation from now on; completes when those requested before have settled.
    // Later calls return the same future.
    wendl::Future<void> close();

private:
    template<typename T>
    using Body = std::function<T(DatabaseTransaction &, const Check &, std::int64_t now)>;

    template<typename T>
    wendl::Future<T> run(const char *operation, Purpose purpose, Body<T> body,
                         std::optional<std::int64_t> generation = std::nullopt);
    template<typename T>
    QCoro::Task<T> perform(QString operation, std::int64_t generation, Purpose purpose, Body<T> body);
    void check(const QString &operation, std::int64_t generation, const Purpose &purpose) const;

    using Change = std::function<std::optional<QMap<QString, std::int64_t>>(const BitchatHistoryRow &, std::int64_t)>;
    wendl::Future<bool> changeOutgoing(const QString &noise, const QString &messageId, Purpose purpose,
                                       BitchatStoredKind kind, Change change);
    // Fails with BitchatOutboxFull when the peer's pending parts plus `additional` pass the bound.
    void requireRoom(DatabaseTransaction &transaction, const Check &check, const QString &noise,
                     std::int64_t additional, std::int64_t now) const;
    void expireOutbox(DatabaseTransaction &transaction, std::int64_t now) const;
    void expirePublic(DatabaseTransaction &transaction, std::int64_t now) const;
    wendl::Future<bool> recordMedia(const BitchatMediaKey &key, std::shared_ptr<PreparedBitchatFile> file,
                                    const QString &nickname, bool accountPresentation, bool outgoingPublic,
                                    Purpose purpose);
    wendl::Future<void> cancelUnsentFile(BitchatStoredKind kind, const QString &digest, const QString &fileName,
                                         const QString &messageId, const QString &noise, Purpose purpose);

    QString account_;
    std::function<bool()> owner_;
    DatabaseService &database_;
    QString persona_;
    wendl::SerialChain chain_;
    bool closed_ = false;
    std::optional<wendl::Future<void>> closing_;
};

} // namespace wendloper
