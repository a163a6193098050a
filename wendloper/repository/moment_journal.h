#pragma once

#include "core/json.h"
#include "moments/signed_moment.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace wendloper {

class SqliteConnection;

enum class MomentRowState { active, withdrawn, expired, erased };

// One row of a moment journal: the record kept under "private_moments:" + account id in
// feature_records. A bound row holds its packet and the author's identity; a retired row keeps
// only its key, digest, times and state.
struct MomentJournalRow {
    static constexpr std::int64_t maxLifetimeMicros = 86'400'000'000;

    QString key;
    std::optional<QString> recipientFingerprint;
    std::optional<QString> author;
    // The author's "signing" and "recipient" texts.
    std::optional<wendl::Json> keys;
    std::optional<wendl::MomentAudience> audience;
    std::optional<QString> uid;
    QString digest;
    std::int64_t deadline = 0;
    std::int64_t firstSeen = 0;
    MomentRowState state = MomentRowState::active;
    std::optional<wendl::SignedMoment> packet;
    bool hidden = false;

    bool bound() const { return packet.has_value(); }
    // The same row without packet, identity and fingerprint, in `state`.
    MomentJournalRow retired(MomentRowState retiredState) const;

    // The row key: lowercase hex SHA-256 of the canonical CBOR list [author id, author public id,
    // audience wire form, reference]. FormatError "Invalid identity" for keys without "signing".
    static QString keyOf(const QString &author, const wendl::Json &keys, const wendl::MomentAudience &audience,
                         const QString &reference);

    // What a reader already holds of the row it looks up: the binding its key was made from and
    // the packet it expects there.
    struct Known {
        const QString &author;
        const wendl::Json &keys;
        const wendl::MomentAudience &audience;
        const QString &uid;
        const wendl::SignedMoment &packet;
    };

    // Reads the stored "data" text (its UTF-8 bytes) of the row `key`; throws the first rule it
    // breaks.
    static MomentJournalRow read(const QString &key, QByteArrayView data);
    // The same for a row whose `key` was made from `known`'s binding: a stored binding equal to it
    // needs no new key, and stored packet bytes equal to its packet's are taken as that packet.
    static MomentJournalRow read(const QString &key, QByteArrayView data, const Known &known);
    QString data() const;

private:
    static MomentJournalRow read(const QString &key, QByteArrayView data, const Known *known);
};

// A stored row as it comes from the table, its data as the UTF-8 bytes SQLite holds: the reader
// parses them as they are.
struct MomentJournalRecord {
    QString id;
    QByteArray data;
};

// The SQL of the moment journals: whole rows by namespace and id, pages in key order.
class MomentJournal {
public:
    static constexpr int pageSize = 50;

    static std::optional<MomentJournalRecord> read(SqliteConnection &connection, const QString &nameSpace,
                                                   const QString &id);
    // Up to 50 rows after `after` (from the first without), in key order.
    static std::vector<MomentJournalRecord> page(SqliteConnection &connection, const QString &nameSpace,
                                                 const std::optional<QString> &after);
    // Inserts the row, replacing one with the same key.
    static void write(SqliteConnection &connection, const QString &nameSpace, const MomentJournalRow &row);
    // The same with the row's data() already made.
    static void write(SqliteConnection &connection, const QString &nameSpace, const MomentJournalRow &row,
                      const QString &data);

    MomentJournal() = delete;
};

} // namespace wendloper
