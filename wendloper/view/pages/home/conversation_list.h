#pragma once

// The conversation list's pure decisions: which requests are listed, the notice in the notice
// slot, the entries with their order and the search filter, the search field and the empty state.

#include "model/device.h"
#include "transport/ports/peer_connection_request.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QStringList>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace wendloper {

// More candidates than this bring the search field.
inline constexpr int kSearchFieldThreshold = 12;

// A private group as a row of the list.
struct GroupConversation {
    QString id;
    QString name;
    // "Inactive group", the last visible message's text, or the member count.
    QString subtitle;
    int unread = 0;
    QString unreadLabel;
    // The last visible message's time; 0 without one.
    std::int64_t activity = 0;
};

// One row of the list: a private conversation or a private group.
struct ConversationEntry {
    // Milliseconds since the epoch of the last activity; 0 when none.
    std::int64_t activity = 0;
    Device device;
    std::optional<GroupConversation> group;
    // The sanitised name, for searching and sorting.
    QString name;
};

// Most recent first, then by lower-cased name, then by id (the group's for a group).
bool conversationEntryBefore(const ConversationEntry &a, const ConversationEntry &b);

// Incoming requests first, then outgoing ones, each in the transport's order. Waves are left
// out: they are listed only through the sociable runtime's own card.
QList<PeerConnectionRequest> listedRequests(const QList<PeerConnectionRequest> &requests);

enum class HomeNoticeKind { none, sosDelivery, sosPending, temporaryIdentity, normalChoice, safetyStatus };

struct HomeNoticeDecision {
    HomeNoticeKind kind = HomeNoticeKind::none;
    // The key under which the shown notice is dismissed; empty when none is shown.
    QString key;
};

inline constexpr const char *kTemporaryIdentityNoticeKey = "temporary-identity";
inline constexpr const char *kNormalChoiceNoticeKey = "normal-choice";

// What the SOS sender tells the slot: its latest dispatch feedback, and whether sends wait, failed
// or cannot be read, with the ids of the pending sends in order.
struct HomeSosNotice {
    bool feedback = false;
    bool attention = false;
    QStringList pendingIds;
};

// The first rule that applies chooses the notice; a dismissed one leaves the slot empty. The
// normal-mode choice is considered only while the identity is persisted. The SOS delivery notice
// has no close button; the pending one is dismissed under a hash of the pending ids, so it comes
// back once they change.
// `safetyNoticeKey`: the key of the safety-status notice the service holds, if any.
HomeNoticeDecision decideHomeNotice(bool identityPersisted, bool needsNormalChoice, const QSet<QString> &dismissed,
                                    const HomeSosNotice &sos = {},
                                    const std::optional<QString> &safetyNoticeKey = std::nullopt);

struct ConversationListInputs {
    QList<PeerConnectionRequest> requests;
    // The devices to show as conversations.
    QList<Device> devices;
    // The accepted and declined groups.
    std::vector<GroupConversation> groups;
    QHash<QString, QDateTime> lastActivity;
    QString search;
    // Contacts restricted to people added in person.
    bool restricted = false;
    // The list's Around me form (people nearby rather than conversations).
    bool nearbyOnly = false;
    // Group invitations waiting for an answer; they keep the empty state away.
    qsizetype pendingInvitations = 0;
    // Bitchat rows listed above the entries (the room tile, private threads, nearby people); they
    // keep the empty state away too.
    bool bitchatRows = false;
};

struct ConversationListView {
    QList<PeerConnectionRequest> requests;
    std::vector<ConversationEntry> entries;
    bool searchShown = false;
    bool emptyShown = false;
    QString emptyTitleKey;
    QString emptyHintKey;
    // The empty state's filled button, Around me form only: "inPersonAddTitle" while contacts are
    // restricted, "newConversation" otherwise; empty in the home form.
    QString emptyActionKey;
};

ConversationListView decideConversationList(const ConversationListInputs &inputs);

} // namespace wendloper
