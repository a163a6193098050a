/*
 * Turns group records, raw message JSON and page state into plain view structs that the group
 * screens can show without deciding anything themselves. Messages take two steps:
 * visibleGroupMessages applies the caller's filter, then shownGroupMessages folds an SOS's updates
 * away, and decideGroupBubble later collects those updates again into the bubble of the SOS they
 * refer to. Delivery states follow a similar path, from the message's JSON map through
 * groupMessageStates and decideGroupDelivery into the bubble's footer. The functions keep no state
 * between calls, so a page asks again after each change. Notices leave here as text keys, while
 * labels are already localized.
 */
#include "view/pages/groups/group_screen_decisions.h"

#include "l10n/express_messages.h"
#include "l10n/generated/app_localizations.h"
#include "l10n/locale_format.h"
#include "service/attachments/attachment_names.h"
#include "service/transfers/received_file_check.h"

#include "features/social/nickname_rules.h"
#include "safety/express_message.h"

#include <algorithm>

namespace wendloper {

namespace {

// An absent value becomes an empty string, so callers can compare and assign without checking an
// optional first.
QString text(const wendl::Json &message, const char *key)
{
    return wendl::json::textField(message, key).value_or(QString());
}

bool isMap(const wendl::Json &message, const char *key)
{
    const wendl::Json *field = wendl::json::field(message, key);
    return field && field->is_object();
}

} // namespace

// Unread count, preview and lastVisibleTime come from the filtered messages, so a message hidden
// by the filter neither counts nor shows. Only newestTime looks at the unfiltered list.
GroupCardView decideGroupCard(const wendl::PrivateGroup &group, const GroupMessageFilter &shows,
                              const QString &localMemberId, const AppLocalizations &texts)
{
    GroupCardView card;
    card.id = group.id();
    card.name = group.name();
    card.pending = group.pending();
    card.inactive = group.declined;
    card.secondLine = group.declined ? texts.groupInactive() : texts.groupMembersCount(group.joined.size());
    const std::vector<const wendl::Json *> visible = visibleGroupMessages(group, shows);
    card.unread = groupUnreadCount(visible, localMemberId);
    card.unreadLabel = card.unread > 0 ? texts.groupUnreadCount(card.unread) : QString();
    // The last element is taken as the newest message. With nothing visible, the preview and
    // lastVisibleTime keep their defaults, and back() on an empty vector would be undefined.
    if (!visible.empty()) {
        card.preview = groupDisplayText(*visible.back(), texts);
        card.lastVisibleTime = groupMessageTime(*visible.back());
    }
    // This reads the unfiltered list, so newestTime may be later than lastVisibleTime. The entry
    // itself can be null and is checked before it is dereferenced.
    if (!group.messages.empty() && group.messages.back()) {
        card.newestTime = groupMessageTime(*group.messages.back());
    }
    return card;
}

// Pending invitations come first, then the group with the most recent visible message, then the
// name. A hidden message does not move a card up, because newestTime is not compared. Cards equal
// in all three keep their incoming order, so they do not swap places between rebuilds.
void sortGroupCards(std::vector<GroupCardView> &cards)
{
    std::stable_sort(cards.begin(), cards.end(), [](const GroupCardView &a, const GroupCardView &b) {
        if (a.pending != b.pending) {
            return a.pending;
        }
        if (a.lastVisibleTime != b.lastVisibleTime) {
            return a.lastVisibleTime > b.lastVisibleTime;
        }
        // Code-unit order, as QString compares.
        return a.name < b.name;
    });
}

QString groupCardTimeLabel(std::int64_t timeMs, const QDateTime &now, const QString &localeName)
{
    // Both times are converted to local time before their dates are compared, since the day
    // depends on the time zone. The test is the calendar day and not the age: at 00:10, a message
    // from 23:50 is twenty minutes old but gets the date form.
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(timeMs).toLocalTime();
    const bool today = local.date() == now.toLocalTime().date();
    return LocaleFormat::formatDate(today ? QStringLiteral("jm") : QStringLiteral("yMd"), localeName, local);
}

GroupsPageView decideGroupsPage(const std::vector<std::shared_ptr<const wendl::PrivateGroup>> &groups,
                                bool available, bool partial, bool recovering, const GroupMessageFilter &shows,
                                const QString &localMemberId, const AppLocalizations &texts)
{
    GroupsPageView view;
    view.available = available;
    view.retryEnabled = !recovering;
    // Returning here leaves cards and emptyShown untouched, so a list that cannot be read is not
    // reported as an empty one.
    if (!available) {
        return view;
    }
    view.partialShown = partial;
    for (const std::shared_ptr<const wendl::PrivateGroup> &group : groups) {
        if (group) {
            view.cards.push_back(decideGroupCard(*group, shows, localMemberId, texts));
        }
    }
    // Tested after the loop, so a vector holding nothing but null entries counts as empty too.
    view.emptyShown = view.cards.empty();
    sortGroupCards(view.cards);
    return view;
}

InvitationView decideInvitation(const wendl::PrivateGroup &group, bool permitted, bool deciding)
{
    InvitationView view;
    if (!permitted) {
        // The notice tells two refusals apart: a group that carries roster commitments asks for
        // meeting in person, one without them reports the roster as unavailable.
        view.noticeKey = group.rosterCommitments() ? QStringLiteral("groupInPersonRequired")
                                                   : QStringLiteral("groupRosterUnavailable");
    }
    // Ignoring needs no permission, so an invitation that may not be joined can still be
    // dismissed. Both buttons are off while a decision is running.
    view.ignoreEnabled = !deciding;
    view.joinEnabled = !deciding && permitted;
    QStringList names;
    const std::optional<wendl::PeerProfile> owner = group.member(group.owner());
    // The owner leads the list, and an owner missing from the members still takes that place with
    // an empty name. Each name is isolated separately before joining, so that its text direction
    // cannot reorder its neighbours or the separators.
    names.append(wendl::isolatedNickname(owner ? owner->name : QString()));
    for (const QString &name : group.invitationNames) {
        names.append(wendl::isolatedNickname(name));
    }
    view.invitees = names.join(QStringLiteral(" · "));
    return view;
}

CreateGroupView decideCreateGroup(const QList<wendl::PeerProfile> &contacts, const QStringList &selected,
                                  const QString &name, bool creating)
{
    CreateGroupView view;
    view.noContacts = contacts.isEmpty();
    view.nameEnabled = !creating;
    const bool full = selected.size() >= kMaxGroupGuests;
    for (const wendl::PeerProfile &contact : contacts) {
        CreateGroupRow row;
        row.id = contact.id;
        row.name = contact.name;
        row.checked = selected.contains(contact.id);
        // At the limit only unchecked rows are disabled. Checked ones stay enabled, or the user
        // could not take someone out to make room for another.
        row.enabled = !creating && (row.checked || !full);
        view.rows.push_back(row);
    }
    // The name is trimmed for this test, so one made of spaces alone does not enable the button.
    view.createEnabled = !creating && !name.trimmed().isEmpty() && !selected.isEmpty();
    return view;
}

// Walks the contacts and not the selection, so the result follows contact order, and a selected id
// that is no longer among the contacts drops out.
QList<wendl::PeerProfile> groupMembersToCreate(const QList<wendl::PeerProfile> &contacts, const QStringList &selected)
{
    QList<wendl::PeerProfile> members;
    for (const wendl::PeerProfile &contact : contacts) {
        if (selected.contains(contact.id)) {
            members.append(contact);
        }
    }
    return members;
}

// Removes an update from the list when the SOS it refers to is itself in the list, because that
// SOS's bubble shows it. The result holds the same raw pointers as the input and owns nothing, so
// the messages must outlive it.
std::vector<const wendl::Json *> shownGroupMessages(const std::vector<const wendl::Json *> &visible)
{
    std::vector<const wendl::Json *> shown;
    shown.reserve(visible.size());
    for (const wendl::Json *message : visible) {
        const wendl::Json *update = wendl::json::field(*message, "sosUpdate");
        const std::optional<wendl::AuthorUpdate> parsed =
            update ? wendl::AuthorUpdate::tryParse(*update) : std::nullopt;
        // Id and author must both match. With an SOS "s1" from A, A's update referring to "s1" is
        // folded, while B's update naming "s1" keeps its own row. An update whose SOS is filtered
        // out also stays, as it would otherwise appear nowhere.
        const bool folded = parsed && std::any_of(visible.begin(), visible.end(), [&](const wendl::Json *other) {
                                return wendl::json::isTrue(*other, "sos") && text(*other, "id") == parsed->ref &&
                                       text(*other, "author") == text(*message, "author");
                            });
        if (!folded) {
            shown.push_back(message);
        }
    }
    return shown;
}

GroupChatView decideGroupChat(const GroupChatInputs &inputs, const GroupMessageFilter &shows)
{
    GroupChatView view;
    const wendl::PrivateGroup *group = inputs.group;
    view.exists = group != nullptr;
    view.usable = inputs.groupsAvailable && inputs.communicationAllowed;
    if (group) {
        const bool joined = group->joined.contains(inputs.localMemberId);
        const bool other = std::any_of(group->joined.begin(), group->joined.end(),
                                       [&](const QString &id) { return id != inputs.localMemberId; });
        // Posting needs every condition at once, including a joined member other than the local
        // one: a group that only its creator has joined has nobody to receive a post.
        view.postingAllowed = view.usable && inputs.permitted && group->accepted && joined && other;
        // These pointers lead into the group's messages, so whoever keeps the view must keep that
        // record alive as well.
        view.shown = shownGroupMessages(visibleGroupMessages(*group, shows));
    }
    // Top to bottom: the list is reversed, so the last listed stands nearest the composer.
    if (view.shown.empty() || !view.postingAllowed) {
        // Also added when messages are shown but posting is not allowed. The notices add up: a
        // declined group on an unusable service, with permission given, yields groupWaiting,
        // groupLeaveNotice and groupRecoveryHint, in that order.
        view.noticeKeys.append(QStringLiteral("groupWaiting"));
    }
    if (group && group->declined) {
        view.noticeKeys.append(QStringLiteral("groupLeaveNotice"));
    }
    if (group && !inputs.permitted) {
        view.noticeKeys.append(group->rosterCommitments() ? QStringLiteral("groupInPersonRequired")
                                                          : QStringLiteral("groupRosterUnavailable"));
    }
    if (!view.usable) {
        view.noticeKeys.append(QStringLiteral("groupRecoveryHint"));
    }
    return view;
}

// A list that has not yet reported an offset counts as being at the newest message, so the first
// layout follows it. An offset of exactly kFollowNewestDistance no longer follows.
bool followsNewestMessage(std::optional<double> offset)
{
    return !offset || *offset < kFollowNewestDistance;
}

QString groupAuthorName(const wendl::PrivateGroup &group, const wendl::Json &message)
{
    // The name stored with the message wins over the member list, so a message keeps its author's
    // name even when the group no longer knows that member.
    if (const std::optional<QString> stored = wendl::json::textField(message, "authorName")) {
        return *stored;
    }
    const std::optional<wendl::PeerProfile> member = group.member(text(message, "author"));
    return member ? member->name : QString();
}

std::optional<wendl::GroupAttachment> groupMessageAttachment(const wendl::Json &message)
{
    const wendl::Json *field = wendl::json::field(message, "attachment");
    // Only version 1 is parsed. Any other version gives no attachment, just as a FormatError does
    // below, and decideGroupBubble then treats the message as one without a file.
    if (!field || !field->is_object() || wendl::json::intField(*field, "version") != 1) {
        return std::nullopt;
    }
    try {
        return wendl::GroupAttachment::fromJson(wendl::Json(*field));
    } catch (const wendl::FormatError &) {
        return std::nullopt;
    }
}

// For a file the transfer states take precedence, and the message's own states serve when there is
// no such map. The pointer leads into the message and may be null.
const wendl::Json *groupMessageStates(const wendl::Json &message, bool hasAttachment)
{
    if (hasAttachment && isMap(message, "attachmentStatus")) {
        return wendl::json::field(message, "attachmentStatus");
    }
    return wendl::json::field(message, "status");
}

GroupDeliveryView decideGroupDelivery(const wendl::Json *states, const AppLocalizations &texts)
{
    GroupDeliveryView view;
    if (!states || !states->is_object() || states->empty()) {
        return view;
    }
    bool allRead = true;
    bool allDelivered = true;
    for (const auto &[member, value] : states->items()) {
        const QString state = value.is_string() ? wendl::json::toQString(value) : QString();
        ++view.total;
        const bool delivered = state == u"delivered" || state == u"read";
        view.delivered += delivered;
        allRead = allRead && state == u"read";
        allDelivered = allDelivered && delivered;
        view.failed = view.failed || state == u"failed";
    }
    // The order decides mixed cases: one failure outranks members still pending, but the first two
    // labels need every member. States read, delivered and failed give delivered 2 of total 3 with
    // the not-sent label. A value that is not a string counts as pending. Without states the label
    // stays empty, and the bubble then has no footer status.
    view.label = allRead        ? texts.messageReadLabel()
                 : allDelivered ? texts.messageDeliveredLabel()
                 : view.failed  ? texts.message_not_sent()
                                : texts.messagePendingLabel();
    return view;
}

// `all` must be the group's whole message list and not the shown one, because shownGroupMessages
// has taken out the very updates collected here.
GroupBubbleView decideGroupBubble(const wendl::Json &message, const std::vector<wendl::GroupMessage> &all, bool mine,
                                  const QString &displayText, const AppLocalizations &texts)
{
    GroupBubbleView view;
    view.sos = wendl::json::isTrue(message, "sos");
    view.safety = wendl::json::isTrue(message, "safety");
    view.meeting = text(message, "contentType") == u"meeting";
    const wendl::Json *final = wendl::json::field(message, "sosFinalStatus");
    const std::optional<wendl::AuthorUpdateStatus> finalStatus =
        final ? wendl::fromWire<wendl::AuthorUpdateStatus>(*final) : std::nullopt;
    // An info status does not end an SOS; any other final status does. Ending changes the tone,
    // the delay notice and which updates are listed.
    view.ended = view.sos && finalStatus && *finalStatus != wendl::AuthorUpdateStatus::info;
    const std::optional<std::int64_t> finalAt = wendl::json::intField(message, "sosFinalAt");
    if (const wendl::Json *express = wendl::json::field(message, "express")) {
        view.expressShown = wendl::fromCode<wendl::ExpressMessage>(*express).has_value();
    }
    if (view.meeting || view.sos) {
        if (const wendl::Json *location = wendl::json::field(message, "location")) {
            view.location = wendl::SharedLocation::tryParse(*location);
        }
    }
    view.attachment = groupMessageAttachment(message);
    // With a parsed location the fallback wording is taken out of the text, since the location is
    // carried separately in the view.
    view.body = view.location ? view.location->withoutFallback(displayText) : displayText;
    // The body is hidden beside a file, and for a safety message that carries only the standard
    // localized sentence. Text the author changed stays visible.
    view.bodyShown = !view.attachment && !(view.safety && displayText.trimmed() == texts.safetyMessage().trimmed());

    // The SOS's updates from its author, in time order.
    std::vector<GroupUpdateEntry> updates;
    const QString id = text(message, "id");
    const QString author = text(message, "author");
    for (const wendl::GroupMessage &other : all) {
        if (!other || text(*other, "author") != author) {
            continue;
        }
        const wendl::Json *update = wendl::json::field(*other, "sosUpdate");
        const std::optional<wendl::AuthorUpdate> parsed = update ? wendl::AuthorUpdate::tryParse(*update) : std::nullopt;
        if (parsed && parsed->ref == id) {
            updates.push_back({parsed->status, groupMessageTime(*other), text(*other, "text")});
        }
    }
    std::stable_sort(updates.begin(), updates.end(),
                     [](const GroupUpdateEntry &a, const GroupUpdateEntry &b) { return a.time < b.time; });
    for (const GroupUpdateEntry &update : updates) {
        // Once the SOS has ended, only info updates strictly before the final time remain. With a
        // final time of 500, an info update at 300 stays and one at 500 or 700 is dropped, so the
        // closing entry is the last.
        if (update.status == wendl::AuthorUpdateStatus::info && (!view.ended || (finalAt && update.time < *finalAt))) {
            view.updates.push_back(update);
        }
    }
    if (view.ended && finalAt) {
        // The closing entry is built from the SOS's own fields, so it appears even if the update
        // that ended it is not in the list. That update only supplies the text, and is recognised
        // by equal status and time.
        GroupUpdateEntry closing{*finalStatus, *finalAt, QString()};
        for (const GroupUpdateEntry &update : updates) {
            if (update.status == *finalStatus && update.time == *finalAt) {
                closing.text = update.text;
                break;
            }
        }
        view.updates.push_back(closing);
    }

    if (!mine && view.sos && !view.ended) {
        view.delayedKey = QStringLiteral("sosMayBeDelayed");
    } else if (!mine && view.safety) {
        view.delayedKey = QStringLiteral("safetyMayBeDelayed");
    }
    view.tone = mine ? GroupBubbleTone::Own : (view.sos && !view.ended) ? GroupBubbleTone::Alarm : GroupBubbleTone::Surface;
    if (mine) {
        const GroupDeliveryView delivery = decideGroupDelivery(groupMessageStates(message, view.attachment.has_value()), texts);
        if (!delivery.label.isEmpty()) {
            view.footerStatus = QStringLiteral("%1/%2 · %3").arg(delivery.delivered).arg(delivery.total).arg(delivery.label);
        }
    }
    return view;
}

bool groupStopOffered(bool mine, const wendl::Json &message, const std::optional<GroupFilePresentation> &presentation)
{
    if (!presentation || presentation->stopped) {
        return false;
    }
    // A recipient can stop until the file is there. The author's offer depends instead on at least
    // one recipient still being "pending", so it ends once every transfer has been decided.
    if (!mine) {
        return !presentation->filePath;
    }
    const wendl::Json *states = wendl::json::field(message, "attachmentStatus");
    if (!states || !states->is_object()) {
        return false;
    }
    for (const auto &[member, value] : states->items()) {
        if (value == "pending") {
            return true;
        }
    }
    return false;
}

QStringList groupInfoLines(const wendl::PrivateGroup &group, const wendl::Json &message, const QString &author,
                           const std::optional<GroupFilePresentation> &presentation, const AppLocalizations &texts)
{
    QStringList lines{wendl::isolatedNickname(author)};
    const bool attachment = isMap(message, "attachment");
    const wendl::Json *states = attachment && isMap(message, "attachmentStatus")
                                    ? wendl::json::field(message, "attachmentStatus")
                                    : wendl::json::field(message, "status");
    // Without a state map there is a single line for the message as a whole. A file then takes its
    // state from the presentation: read first, then waiting while there is no path, otherwise
    // delivered.
    if (!states || !states->is_object() || states->empty()) {
        if (attachment) {
            lines.append(presentation && presentation->read ? texts.messageReadLabel()
                         : !presentation || !presentation->filePath ? texts.messageWaitingFileLabel()
                                                                    : texts.messageDeliveredLabel());
        } else {
            lines.append(wendl::json::isTrue(message, "read") ? texts.messageReadLabel() : texts.messageDeliveredLabel());
        }
        return lines;
    }
    for (const auto &[member, value] : states->items()) {
        const std::optional<wendl::PeerProfile> profile = group.member(QString::fromStdString(member));
        // A member id the group cannot resolve gets the general members label, so its state is
        // still listed.
        const QString name = profile ? wendl::isolatedNickname(profile->name) : texts.groupMembers();
        const QString state = value.is_string() ? wendl::json::toQString(value) : QString();
        const QString shown = state == u"read"        ? texts.messageReadLabel()
                              : state == u"delivered" ? texts.messageDeliveredLabel()
                              : state == u"failed"    ? texts.message_not_sent()
                                                      : texts.messagePendingLabel();
        lines.append(name + QStringLiteral(": ") + shown);
    }
    return lines;
}

GroupAttachmentContentView decideGroupAttachmentContent(const wendl::GroupAttachment &attachment,
                                                        const std::optional<GroupFilePresentation> &presentation,
                                                        bool failed, bool busy, bool hasOpenAction,
                                                        const AppLocalizations &texts)
{
    GroupAttachmentContentView view;
    const std::int64_t received = presentation ? presentation->receivedBytes : 0;
    const bool stopped = presentation && presentation->stopped;
    const bool complete = presentation && presentation->filePath;
    // The first match wins, so a failure hides everything else. For 1000 bytes, 400 received reads
    // as waiting; all 1000 without a file path reads as verifying, as the path marks completion
    // and not the byte count. The `received < 1` test keeps a file of declared size 0 waiting as
    // well.
    view.status = failed                                                ? texts.attachmentUnavailable()
                  : stopped                                             ? texts.fileStoppedLabel()
                  : complete                                            ? texts.openFile()
                  : received < attachment.fileSize() || received < 1 ? texts.messageWaitingFileLabel()
                                                                        : texts.fileVerifyingLabel();
    view.voice = attachment.ptt();
    view.title = view.voice ? texts.voiceMessageLabel() : attachment.fileName();
    view.tooltip = attachment.fileName();
    view.size = attachmentSizeLabel(attachment.fileSize(), texts);
    // The positive size is required here because the next line divides by it. The result is capped
    // at 1.0 in case more bytes are reported than the file declares.
    view.progressShown = !complete && !failed && !stopped && attachment.fileSize() > 0;
    view.progress = view.progressShown ? std::min(1.0, double(received) / double(attachment.fileSize())) : 0;
    view.tappable = !busy && hasOpenAction;
    return view;
}

// The user's own file is allowed without a look at its content. A received one must be classed as
// a document from both its name and its first bytes, so the caller has to read `head` from the
// file beforehand.
bool groupFileMayBeOpened(bool mine, const QString &name, QByteArrayView head)
{
    return mine || receivedFileOpenCheck(name, head) == ReceivedFileKind::document;
}

} // namespace wendloper
