/*
 * Rebuilds the groups, queue, receipts and seen entries in memory from the raw key and text
 * records of the store. _restoreRecords clears the old state, sorts the records into one bucket
 * per group id and hands each bucket to restoreGroup, which finishes its checks before it inserts
 * anything. A record that cannot be tied to a group is quarantined alone, while a failure inside a
 * group quarantines all of that group's records, so the other groups still load. What was read
 * then becomes the committed baseline, and queue entries without a usable order number get one.
 * The free functions check single values, messages and work entries.
 */
#include "groups/private_group_engine.h"

#include "core/errors.h"
#include "groups/group_attachment.h"

#include <QAnyStringView>

#include <algorithm>
#include <cctype>
#include <deque>
#include <optional>

namespace wendl {

namespace {

// Both ends are valid: 0 and maxSequence pass, -1 fails, and so does a value that json::integer
// does not read as an integer.
bool inSequenceRange(const Json &value)
{
    const std::optional<std::int64_t> number = json::integer(value);
    return number && *number >= 0 && *number <= PrivateGroup::maxSequence;
}

// A non-negative hexadecimal number of at most 1024 bits.
bool isWindowBits(const Json &value)
{
    if (!value.is_string()) {
        return false;
    }
    const std::string &text = value.get_ref<const std::string &>();
    // An empty text needs its own test because all_of is true for an empty range. The cast matters
    // because isxdigit is undefined for negative values, which bytes outside ASCII have where char
    // is signed.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
        return false;
    }
    // Leading zeros add nothing to the number, so digits count from the first other one: 300
    // digits that start with 50 zeros leave 250 and pass.
    const std::size_t first = text.find_first_not_of('0');
    // A text of zeros alone is the number zero and passes at any length.
    if (first == std::string::npos) {
        return true;
    }
    // A hexadecimal digit holds 4 bits, so 256 digits make up the 1024 bits.
    return text.size() - first <= 256;
}

// Takes a pointer so that a field that was not found can be passed as null, which fails. An empty
// object passes, as there is no status in it to refuse.
bool isStatusMap(const Json *value)
{
    if (!value || !value->is_object()) {
        return false;
    }
    // Compared as strings in place: comparing a value with a literal builds a value of it.
    for (const auto &[member, status] : value->items()) {
        if (!status.is_string()) {
            return false;
        }
        const std::string &word = status.get_ref<const std::string &>();
        if (word != "pending" && word != "failed" && word != "delivered" && word != "read") {
            return false;
        }
    }
    return true;
}

// Checks a stored message and returns its time. Every start checks each stored message, so its
// fields are found in one pass over them.
std::int64_t checkMessage(const Json &message, QStringView messageId)
{
    auto invalid = [] { raise<FormatError>("Invalid stored group message"); };
    if (!message.is_object()) {
        invalid();
    }
    // These point into the message, which stays unchanged during the check. A field that is absent
    // leaves its pointer null, and the tests below decide whether it was required.
    const Json *id = nullptr;
    const Json *author = nullptr;
    const Json *text = nullptr;
    const Json *time = nullptr;
    const Json *expires = nullptr;
    const Json *status = nullptr;
    const Json *attachment = nullptr;
    const Json *attachmentStatus = nullptr;
    const Json *flags[3] = {}; // "attachmentStopped", "attachmentComplete", "attachmentStopRequested"
    for (const auto &[name, value] : message.items()) {
        const std::string &key = name;
        // The names differ in length but for two pairs.
        switch (key.size()) {
        case 2:
            id = key == "id" ? &value : id;
            break;
        case 4:
            if (key == "text") {
                text = &value;
            } else if (key == "time") {
                time = &value;
            }
            break;
        case 6:
            if (key == "author") {
                author = &value;
            } else if (key == "status") {
                status = &value;
            }
            break;
        case 7:
            expires = key == "expires" ? &value : expires;
            break;
        case 10:
            attachment = key == "attachment" ? &value : attachment;
            break;
        case 16:
            attachmentStatus = key == "attachmentStatus" ? &value : attachmentStatus;
            break;
        case 17:
            flags[0] = key == "attachmentStopped" ? &value : flags[0];
            break;
        case 18:
            flags[1] = key == "attachmentComplete" ? &value : flags[1];
            break;
        case 23:
            flags[2] = key == "attachmentStopRequested" ? &value : flags[2];
            break;
        default:
            break;
        }
    }
    const std::string *idText = id && id->is_string() ? &id->get_ref<const std::string &>() : nullptr;
    const std::optional<std::int64_t> timeValue = time ? json::integer(*time) : std::nullopt;
    // The id inside the message must equal the one in its record key, so a message filed under
    // another key is refused. The UTF-8 text is compared with the UTF-16 view directly, without
    // building a QString.
    if (!idText || !QAnyStringView::equal(QUtf8StringView(idText->data(), qsizetype(idText->size())), messageId) ||
        !author || !author->is_string() || !text || !text->is_string() || !timeValue || !expires ||
        !json::integer(*expires) || !isStatusMap(status)) {
        invalid();
    }
    // Parsing serves as the check here: the result is dropped and only the exception counts. An
    // attachment that is no object or has another version is left as it is.
    if (attachment && attachment->is_object() && json::intField(*attachment, "version") == 1) {
        try {
            GroupAttachment::fromJson(*attachment);
        } catch (const FormatError &) {
            raise<FormatError>("Invalid local attachment state");
        }
    }
    // The flags are optional, but one that is present must be a real boolean.
    for (const Json *flag : flags) {
        if (flag && !flag->is_boolean()) {
            raise<FormatError>("Invalid local attachment state");
        }
    }
    if (attachmentStatus && !isStatusMap(attachmentStatus)) {
        raise<FormatError>("Invalid attachment byte status");
    }
    return *timeValue;
}

// Parses one queue or receipt record and returns it once its packet, signature, expiry and body
// have the expected fields. Parse errors are turned into the one message that stands for bad work,
// so the caller sees a single kind of failure.
Json checkWork(const QString &key, const QByteArray &text, const QString &groupId, bool queued)
{
    auto invalid = [] { raise<FormatError>("Invalid stored group work"); };
    // A key such as "queue|m7" gives two parts. A key with a second bar gives three and is refused
    // below.
    const QStringList parts = key.split(u'|');
    Json entry;
    try {
        entry = json::parse(text);
    } catch (const FormatError &) {
        invalid();
    }
    const Json *packet = json::field(entry, "packet");
    if (parts.size() != 2 || !packet || !packet->is_object() || !json::textField(*packet, "signature") ||
        !json::intField(entry, "expires")) {
        invalid();
    }
    Json body;
    try {
        body = groupPacketBody(*packet);
    } catch (const FormatError &) {
        invalid();
    }
    if (!json::textField(body, "author") || !json::textField(body, "kind") || !json::textField(body, "id")) {
        invalid();
    }
    // A queue entry must also name this group, carry a "sent" object and lie under the id of its
    // own packet body. A receipt needs none of these; its group was already read from the packet
    // when it was put in its bucket.
    if (queued) {
        const Json *sent = json::field(entry, "sent");
        if (json::textField(entry, "group") != groupId || !sent || !sent->is_object() ||
            json::textField(body, "id") != parts[1]) {
            invalid();
        }
    }
    return entry;
}

} // namespace

void PrivateGroupEngine::_restoreRecords(GroupStore::StoredRecords stored)
{
    // Nothing of an earlier state may remain: restoreGroup counts the entries already in queue_
    // toward the queue limit, so leftovers would use up room and could push a good group into
    // quarantine.
    groups_.clear();
    quarantinedGroups_.clear();
    quarantineReasons_.clear();
    quarantine_.clear();
    queue_.rebuilding().clear();
    receipts_.rebuilding().clear();
    seen_.rebuilding().clear();

    // The records of each group in the order the groups first appear, found by a view of the id:
    // every start passes each stored key here, so no id string is made per record.
    struct Bucket {
        QString id;
        std::vector<std::pair<QString, QByteArray>> records;
    };
    // Adding at the end of a deque leaves references to its elements valid, so the ids that
    // bucketOf views stay where they are while more groups are added.
    std::deque<Bucket> byGroup;
    QHash<QStringView, std::size_t> bucketOf;
    const auto bucket = [&](QStringView groupId) -> std::vector<std::pair<QString, QByteArray>> & {
        if (const auto found = bucketOf.constFind(groupId); found != bucketOf.constEnd()) {
            return byGroup[*found].records;
        }
        Bucket &added = byGroup.emplace_back(Bucket{groupId.toString(), {}});
        // The view must be of the stored id and not of the argument, which may look into a
        // packet's group text that ends with the current loop step.
        bucketOf.insert(QStringView(added.id), byGroup.size() - 1);
        return added.records;
    };
    for (const auto &[key, text] : stored) {
        try {
            // "<kind>|<field>[|…]", read in place.
            const qsizetype bars = key.count(u'|');
            // For "message|g1|m7" there are two bars, the first at 7 and the next at 10, so the
            // kind is "message" and the field is the 10 - 7 - 1 = 2 characters "g1". With a single
            // bar the field runs to the end of the key.
            const qsizetype first = key.indexOf(u'|');
            const QStringView kind = first < 0 ? QStringView(key) : QStringView(key).left(first);
            const qsizetype fieldEnd = bars > 1 ? key.indexOf(u'|', first + 1) : key.size();
            const QStringView field = first < 0 ? QStringView() : QStringView(key).mid(first + 1, fieldEnd - first - 1);
            QStringView groupId;
            std::optional<QString> packetGroup;
            bool bound = false;
            if ((kind == u"group" && bars == 1) || (kind == u"message" && bars == 2)) {
                groupId = field;
                bound = true;
            } else if (kind == u"queue" || kind == u"receipt") {
                // The key of a queue or receipt record is not used to find its group; the packet
                // body names it. Text that does not parse throws and quarantines this record
                // alone, and an entry without a packet stays unbound.
                const Json entry = json::parse(text);
                const Json *packet = json::field(entry, "packet");
                if (packet) {
                    packetGroup = json::textField(groupPacketBody(*packet), "group");
                    bound = packetGroup.has_value();
                    groupId = packetGroup ? QStringView(*packetGroup) : QStringView();
                }
            } else if (kind == u"seen" && bars == 1) {
                bool number = false;
                const std::int64_t expires = text.toLongLong(&number);
                // Checking the number here lets restoreGroup convert the same text again without a
                // test.
                if (!number) {
                    raise<FormatError>("Invalid stored seen entry");
                }
                // The part before the first colon is the group: "seen|g1:x" belongs to g1. A key
                // without a colon has no group, so it goes straight into seen_, without its
                // prefix, just as restoreGroup stores the others.
                const qsizetype colon = field.indexOf(u':');
                if (colon < 0) {
                    seen_.rebuilding().insert({field.toString(), expires});
                    continue;
                }
                groupId = field.left(colon);
                bound = true;
            }
            // Unknown kinds and keys with the wrong number of bars end up here too, as nothing has
            // set bound for them. An id with a bar in it, which a packet could name, would make
            // the parts of a key ambiguous.
            if (!bound || groupId.isEmpty() || groupId.contains(u'|')) {
                raise<FormatError>("Unbound group record");
            }
            bucket(groupId).push_back({key, text});
        } catch (const std::exception &) {
            // The text is kept under its full key, and the loop goes on with the next record.
            quarantine_.insert({key, QString::fromUtf8(text)});
        }
    }

    // Counts over all buckets. They are taken in order of first appearance, so when the limit is
    // reached it is the later live groups that are refused.
    int liveGroups = 0;
    for (const Bucket &group : byGroup) {
        try {
            restoreGroup(group.id, group.records, liveGroups);
        } catch (const std::exception &) {
            // There is nothing to take back from the maps, since restoreGroup throws before its
            // first insert.
            quarantinedGroups_.insert(group.id);
            quarantineReasons_.insert(group.id, exceptionMessage(std::current_exception()));
            for (const auto &[key, text] : group.records) {
                quarantine_.insert({key, QString::fromUtf8(text)});
            }
            if (inputs_.reportError) {
                inputs_.reportError(std::current_exception());
            }
        }
    }

    // What was read is what the store holds: a later change rewrites only what it edits, and
    // starting writes nothing that reads back the same.
    compareWhole_ = true;
    committedGroups_.clear();
    for (const auto &[groupId, group] : groups_) {
        // Compares the bytes that writing the group now would give with those that were read. A
        // group that would be written differently stays out of committedGroups_. This has to
        // happen before stored is moved away below.
        const auto text = stored.find(QStringLiteral("group|") + groupId);
        if (text != stored.end() && text->second == json::writeString(group->toJson(false)).toUtf8()) {
            committedGroups_.insert({groupId, group});
        }
    }
    committedRecords_ = std::move(stored);
    // Taken before the numbering below, so that an entry which gets its number there differs from
    // the committed one.
    committedQueue_ = queue_.map();
    committedReceipts_ = receipts_.map();

    // The highest number in use must be known before new ones are given, or a new one could repeat
    // an existing one. With orders 4, none, 9, none and a counter at 0, the highest is 9 and the
    // two gaps become 10 and 11.
    std::int64_t highest = localQueueOrder_;
    for (const auto &[id, entry] : queue_) {
        const std::optional<std::int64_t> order = json::intField(*entry, "_localQueueOrder");
        if (order && *order >= 0) {
            highest = std::max(highest, *order);
        }
    }
    localQueueOrder_ = highest;
    for (auto it = queue_.rebuilding().begin(); it != queue_.rebuilding().end(); ++it) {
        const std::optional<std::int64_t> order = json::intField(*it->second, "_localQueueOrder");
        if (!order || *order < 0) {
            // Entries are shared and constant, so a numbered copy replaces the pointer while other
            // holders keep the old entry.
            Json numbered = *it->second;
            numbered["_localQueueOrder"] = ++localQueueOrder_;
            it.value() = std::make_shared<const Json>(std::move(numbered));
        }
    }
    // Comes after the last change made through rebuilding(), including the numbering.
    queue_.resetTracking();
    receipts_.resetTracking();
    seen_.resetTracking();
    purgeMarks_ = {};
    messageMarks_.clear();
    groupTexts_.clear();
}

// Restores one group from its bucket or throws at the first record that does not fit. The results
// stay in local lists until every check has passed, so a throw leaves the engine's maps and
// liveGroups as they were.
void PrivateGroupEngine::restoreGroup(const QString &groupId,
                                      const std::vector<std::pair<QString, QByteArray>> &records, int &liveGroups)
{
    // The group record may stand anywhere in the bucket, and without it the other records have
    // nothing to belong to.
    const QString groupKey = QStringLiteral("group|") + groupId;
    const auto groupRecord = std::find_if(records.begin(), records.end(),
                                          [&](const auto &record) { return record.first == groupKey; });
    if (groupRecord == records.end()) {
        raise<FormatError>("Invalid stored group");
    }
    Json storedGroup = json::parse(groupRecord->second);
    if (!storedGroup.is_object()) {
        raise<FormatError>("Invalid stored group");
    }
    // Messages come from their own records, so whatever list the group record holds is replaced
    // before restore() reads it.
    storedGroup["messages"] = Json::array();
    auto group = std::make_shared<PrivateGroup>(PrivateGroup::restore(storedGroup));
    _verifyManifest(group->manifest, group->signature);

    // Finished groups do not take one of the live slots.
    const bool live = !group->declined;
    // The id inside the record must match the one its key gave. Once maxLiveGroups is reached
    // another live group is refused, while a declined one still loads.
    if (group->id() != groupId || (live && liveGroups >= maxLiveGroups)) {
        raise<FormatError>("Invalid stored group");
    }
    const PeerProfile local = inputs_.localProfile();
    // If the local user is a member, the keys listed for them must be those of the present
    // identity; otherwise the group is refused. When the user is not in the member list this is
    // skipped.
    if (const std::optional<PeerProfile> entry = group->member(local.id)) {
        const Json keys = inputs_.identity->publicKeys();
        const Json *signing = entry->identity ? json::field(*entry->identity, "signing") : nullptr;
        const Json *recipient = entry->identity ? json::field(*entry->identity, "recipient") : nullptr;
        if (!signing || !recipient || *signing != keys.at("signing") || *recipient != keys.at("recipient")) {
            raise<StateError>("Group identity unavailable");
        }
    }
    if (group->nextSequence < 0 || group->nextSequence > PrivateGroup::maxSequence) {
        raise<FormatError>("Invalid stored sequence");
    }
    // A single bad window refuses the whole group.
    for (const auto &[author, window] : group->replayWindows.items()) {
        const Json *maximum = json::field(window, "maximum");
        const Json *bits = json::field(window, "bits");
        if (!maximum || !inSequenceRange(*maximum) || !bits || !isWindowBits(*bits)) {
            raise<FormatError>("Invalid replay window");
        }
    }

    // Each message with its time, read once for the sort.
    std::vector<std::pair<std::int64_t, GroupMessage>> messages;
    std::vector<std::pair<QString, Entry>> queued;
    std::vector<std::pair<QString, Entry>> receipts;
    std::vector<std::pair<QString, std::int64_t>> seen;
    // Keys are "message|<group id>|<message id>", "queue|…", "receipt|…" and "seen|…".
    const qsizetype messageIdAt = qsizetype(sizeof("message|") - 1) + groupId.size() + 1;
    // The prefixes compare as UTF-16 in place (a Latin-1 prefix is widened per comparison).
    for (const auto &[key, text] : records) {
        if (key.startsWith(QStringView(u"message|"))) {
            Json message;
            try {
                message = json::parse(text);
            } catch (const FormatError &) {
                raise<FormatError>("Invalid stored group message");
            }
            // For the group g1 the message id starts at 8 + 2 + 1 = 11, so "message|g1|m7" yields
            // "m7".
            const std::int64_t time = checkMessage(message, QStringView(key).mid(messageIdAt));
            messages.push_back({time, std::make_shared<Json>(std::move(message))});
        } else if (key.startsWith(QStringView(u"queue|"))) {
            // The maps use keys without the kind: 6 characters are cut for "queue|", 8 for
            // "receipt|" and 5 for "seen|".
            queued.push_back({key.mid(6), std::make_shared<const Json>(checkWork(key, text, groupId, true))});
        } else if (key.startsWith(QStringView(u"receipt|"))) {
            receipts.push_back({key.mid(8), std::make_shared<const Json>(checkWork(key, text, groupId, false))});
        } else if (key.startsWith(QStringView(u"seen|"))) {
            seen.push_back({key.mid(5), text.toLongLong()});
        }
    }
    // The message limit holds for this group alone, but the queue limit is shared: entries of the
    // groups restored before this one count as well.
    if (messages.size() > std::size_t(PrivateGroup::maxMessages) ||
        queue_.size() + queued.size() > std::size_t(maxQueue)) {
        raise<FormatError>("Group storage limits exceeded");
    }
    // Stable, so messages with the same time keep the order of their records.
    std::stable_sort(messages.begin(), messages.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    group->messages.reserve(messages.size());
    for (auto &[time, message] : messages) {
        group->messages.push_back(std::move(message));
    }
    // No check follows from here on. A new check belongs above this line, or a refused group would
    // stay half inserted.
    groups_.insert({groupId, group});
    if (live) {
        ++liveGroups;
    }
    for (auto &[id, entry] : queued) {
        queue_.rebuilding().insert({id, entry});
    }
    for (auto &[id, entry] : receipts) {
        receipts_.rebuilding().insert({id, entry});
    }
    for (auto &[key, expires] : seen) {
        seen_.rebuilding().insert({key, expires});
    }
}

} // namespace wendl
