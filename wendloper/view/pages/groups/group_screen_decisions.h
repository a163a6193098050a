#pragma once

// The pure decisions of the group screens: the groups page's cards and their order, the creation
// form, the invitation card, the conversation's shown messages and notices, the group bubble and
// the attachment tile. Every function reads the engine's group record and stored messages as
// they are; nothing here holds state.

#include "groups/group_attachment.h"
#include "groups/private_group.h"
#include "identity/peer_profile.h"
#include "mesh/area/author_update.h"
#include "safety/shared_location.h"

#include "core/json.h"
#include "view/widgets/group_messages.h"

#include <QByteArrayView>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace wendloper {

class AppLocalizations;

// Guests a new group may have beside its owner.
inline constexpr int kMaxGroupGuests = 15;
// The largest file a group post carries: 32 MiB.
inline constexpr std::int64_t kMaxGroupFileBytes = 33554432;
// Closer to the newest message than this, a new message scrolls into view.
inline constexpr double kFollowNewestDistance = 96;

// One card of the groups page.
struct GroupCardView {
    QString id;
    QString name;
    bool pending = false;
    bool inactive = false;
    // "Inactive group" or the joined member count.
    QString secondLine;
    QString preview;
    int unread = 0;
    QString unreadLabel;
    // The newest stored message's time (hidden ones included); none without messages.
    std::optional<std::int64_t> newestTime;
    // For the order: the last visible message's time, 0 without one.
    std::int64_t lastVisibleTime = 0;
};

GroupCardView decideGroupCard(const wendl::PrivateGroup &group, const GroupMessageFilter &shows,
                              const QString &localMemberId, const AppLocalizations &texts);
// Pending invitations first, then the newest visible message first, then by name (code units).
void sortGroupCards(std::vector<GroupCardView> &cards);
// The time of day when `time` falls on `now`'s local day, else the short date.
QString groupCardTimeLabel(std::int64_t timeMs, const QDateTime &now, const QString &localeName);

struct GroupsPageView {
    bool available = false;
    bool partialShown = false;
    bool retryEnabled = true;
    bool emptyShown = false;
    std::vector<GroupCardView> cards;
};

GroupsPageView decideGroupsPage(const std::vector<std::shared_ptr<const wendl::PrivateGroup>> &groups,
                                bool available, bool partial, bool recovering, const GroupMessageFilter &shows,
                                const QString &localMemberId, const AppLocalizations &texts);

// The invitation card's notice (a catalogue key, empty for none) and buttons.
struct InvitationView {
    QString noticeKey;
    bool ignoreEnabled = true;
    bool joinEnabled = true;
    // The owner's name and the invitation names, each isolated, joined by " · ".
    QString invitees;
};

InvitationView decideInvitation(const wendl::PrivateGroup &group, bool permitted, bool deciding);

struct CreateGroupRow {
    QString id;
    QString name;
    bool checked = false;
    bool enabled = true;
};

struct CreateGroupView {
    std::vector<CreateGroupRow> rows;
    bool noContacts = false;
    bool nameEnabled = true;
    bool createEnabled = false;
};

CreateGroupView decideCreateGroup(const QList<wendl::PeerProfile> &contacts, const QStringList &selected,
                                  const QString &name, bool creating);
// The offered contacts that are selected, in the contacts' order; a selected id no longer offered
// is dropped.
QList<wendl::PeerProfile> groupMembersToCreate(const QList<wendl::PeerProfile> &contacts,
                                               const QStringList &selected);

// The conversation page.
struct GroupChatInputs {
    const wendl::PrivateGroup *group = nullptr;
    bool groupsAvailable = false;
    bool communicationAllowed = false;
    bool permitted = false;
    QString localMemberId;
};

struct GroupChatView {
    bool exists = false;
    bool usable = false;
    bool postingAllowed = false;
    // The notices between the newest message and the composer, top to bottom.
    QStringList noticeKeys;
    // Shown messages, oldest first: SOS updates of a visible SOS are folded into it.
    std::vector<const wendl::Json *> shown;
};

GroupChatView decideGroupChat(const GroupChatInputs &inputs, const GroupMessageFilter &shows);
// Visible messages without the updates that belong to a visible SOS of the same author.
std::vector<const wendl::Json *> shownGroupMessages(const std::vector<const wendl::Json *> &visible);
// No scroll position yet, or nearer the newest message than kFollowNewestDistance.
bool followsNewestMessage(std::optional<double> offset);
// The author's name: the stored "authorName", else the member's name, else empty.
QString groupAuthorName(const wendl::PrivateGroup &group, const wendl::Json &message);

// Delivery states of an own post, as the bubble shows them.
struct GroupDeliveryView {
    int delivered = 0;
    int total = 0;
    // A catalogue text; empty when there are no states.
    QString label;
    bool failed = false;
};

// The "attachmentStatus" map when the message has a parsed attachment and that map, else "status".
const wendl::Json *groupMessageStates(const wendl::Json &message, bool hasAttachment);
GroupDeliveryView decideGroupDelivery(const wendl::Json *states, const AppLocalizations &texts);
// A stored attachment descriptor of version 1, or none when absent or malformed.
std::optional<wendl::GroupAttachment> groupMessageAttachment(const wendl::Json &message);

// A post's colours, as QML names them (GroupTone.Alarm): our own, an open SOS of another member,
// everything else.
class GroupTone : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("GroupTone only names the tones of a group post")

public:
    enum class Tone { Own, Alarm, Surface };
    Q_ENUM(Tone)
};
using GroupBubbleTone = GroupTone::Tone;

struct GroupUpdateEntry {
    wendl::AuthorUpdateStatus status = wendl::AuthorUpdateStatus::info;
    std::int64_t time = 0;
    QString text;
};

struct GroupBubbleView {
    bool sos = false;
    bool safety = false;
    bool ended = false;
    bool meeting = false;
    bool expressShown = false;
    std::optional<wendl::GroupAttachment> attachment;
    std::optional<wendl::SharedLocation> location;
    bool bodyShown = true;
    QString body;
    // Info updates (before the end when ended), then the final update.
    std::vector<GroupUpdateEntry> updates;
    // "sosMayBeDelayed", "safetyMayBeDelayed" or empty.
    QString delayedKey;
    GroupBubbleTone tone = GroupBubbleTone::Surface;
    // "3/4 · Pending" for own posts with states; empty otherwise.
    QString footerStatus;
};

// `all` are the group's stored messages, hidden ones included; `text` is the display text.
GroupBubbleView decideGroupBubble(const wendl::Json &message, const std::vector<wendl::GroupMessage> &all,
                                  bool mine, const QString &text, const AppLocalizations &texts);

// What the media service reports of one attachment.
struct GroupFilePresentation {
    std::optional<QString> filePath;
    std::int64_t receivedBytes = 0;
    bool stopped = false;
    bool read = false;
};

// The author while some recipient is pending; a recipient until the file is complete.
bool groupStopOffered(bool mine, const wendl::Json &message, const std::optional<GroupFilePresentation> &presentation);

// The message info dialog's lines: the author, then the states or the one received line.
QStringList groupInfoLines(const wendl::PrivateGroup &group, const wendl::Json &message, const QString &author,
                           const std::optional<GroupFilePresentation> &presentation, const AppLocalizations &texts);

struct GroupAttachmentContentView {
    QString status;
    bool voice = false;
    QString title;
    QString tooltip;
    QString size;
    bool progressShown = false;
    double progress = 0;
    bool tappable = false;
};

GroupAttachmentContentView decideGroupAttachmentContent(const wendl::GroupAttachment &attachment,
                                                        const std::optional<GroupFilePresentation> &presentation,
                                                        bool failed, bool busy, bool hasOpenAction,
                                                        const AppLocalizations &texts);
// Own files always; a received one only when its name and first bytes say document.
bool groupFileMayBeOpened(bool mine, const QString &name, QByteArrayView head);

} // namespace wendloper
