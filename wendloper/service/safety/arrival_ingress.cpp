/*
 * Queues incoming check-ins as rows of the feature store and takes them out again when history is
 * deleted, working within the caller's transaction throughout. record writes a row's origin,
 * message id and update as JSON; the selective removals parse that same shape to decide which rows
 * go, so the field names on both sides must agree.
 */
#include "service/safety/arrival_ingress.h"

#include "repository/database.h"
#include "service/storage/feature_store.h"

#include "features/social/grapheme_clusters.h"

#include "core/errors.h"
#include "core/utf8.h"

namespace wendloper {

namespace {

const QString kIngress = QString::fromLatin1(ArrivalIngress::kNamespace);

// The longest prefix of whole grapheme clusters within `limit` UTF-16 units.
QString cutAtCluster(const QString &text, qsizetype limit)
{
    if (text.size() <= limit) {
        return text;
    }
    wendl::GraphemeClusters clusters(text);
    qsizetype end = 0;
    // With a limit of 4 and clusters ending at 1, 3 and 5, the cut falls at 3. If the first
    // cluster alone exceeds the limit, `end` stays 0 and the result is empty.
    for (qsizetype next = clusters.next(); next >= 0 && next <= limit; next = clusters.next()) {
        end = next;
    }
    return text.left(end);
}

// The row's data when it is an object with an "origin" object; none otherwise.
std::optional<wendl::Json> readableData(const FeatureRecord &row)
{
    try {
        wendl::Json data = wendl::json::parse(row.data);
        const wendl::Json *origin = wendl::json::field(data, "origin");
        if (!origin || !origin->is_object()) {
            return std::nullopt;
        }
        return data;
    } catch (const wendl::FormatError &) {
        return std::nullopt;
    }
}

} // namespace

QString ArrivalIngress::rowId(const std::optional<QString> &groupId, const QString &author, const QString &messageId)
{
    // JSON keeps the three parts apart whatever characters they contain, and null sets a private
    // message apart from any group.
    return wendl::json::writeString(wendl::Json::array(
        {groupId ? wendl::Json(wendl::utf8::encodeStd(*groupId)) : wendl::Json(nullptr),
         wendl::utf8::encodeStd(author), wendl::utf8::encodeStd(messageId)}));
}

void ArrivalIngress::record(DatabaseTransaction &transaction, const QString &senderId, const QString &senderName,
                            const QString &uniqueId, const wendl::Json &checkIn, const std::optional<QString> &groupId,
                            const std::optional<QString> &groupName)
{
    const QString id = rowId(groupId, senderId, uniqueId);
    const std::vector<FeatureRecord> rows = FeatureStore::list(transaction, kIngress);
    std::size_t byAuthor = 0;
    for (const FeatureRecord &row : rows) {
        if (row.id == id) {
            // The same message delivered again is no error, even when the queue is full, because
            // the limits are checked only after the loop.
            return;
        }
        // An unreadable row counts towards the total but towards no author.
        if (const std::optional<wendl::Json> data = readableData(row)) {
            byAuthor += wendl::json::textField(data->at("origin"), "author") == senderId ? 1 : 0;
        }
    }
    // Both counts leave out the row about to be added, so reaching a limit already refuses the
    // next one.
    if (rows.size() >= kMaxRows || byAuthor >= kMaxRowsPerAuthor) {
        wendl::raise<wendl::StateError>(kQueueFull);
    }
    wendl::Json origin = wendl::Json::object();
    origin["author"] = wendl::utf8::encodeStd(senderId);
    origin["authorName"] = wendl::utf8::encodeStd(cutAtCluster(senderName, kMaxName));
    if (groupId) {
        origin["groupId"] = wendl::utf8::encodeStd(*groupId);
        // A group without a name is shown by its id, cut to the same length.
        origin["groupName"] = wendl::utf8::encodeStd(cutAtCluster(groupName.value_or(*groupId), kMaxName));
    }
    wendl::Json data = wendl::Json::object();
    data["messageId"] = wendl::utf8::encodeStd(uniqueId);
    data["origin"] = std::move(origin);
    data["update"] = checkIn;
    FeatureStore::Records records;
    records.insert_or_assign(id, wendl::json::writeString(data));
    FeatureStore::write(transaction, kIngress, records, {}, time_.now().millis());
}

template<typename Matches>
void ArrivalIngress::removeWhere(DatabaseTransaction &transaction, Matches matches)
{
    // Rows that cannot be read are never handed to `matches` and stay in place.
    QStringList doomed;
    for (const FeatureRecord &row : FeatureStore::list(transaction, kIngress)) {
        const std::optional<wendl::Json> data = readableData(row);
        if (data && matches(*data, data->at("origin"))) {
            doomed.append(row.id);
        }
    }
    // The time stamp belongs to written records; there are none here, so the 0 is not stored.
    FeatureStore::write(transaction, kIngress, {}, doomed, 0);
}

void ArrivalIngress::removeForMessage(DatabaseTransaction &transaction, const QString &uniqueId)
{
    removeWhere(transaction, [&](const wendl::Json &data, const wendl::Json &origin) {
        const std::optional<QString> messageId = wendl::json::textField(data, "messageId");
        if (!messageId) {
            return false;
        }
        if (*messageId == uniqueId) {
            return true;
        }
        const std::optional<QString> groupId = wendl::json::textField(origin, "groupId");
        // A group row holds the bare post id: group "g1" and message id "p7" match "group:g1:p7".
        return groupId && QStringLiteral("group:") + *groupId + QLatin1Char(':') + *messageId == uniqueId;
    });
}

void ArrivalIngress::removeForPeers(DatabaseTransaction &transaction, const QString &first, const QString &second)
{
    removeWhere(transaction, [&](const wendl::Json &, const wendl::Json &origin) {
        // Group rows stay, even when one of the two peers wrote them.
        if (wendl::json::field(origin, "groupId")) {
            return false;
        }
        const std::optional<QString> author = wendl::json::textField(origin, "author");
        return author && (*author == first || *author == second);
    });
}

void ArrivalIngress::removeAll(DatabaseTransaction &transaction)
{
    // Deletes by namespace without parsing, so it also takes the unreadable rows that the
    // selective removals leave.
    transaction.connection().run(QStringLiteral("DELETE FROM feature_records WHERE namespace = ?"), {kIngress});
}

} // namespace wendloper
