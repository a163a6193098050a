/*
 * Turns a snapshot of requests, devices, groups and notice state into what the conversation list
 * draws, keeping no state of its own. decideConversationList orders the requests, folds devices
 * and groups into one entry type, filters and sorts them, and only then judges the empty state
 * from the rows that remain. decideHomeNotice works apart from that and picks at most one notice.
 */
#include "view/pages/home/conversation_list.h"

#include "features/social/nickname_rules.h"

#include <algorithm>

#include <QCryptographicHash>

namespace wendloper {

// Must stay a strict ordering, as the sort requires: equal entries compare false both ways. With
// activities 500 and 300 the first wins; with 0 and 0, "anna" comes before "Bob" because case is
// ignored. The id settles equal names, so such rows do not swap places between rebuilds.
bool conversationEntryBefore(const ConversationEntry &a, const ConversationEntry &b)
{
    if (a.activity != b.activity) {
        return a.activity > b.activity;
    }
    const QString aName = a.name.toLower();
    const QString bName = b.name.toLower();
    if (aName != bName) {
        return aName < bName;
    }
    return (a.group ? a.group->id : a.device.id) < (b.group ? b.group->id : b.device.id);
}

// Walks the list twice, first for incoming and then for outgoing requests, which keeps the given
// order inside each half: outgoing A, incoming B, incoming C becomes B, C, A.
QList<PeerConnectionRequest> listedRequests(const QList<PeerConnectionRequest> &requests)
{
    QList<PeerConnectionRequest> listed;
    for (const bool outgoing : {false, true}) {
        for (const PeerConnectionRequest &request : requests) {
            if (request.outgoing() == outgoing && !request.wave()) {
                listed.append(request);
            }
        }
    }
    return listed;
}

HomeNoticeDecision decideHomeNotice(bool identityPersisted, bool needsNormalChoice, const QSet<QString> &dismissed,
                                    const HomeSosNotice &sos, const std::optional<QString> &safetyNoticeKey)
{
    HomeNoticeDecision notice;
    // Returns ahead of the dismissal check and with an empty key, so nothing in the dismissed set
    // can hide it.
    if (sos.feedback) {
        // Shown until the notice's own close button clears the feedback.
        return {HomeNoticeKind::sosDelivery, QString()};
    }
    if (sos.attention) {
        // The line break keeps the ids apart: "a", "bc" and "ab", "c" would otherwise join to the
        // same text and share a key. The order counts too, so the same ids rearranged give another
        // key.
        const QByteArray ids = sos.pendingIds.join(QLatin1Char('\n')).toUtf8();
        notice = {HomeNoticeKind::sosPending,
                  QStringLiteral("sos-pending:")
                      + QString::fromLatin1(QCryptographicHash::hash(ids, QCryptographicHash::Sha256).toHex())};
    } else if (!identityPersisted) {
        notice = {HomeNoticeKind::temporaryIdentity, QString::fromLatin1(kTemporaryIdentityNoticeKey)};
    } else if (needsNormalChoice) {
        notice = {HomeNoticeKind::normalChoice, QString::fromLatin1(kNormalChoiceNoticeKey)};
    } else if (safetyNoticeKey) {
        notice = {HomeNoticeKind::safetyStatus, *safetyNoticeKey};
    }
    // Checked after the whole chain, so dismissing one notice does not let a lower-ranked one take
    // its place.
    if (dismissed.contains(notice.key)) {
        return {};
    }
    return notice;
}

// The search field depends on the candidates before filtering: 8 devices and 5 groups make 13,
// which exceeds 12 and shows it, however few rows match. It also looks at the raw search text
// rather than the sanitised query.
ConversationListView decideConversationList(const ConversationListInputs &inputs)
{
    ConversationListView view;
    view.requests = listedRequests(inputs.requests);
    // Cleaned and lower-cased like the names it is matched against. If nothing is left after
    // cleaning, every entry passes.
    const QString query = wendl::sanitizeNickname(inputs.search, std::nullopt).toLower();
    for (const Device &device : inputs.devices) {
        ConversationEntry entry;
        const auto activity = inputs.lastActivity.constFind(device.id);
        // A device without a recorded activity gets 0 and so sorts below those with a recent one.
        entry.activity = activity == inputs.lastActivity.constEnd() ? 0 : activity->toMSecsSinceEpoch();
        entry.device = device;
        entry.name = wendl::sanitizeNickname(device.username);
        if (query.isEmpty() || entry.name.toLower().contains(query)) {
            view.entries.push_back(std::move(entry));
        }
    }
    for (const GroupConversation &group : inputs.groups) {
        ConversationEntry entry;
        entry.activity = group.activity;
        entry.group = group;
        entry.name = wendl::sanitizeNickname(group.name);
        if (query.isEmpty() || entry.name.toLower().contains(query)) {
            view.entries.push_back(std::move(entry));
        }
    }
    std::stable_sort(view.entries.begin(), view.entries.end(), conversationEntryBefore);
    // The field stays while the user types, even when nothing matches.
    view.searchShown = inputs.devices.size() + qsizetype(inputs.groups.size()) > kSearchFieldThreshold ||
                       !inputs.search.isEmpty();
    // Uses the filtered entries, so a search without matches can bring the empty state even though
    // conversations exist.
    view.emptyShown = view.entries.empty() && view.requests.isEmpty() && inputs.pendingInvitations == 0 &&
                     !inputs.bitchatRows;
    // Title and hint are chosen separately. A failed search under restricted contacts gets the
    // title "noMatchingDevices" but still the in-person hint, because the hint ignores the query.
    if (view.emptyShown) {
        if (!query.isEmpty()) {
            view.emptyTitleKey = QStringLiteral("noMatchingDevices");
        } else if (inputs.restricted) {
            view.emptyTitleKey = QStringLiteral("inPersonContactsOnly");
        } else if (inputs.nearbyOnly) {
            view.emptyTitleKey = QStringLiteral("noNearbyDevices");
        } else {
            view.emptyTitleKey = QStringLiteral("noDiscussions");
        }
        view.emptyHintKey = inputs.restricted ? QStringLiteral("inPersonContactsOnlyHint")
                                              : QStringLiteral("nearbyStartHint");
        if (inputs.nearbyOnly) {
            view.emptyActionKey = inputs.restricted ? QStringLiteral("inPersonAddTitle")
                                                    : QStringLiteral("newConversation");
        }
    }
    return view;
}

} // namespace wendloper
