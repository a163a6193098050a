// Group posts as peers write them (any "id", "author", "authorName", "sos", "sosFinalStatus" and
// "read" values) and incoming message rows chosen for the SOS banner. The choice never fails; what
// it shows is never a dismissed key, an own or muted author, a read row or an ended group post, and
// a second run on the same input chooses the same.
#include "view/widgets/common/sos_banner.h"

#include "fuzz_json.h"

#include "core/json.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace wendloper;

namespace {

// An input can use this same text as an author or a joined member, which is how own posts and own
// membership are reached.
const QString kOwn = QStringLiteral("own-id");

using wendl::fuzz::require;

// The inputs and the final checks both read strings through this function, so a value that is not
// a string turns into the same text on both sides and the keys still compare.
QString text(const wendl::Json &value)
{
    return wendl::fuzz::jsonText(value);
}

// A missing key, a map that is no object and a value that is not a boolean all count as false, so
// "sos": 1 or "sos": "true" sets nothing. The object test comes first because value() throws on
// other types.
bool flag(const wendl::Json &map, const char *key)
{
    const wendl::Json value = map.is_object() ? map.value(key, wendl::Json()) : wendl::Json();
    return value.is_boolean() && value.get<bool>();
}

// Anything but an array gives an empty set, and repeated entries collapse into one.
QSet<QString> texts(const wendl::Json &list)
{
    QSet<QString> out;
    if (list.is_array()) {
        for (const wendl::Json &entry : list) {
            out.insert(text(entry));
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::optional<wendl::Json> input = wendl::fuzz::jsonInput(data, size);
    if (!input) {
        return 0;
    }
    const wendl::Json &value = *input;
    if (!value.is_object()) {
        return 0;
    }
    EmergencyInputs in;
    in.communicationAllowed = flag(value, "communication");
    // The key is inverted, so an empty object allows alerts while communication stays off until
    // the input turns it on.
    in.canShowSafetyAlerts = !flag(value, "noAlerts");
    in.restricted = flag(value, "restricted");
    in.ownId = kOwn;
    in.dismissed = texts(value.value("dismissed", wendl::Json()));
    in.mutedIds = texts(value.value("muted", wendl::Json()));
    in.hiddenIds = texts(value.value("hidden", wendl::Json()));
    const QSet<QString> blocked = texts(value.value("blocked", wendl::Json()));
    // The predicate holds its own copy of the set; the local one is used again by the checks at
    // the end.
    in.isBlocked = [blocked](const QString &id) { return blocked.contains(id); };
    // The predicates depend on the id alone, so both runs get the same answers and the checks can
    // ask again. For instance "abc" is known and authorised, but as a group id its length of 3 is
    // not permitted, while "g1" is.
    in.hasKnownIdentity = [](const QString &id) { return !id.isEmpty(); };
    in.isAuthorizedContact = [](const QString &id) { return id.startsWith(QLatin1Char('a')); };
    in.groupPermitted = [](const QString &id) { return id.size() % 2 == 0; };

    const wendl::Json rows = value.value("messages", wendl::Json::array());
    if (rows.is_array()) {
        for (const wendl::Json &row : rows) {
            if (!row.is_object()) {
                continue;
            }
            // Every row has the same time, so rows differ only in sender, name, id and read flag.
            Message message(wendl::Timestamp::fromMicros(0), text(row.value("from", wendl::Json())),
                            text(row.value("name", wendl::Json())), false, kOwn, kOwn,
                            text(row.value("uniqueId", wendl::Json())));
            message.sos = true;
            message.isRead = flag(row, "read");
            in.privateSos.push_back(message);
        }
    }
    const wendl::Json groups = value.value("groups", wendl::Json::array());
    if (groups.is_array()) {
        for (const wendl::Json &entry : groups) {
            if (!entry.is_object()) {
                continue;
            }
            SafetyGroup group;
            group.id = text(entry.value("id", wendl::Json()));
            group.name = text(entry.value("name", wendl::Json()));
            // A group without the key counts as accepted.
            group.accepted = !flag(entry, "pending");
            group.declined = flag(entry, "declined");
            group.joined = texts(entry.value("joined", wendl::Json()));
            const wendl::Json posts = entry.value("messages", wendl::Json::array());
            if (posts.is_array()) {
                // Posts are copied as they stand, including entries that are no objects or have
                // fields of the wrong type, so the choice itself has to cope with them.
                group.messages.assign(posts.begin(), posts.end());
            }
            in.groups.append(group);
        }
    }

    // Both runs get the same unchanged inputs, so any difference comes from the choice itself.
    const EmergencyChoice choice = chooseEmergency(in);
    const EmergencyChoice again = chooseEmergency(in);
    require(choice.publicCandidate == again.publicCandidate && choice.banner.has_value() == again.banner.has_value());
    if (!choice.banner) {
        return 0;
    }
    // From here a banner exists in both results, because the check above compared their presence.
    const EmergencyCandidate &shown = *choice.banner;
    require(shown.key == again.banner->key && shown.name == again.banner->name);
    require(!in.dismissed.contains(shown.key));
    require(shown.kind != EmergencyKind::publicPost); // no public posts in this input
    require(in.canShowSafetyAlerts);
    if (shown.kind == EmergencyKind::privateMessage) {
        // Ids may repeat among the rows, so one unread row with the shown key is enough: a read
        // "x" beside an unread "x" passes.
        bool unreadRow = false;
        for (const Message &message : in.privateSos) {
            unreadRow = unreadRow || (message.uniqueId == shown.key && !message.isRead);
        }
        require(unreadRow && !blocked.contains(shown.targetId));
        // In restricted mode the sender must be an authorised contact, here an id that starts with
        // "a".
        require(!in.restricted || in.isAuthorizedContact(shown.targetId));
        return 0;
    }
    // A group post: its key names a joined group and a post that may show.
    bool found = false;
    // The key is built again from each group and post and compared, since the candidate does not
    // say which post it came from. Several posts can share one key, so the search goes on and one
    // that may show is enough.
    for (const SafetyGroup &group : in.groups) {
        for (const wendl::Json &post : group.messages) {
            // The object test must stay first, as posts of other types were kept and value() would
            // throw on them.
            if (!post.is_object() || groupSosKey(group.id, text(post.value("id", wendl::Json()))) != shown.key) {
                continue;
            }
            const QString author = text(post.value("author", wendl::Json()));
            const QString status = text(post.value("sosFinalStatus", wendl::Json()));
            // Every condition must hold for the same post; conditions met by two different posts
            // with one key do not add up.
            found = found
                || (group.joined.contains(kOwn) && flag(post, "sos") && !flag(post, "read") && author != kOwn
                    && !in.mutedIds.contains(author) && !blocked.contains(author)
                    && status != QLatin1String("resolved") && status != QLatin1String("falseAlarm"));
        }
    }
    require(found);
    return 0;
}
