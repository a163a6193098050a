/*
 * Converts moment rows to versioned JSON text and back, and moves that text in and out of
 * feature_records. Reading is strict: a record is checked for version, state, digests, binding,
 * times and packet in turn, and the first check that fails throws. The binding (author, keys,
 * audience, uid) hashes to the row's key, which ties a stored record to the id it was found under.
 * The SQL functions return raw id and data pairs and leave the parsing to MomentJournalRow::read.
 */
#include "repository/moment_journal.h"

#include "repository/sqlite_connection.h"

#include "codec/canonical_cbor.h"
#include "codec/inventory_ids.h"
#include "core/bytes.h"
#include "core/errors.h"
#include "crypto/crypto.h"
#include "identity/mesh_identity.h"

#include <QCborArray>

#include <algorithm>

namespace wendloper {

using wendl::FormatError;
using wendl::Json;
using wendl::raise;

namespace {

// Written by data() and demanded by read(), so raising it makes read() refuse the records already
// stored.
constexpr int recordVersion = 1;
// The key is a SHA-256 of 32 bytes, which makes 64 hex digits; digest and fingerprint are held to
// the same length.
constexpr qsizetype hexLength = 64;

// Must stay in the order of MomentRowState: read() turns a position into the enum and data()
// indexes with it, so position 2, "expired", is MomentRowState::expired. The words themselves are
// stored, so a renamed one makes older rows unreadable.
const char *const stateNames[] = {"active", "withdrawn", "expired", "erased"};

// A field of another type than the record allows.
[[noreturn]] void wrongType()
{
    raise<FormatError>("Invalid moment journal record");
}

// Null means the member is absent; a member holding JSON null still yields a pointer. The pointer
// leads into `object` and must not outlive it.
const Json *field(const Json &object, const char *name)
{
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

// An absent member gives nullopt, while a present one that is not a string, JSON null included,
// throws.
std::optional<QString> optionalText(const Json &object, const char *name)
{
    const Json *value = field(object, name);
    if (!value) {
        return std::nullopt;
    }
    if (!value->is_string()) {
        wrongType();
    }
    return wendl::json::toQString(*value);
}

// There is no default: an absent member throws just as one that is not an integer does.
std::int64_t integerField(const Json &object, const char *name)
{
    const Json *value = field(object, name);
    const std::optional<std::int64_t> number = value ? wendl::json::integer(*value) : std::nullopt;
    if (!number) {
        wrongType();
    }
    return *number;
}

// Further members are not refused here; read() leaves them out when it copies the two texts.
bool isKeyMap(const Json &keys)
{
    const Json *signing = field(keys, "signing");
    const Json *recipient = field(keys, "recipient");
    return signing && signing->is_string() && recipient && recipient->is_string();
}

} // namespace

// The order of the list is part of the key. Any change to it gives other hashes, and bound rows
// already stored would then fail in read() with "Moment journal key changed".
QString MomentJournalRow::keyOf(const QString &author, const Json &keys, const wendl::MomentAudience &audience,
                                const QString &reference)
{
    const QCborArray list{author, wendl::MeshIdentity::publicId(keys), audience.toWire(), reference};
    return wendl::hexEncode(wendl::crypto::sha256(wendl::CanonicalCbor::encode(list)));
}

// `hidden` is not carried over and returns to false. The state passed must not be active, because
// read() expects a binding and a packet in an active row and would reject the stored result.
MomentJournalRow MomentJournalRow::retired(MomentRowState retiredState) const
{
    MomentJournalRow row;
    row.key = key;
    row.digest = digest;
    row.deadline = deadline;
    row.firstSeen = firstSeen;
    row.state = retiredState;
    return row;
}

MomentJournalRow MomentJournalRow::read(const QString &key, QByteArrayView data)
{
    return read(key, data, nullptr);
}

MomentJournalRow MomentJournalRow::read(const QString &key, QByteArrayView data, const Known &known)
{
    return read(key, data, &known);
}

// Both public overloads end here; a null `known` means that key and packet are worked out in full.
MomentJournalRow MomentJournalRow::read(const QString &key, QByteArrayView data, const Known *known)
{
    Json object;
    try {
        object = wendl::json::parse(data);
    } catch (const FormatError &) {
        wrongType();
    }
    if (!object.is_object()) {
        wrongType();
    }
    const Json *version = field(object, "version");
    // Checked before the other members, so that a record in another layout asks for an update
    // instead of counting as damaged. A version that is missing or not an integer takes the same
    // way out.
    if (!version || wendl::json::integer(*version) != recordVersion) {
        raise<wendl::UpdateRequiredError>("Moment journal update required");
    }
    MomentJournalRow row;
    row.key = key;
    const std::optional<QString> state = optionalText(object, "state");
    const auto named = state ? std::find(std::begin(stateNames), std::end(stateNames), state->toStdString())
                             : std::end(stateNames);
    if (named == std::end(stateNames)) {
        raise<FormatError>("Invalid moment journal state");
    }
    row.state = MomentRowState(named - std::begin(stateNames));

    const std::optional<QString> digest = optionalText(object, "digest");
    const Json *hidden = field(object, "hidden");
    // The key is checked for its form here because a retired row has no binding from which it
    // could be computed again.
    if (!digest || !wendl::isLowerHex(key, hexLength) || !wendl::isLowerHex(*digest, hexLength) || !hidden ||
        !hidden->is_boolean()) {
        raise<FormatError>("Invalid moment journal digest");
    }
    row.digest = *digest;
    row.hidden = hidden->get<bool>();

    row.recipientFingerprint = optionalText(object, "recipientFingerprint");
    if (row.recipientFingerprint && !wendl::isLowerHex(*row.recipientFingerprint, hexLength)) {
        raise<FormatError>("Invalid original moment recipient");
    }

    const Json *packet = field(object, "packet");
    // An active row must be bound. A withdrawn row may be either: with packet text and a
    // fingerprint it is still bound, without both it must be retired. Expired and erased rows are
    // never bound.
    const bool bound = row.state == MomentRowState::active ||
                       (row.state == MomentRowState::withdrawn && packet && packet->is_string() &&
                        row.recipientFingerprint);
    const Json *keys = field(object, "keys");
    if (bound) {
        if (keys && !keys->is_object()) {
            wrongType();
        }
        row.author = optionalText(object, "author");
        row.uid = optionalText(object, "uid");
        const Json *audience = field(object, "audience");
        if (!keys || !row.author || !audience || !row.uid) {
            raise<FormatError>("Invalid moment journal binding");
        }
        row.audience = wendl::MomentAudience::fromJson(*audience);
        // The packed result is dropped, so the call can serve only as a check of the uid.
        wendl::InventoryIds::pack({*row.uid});
        if (!wendl::MomentAudience::isPeerId(*row.author)) {
            raise<FormatError>("Invalid moment contact");
        }
        // The audience has to be a single contact other than the author.
        if (!row.audience->isContact() || row.audience->id() == *row.author || !isKeyMap(*keys)) {
            raise<FormatError>("Invalid moment journal binding");
        }
        // Copies just the two texts, so that extra stored members neither upset the comparison
        // with `known` nor return through data().
        row.keys = Json::object({{"signing", (*keys)["signing"]}, {"recipient", (*keys)["recipient"]}});
        // Equality with `known` saves the encoding and hashing. This relies on the caller having
        // made `key` from that same binding, since the key is not compared in that case.
        const bool asKnown = known && *row.author == known->author && *row.keys == known->keys &&
                             *row.audience == known->audience && *row.uid == known->uid;
        if (!asKnown && keyOf(*row.author, *row.keys, *row.audience, *row.uid) != key) {
            raise<FormatError>("Moment journal key changed");
        }
    } else if (keys || field(object, "author") || field(object, "audience") || field(object, "uid") ||
               row.recipientFingerprint) {
        raise<FormatError>("Unexpected retired moment identity");
    }

    row.firstSeen = integerField(object, "firstSeen");
    row.deadline = integerField(object, "deadline");
    // The limit is 24 hours in microseconds. A deadline equal to firstSeen passes, and so does one
    // 86,400,000,000 later; one microsecond more is rejected.
    if (row.deadline < row.firstSeen || row.deadline - row.firstSeen > maxLifetimeMicros) {
        raise<FormatError>("Invalid retained moment lifetime");
    }

    // Packet text and binding must come together: an active row with a null packet fails, and so
    // does an expired row with packet text.
    if (bound != (packet && packet->is_string())) {
        raise<FormatError>("Invalid retained moment payload");
    }
    // Unbound rows alone can get this far without text, and for them the packet may be absent or
    // null; a number, for instance, throws.
    if (packet && !packet->is_string() && !packet->is_null()) {
        wrongType();
    }
    if (bound) {
        const std::optional<QByteArray> bytes = wendl::base64DecodeCanonical(packet->get_ref<const std::string &>());
        if (!bytes) {
            raise<FormatError>("Invalid retained moment payload");
        }
        // Identical bytes reuse the packet already held and skip a second parse.
        row.packet = known && *bytes == known->packet.packet() ? known->packet : wendl::SignedMoment::parse(*bytes);
    }
    return row;
}

// The packet, not the state, decides the form: without one the identity and fingerprint are left
// out, as read() demands of a retired row. The packet member is written either way, as null when
// there is none.
QString MomentJournalRow::data() const
{
    Json object = Json::object();
    object["version"] = recordVersion;
    if (packet) {
        if (recipientFingerprint) {
            object["recipientFingerprint"] = wendl::json::fromString(*recipientFingerprint);
        }
        object["author"] = wendl::json::fromString(author.value_or(QString()));
        object["keys"] = keys.value_or(Json::object());
        object["audience"] = audience ? audience->toJson() : Json::array();
        object["uid"] = wendl::json::fromString(uid.value_or(QString()));
    }
    object["digest"] = wendl::json::fromString(digest);
    object["deadline"] = deadline;
    object["firstSeen"] = firstSeen;
    object["state"] = stateNames[int(state)];
    object["packet"] = packet ? Json(wendl::base64EncodeUtf8(packet->packet())) : Json(nullptr);
    object["hidden"] = hidden;
    return wendl::json::writeString(object);
}

std::optional<MomentJournalRecord> MomentJournal::read(SqliteConnection &connection, const QString &nameSpace,
                                                       const QString &id)
{
    // The lambda reads by position, so the selected columns must stay in the order id, data.
    return connection.first(
        QStringLiteral("SELECT id, data FROM feature_records WHERE namespace = ? AND id = ? LIMIT 1"),
        {nameSpace, id}, [](const SqliteStatement &row) { return MomentJournalRecord{row.text(0), row.textBytes(1)}; });
}

// To go on, pass the id of the last row received; the comparison is strict, so that row does not
// come again. With 120 rows the pages hold 50, 50 and 20. The limit stands in both queries and
// must agree with pageSize.
std::vector<MomentJournalRecord> MomentJournal::page(SqliteConnection &connection, const QString &nameSpace,
                                                     const std::optional<QString> &after)
{
    const auto map = [](const SqliteStatement &row) { return MomentJournalRecord{row.text(0), row.textBytes(1)}; };
    if (!after) {
        return connection.all(
            QStringLiteral("SELECT id, data FROM feature_records WHERE namespace = ? ORDER BY id ASC LIMIT 50"),
            {nameSpace}, map);
    }
    return connection.all(QStringLiteral("SELECT id, data FROM feature_records WHERE namespace = ? AND id > ? "
                                         "ORDER BY id ASC LIMIT 50"),
                          {nameSpace, *after}, map);
}

void MomentJournal::write(SqliteConnection &connection, const QString &nameSpace, const MomentJournalRow &row)
{
    write(connection, nameSpace, row, row.data());
}

// `data` is stored as given, while id and time come from `row`, so both must describe the same
// row.
void MomentJournal::write(SqliteConnection &connection, const QString &nameSpace, const MomentJournalRow &row,
                          const QString &data)
{
    // "updated" holds the row's firstSeen in microseconds, not the write time in milliseconds
    // that other namespaces keep there.
    connection.run(
        QStringLiteral("INSERT OR REPLACE INTO feature_records (namespace, id, data, updated) VALUES (?, ?, ?, ?)"),
        {nameSpace, row.key, data, row.firstSeen});
}

} // namespace wendloper
