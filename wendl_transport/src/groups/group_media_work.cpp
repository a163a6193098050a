/*
 * Turns a job into a JSON object and back, and sorts jobs by mode and packet. toJson writes an
 * optional field only when it is set and restore takes a missing one as unset, so the two must
 * change together. restore checks the outer shape first, then has GroupMediaParcel rebuild the
 * packet, and last ties that packet to the id asked for. Every failed check raises, so a caller
 * gets a whole job or an error.
 */
#include "groups/group_media_work.h"

#include "core/errors.h"

namespace wendl {

// The match is exact, case included. restore refuses a record whose mode is not listed, so a new
// mode has to be added here before jobs stored with it can be read back.
bool GroupMediaWork::isMode(const QString &mode)
{
    static const QStringList modes = {
        QStringLiteral("query"), QStringLiteral("send"),  QStringLiteral("relay"),    QStringLiteral("notice"),
        QStringLiteral("noticeDone"), QStringLiteral("route"), QStringLiteral("inbound"), QStringLiteral("complete"),
        QStringLiteral("read"), QStringLiteral("delivered"),
    };
    return modes.contains(mode);
}

bool GroupMediaWork::queued() const
{
    return mode == u"query" || mode == u"send" || mode == u"relay" || mode == u"notice";
}

bool GroupMediaWork::receiptCache() const
{
    return packet.supported() && mode == u"inbound" && packet.header().kind() == u"ack";
}

Json GroupMediaWork::toJson() const
{
    Json stored = Json::object();
    stored["v"] = formatVersion;
    stored["packet"] = packet.toRecord();
    stored["expiry"] = expiry;
    stored["mode"] = json::fromString(mode);
    if (via) {
        stored["via"] = json::fromString(*via);
    }
    if (child) {
        stored["child"] = json::fromString(*child);
    }
    if (offset) {
        stored["offset"] = *offset;
    }
    if (reply) {
        stored["reply"] = reply->toRecord();
    }
    stored["created"] = created;
    if (!forwarded.isEmpty()) {
        Json list = Json::array();
        for (const QString &member : forwarded) {
            list.push_back(json::fromString(member));
        }
        stored["forwarded"] = std::move(list);
    }
    return stored;
}

GroupMediaWork GroupMediaWork::restore(const QString &id, const QString &text)
{
    // The code below leans on this never returning: after a check has passed, the pointers and
    // optionals it covers are dereferenced without another test.
    auto invalid = [] { raise<FormatError>("Invalid group media work"); };
    Json stored;
    try {
        stored = json::parse(text);
    } catch (const FormatError &) {
        invalid();
    }
    // A missing "v" yields no value, which is unequal to formatVersion, so it fails like a wrong
    // version.
    if (!stored.is_object() || json::intField(stored, "v") != formatVersion) {
        invalid();
    }
    const Json *packet = json::field(stored, "packet");
    const std::optional<std::int64_t> expiry = json::intField(stored, "expiry");
    const std::optional<std::int64_t> created = json::intField(stored, "created");
    const std::optional<QString> mode = json::textField(stored, "mode");
    if (!packet || !packet->is_object() || !expiry || !created || !mode || !isMode(*mode)) {
        invalid();
    }
    auto optionalText = [&](const char *key) -> std::optional<QString> {
        const Json *value = json::field(stored, key);
        if (!value) {
            return std::nullopt;
        }
        if (!value->is_string()) {
            invalid();
        }
        return json::toQString(*value);
    };
    const std::optional<QString> via = optionalText("via");
    const std::optional<QString> child = optionalText("child");
    std::optional<std::int64_t> offset;
    // Presence is tested apart from the value, so that an offset that is there but unreadable
    // fails the record instead of passing for no offset.
    if (json::field(stored, "offset")) {
        offset = json::intField(stored, "offset");
        if (!offset) {
            invalid();
        }
    }
    const Json *reply = json::field(stored, "reply");
    if (reply && !reply->is_object()) {
        invalid();
    }
    QStringList forwarded;
    if (const Json *list = json::field(stored, "forwarded")) {
        // Entries are counted before repeats are merged: 17 copies of one id are refused, while 16
        // copies pass and leave a single id.
        if (!list->is_array() || qsizetype(list->size()) > maxForwarded) {
            invalid();
        }
        for (const Json &member : *list) {
            if (!member.is_string()) {
                invalid();
            }
            const QString memberId = json::toQString(member);
            // The length is in UTF-16 units: 128 pass, 129 fail.
            if (memberId.size() > maxMemberLength) {
                invalid();
            }
            if (!forwarded.contains(memberId)) {
                forwarded.append(memberId);
            }
        }
    }
    GroupMediaWork work(GroupMediaParcel::restore(*packet), *expiry, *mode);
    // The id comes from the rebuilt packet, so this can only be checked now; a record filed under
    // another job's id stops here.
    if (work.id() != id || !work.packet.header().route()) {
        raise<FormatError>("Unbound group media work");
    }
    work.via = via;
    work.child = child;
    work.offset = offset;
    if (reply) {
        work.reply = GroupMediaParcel::restore(*reply);
    }
    work.created = *created;
    work.forwarded = std::move(forwarded);
    return work;
}

} // namespace wendl
