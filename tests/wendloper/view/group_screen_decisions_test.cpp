// The group screens' pure decisions over signed group records: the groups page's order and
// cards, creation, invitations, the conversation's notices and folded SOS updates, the bubble's
// delivery line and SOS decorations, the attachment tile and which received files may be opened.
#include "view/pages/groups/group_screen_decisions.h"

#include "l10n/generated/app_localizations.h"

#include "support/group_fixture.h"

#include <gtest/gtest.h>

using namespace wendloper;
using wendl::Json;
using wendl::test::GroupPerson;

namespace {

// Expected strings below are the literal English texts, so rewording an English translation breaks
// the matching expectations here.
const auto en = lookupAppLocalizations(u"en");

// The owner signs the group made by group(), and all three are its members, which is where the
// expected "3 members" comes from.
struct People {
    GroupPerson owner = wendl::test::groupPerson(QStringLiteral("owner"));
    GroupPerson bea = wendl::test::groupPerson(QStringLiteral("bea"));
    GroupPerson cem = wendl::test::groupPerson(QStringLiteral("cem"));
};

People &people()
{
    // Built on the first call and kept until the process ends, so groups made in different tests
    // share the same signer and members.
    static People held;
    return held;
}

// Builds a group whose manifest is signed by the owner and then marks it as entered by all three
// members. With roster set to false the manifest takes the form that decideInvitation answers with
// groupRosterUnavailable.
std::shared_ptr<wendl::PrivateGroup> group(const QString &id, const QString &name, bool roster = true)
{
    People &p = people();
    auto record = std::make_shared<wendl::PrivateGroup>(wendl::test::signedGroup(
        p.owner, wendl::test::manifestObject(id, name, p.owner, {&p.owner, &p.bea, &p.cem}, 1, roster)));
    // Acceptance and the joined list sit beside the signed manifest, so tests can change them on
    // the finished record without signing again.
    record->accepted = true;
    record->joined = {QStringLiteral("owner"), QStringLiteral("bea"), QStringLiteral("cem")};
    return record;
}

// The post has no "read" key and an empty status object. A post from someone else therefore counts
// as unread until a test sets "read", and an own post has no delivery line until a test fills in
// "status".
Json post(const QString &id, const QString &author, std::int64_t time, const QString &text = QStringLiteral("hi"))
{
    Json message = Json::object();
    message["id"] = wendl::json::fromString(id);
    message["author"] = wendl::json::fromString(author);
    message["text"] = wendl::json::fromString(text);
    message["time"] = time;
    message["status"] = Json::object();
    return message;
}

// Takes the message by value and stores it in a new shared object. When a caller passes a
// variable, the record holds a separate copy, and later edits to that variable don't reach the
// record.
void add(wendl::PrivateGroup &record, Json message)
{
    record.messages.push_back(std::make_shared<Json>(std::move(message)));
}

// Keeps the order of the input. A message without an id becomes an empty string instead of being
// skipped, so it shows up as a mismatch in the compared list.
QStringList ids(const std::vector<const Json *> &messages)
{
    QStringList out;
    for (const Json *message : messages) {
        out.append(wendl::json::textField(*message, "id").value_or(QString()));
    }
    return out;
}

} // namespace

// Three sort levels are checked at once: the unaccepted group leads although it has no messages,
// then Alpha (5000) comes before Zeta (1000), then the groups without a visible message follow by
// name.
TEST(GroupsPageDecisions, InvitationsFirstThenNewestVisibleThenName)
{
    auto old = group(QStringLiteral("g1"), QStringLiteral("Zeta"));
    add(*old, post(QStringLiteral("m1"), QStringLiteral("bea"), 1000));
    auto fresh = group(QStringLiteral("g2"), QStringLiteral("Alpha"));
    add(*fresh, post(QStringLiteral("m2"), QStringLiteral("bea"), 5000));
    auto invitation = group(QStringLiteral("g3"), QStringLiteral("Old invite"));
    invitation->accepted = false;
    auto quietB = group(QStringLiteral("g4"), QStringLiteral("Bravo"));
    // Created and passed after Bravo, so Able can only come first by name and not by keeping the
    // input order.
    auto quietA = group(QStringLiteral("g5"), QStringLiteral("Able"));
    // Only hidden messages: ordered as a group without messages, yet its time still shows.
    auto hidden = group(QStringLiteral("g6"), QStringLiteral("Beta"));
    add(*hidden, post(QStringLiteral("secret"), QStringLiteral("bea"), 9000));
    // True means the message is shown. A message without an id would be shown too, because an
    // empty optional differs from any text.
    const GroupMessageFilter shows = [](const Json &m) { return wendl::json::textField(m, "id") != u"secret"; };

    const GroupsPageView view = decideGroupsPage({old, fresh, invitation, quietB, quietA, hidden}, true, false, false,
                                                 shows, QStringLiteral("owner"), *en);
    QStringList order;
    for (const GroupCardView &card : view.cards) {
        order.append(card.name);
    }
    EXPECT_EQ(order, (QStringList{"Old invite", "Alpha", "Zeta", "Able", "Beta", "Bravo"}));
    // Index 4 is Beta, the group whose single message is filtered out.
    const GroupCardView &secret = view.cards[4];
    EXPECT_EQ(secret.unread, 0);
    EXPECT_TRUE(secret.preview.isEmpty());
    // The time still comes from the hidden message. If 9000 also counted for the order, Beta would
    // stand above Alpha with its 5000.
    EXPECT_EQ(secret.newestTime, 9000);
    // Alpha's single post is from bea and has no "read" key, so it counts for the owner and takes
    // the singular label.
    EXPECT_EQ(view.cards[1].unread, 1);
    EXPECT_EQ(view.cards[1].unreadLabel, QStringLiteral("1 unread message"));
    EXPECT_EQ(view.cards[1].secondLine, QStringLiteral("3 members"));
    EXPECT_FALSE(view.emptyShown);
}

TEST(GroupsPageDecisions, CardTextsAndAvailability)
{
    auto left = group(QStringLiteral("g1"), QStringLiteral("Crew"));
    // Declining replaces the member count on the second line, although the joined list still holds
    // all three.
    left->declined = true;
    add(*left, post(QStringLiteral("a"), QStringLiteral("owner"), 10));
    // The text differs on purpose from what the express code stands for. If the preview took the
    // raw text instead of the phrase for the code, the comparison below would catch it.
    Json express = post(QStringLiteral("b"), QStringLiteral("bea"), 20, QStringLiteral("anything"));
    express["express"] = 1;
    express["read"] = true;
    add(*left, express);
    // An empty filter hides nothing, which is why a preview is still expected.
    const GroupCardView card = decideGroupCard(*left, {}, QStringLiteral("owner"), *en);
    EXPECT_EQ(card.secondLine, QStringLiteral("Inactive group"));
    // Own messages and read ones are not unread; the preview is the reader's phrase.
    EXPECT_EQ(card.unread, 0);
    EXPECT_NE(card.preview, QStringLiteral("anything"));
    EXPECT_FALSE(card.preview.isEmpty());

    // A real group and the partial flag are passed in, yet unavailability wins: no cards and no
    // partial notice. The empty state further down needs an available page with no groups.
    const GroupsPageView unavailable = decideGroupsPage({left}, false, true, true, {}, QStringLiteral("owner"), *en);
    EXPECT_FALSE(unavailable.available);
    EXPECT_FALSE(unavailable.partialShown);
    EXPECT_TRUE(unavailable.cards.empty());
    EXPECT_FALSE(unavailable.retryEnabled);
    EXPECT_TRUE(decideGroupsPage({}, true, false, false, {}, QStringLiteral("owner"), *en).emptyShown);
}

TEST(GroupsPageDecisions, CardTimeIsTheTimeOfDayTodayElseTheDate)
{
    // The current moment is passed in, so the result doesn't depend on the day the test runs. All
    // times are built as local time, which keeps the expectations the same in every time zone.
    const QDateTime now = QDateTime(QDate(2026, 3, 4), QTime(15, 0));
    const QString today = groupCardTimeLabel(QDateTime(QDate(2026, 3, 4), QTime(9, 5)).toMSecsSinceEpoch(), now, "en");
    const QString before = groupCardTimeLabel(QDateTime(QDate(2026, 3, 3), QTime(9, 5)).toMSecsSinceEpoch(), now, "en");
    // Only a part of each label is compared, because the locale's format may add more, such as a
    // day period or the year.
    EXPECT_TRUE(today.contains(QStringLiteral("9:05"))) << today.toStdString();
    EXPECT_TRUE(before.contains(QStringLiteral("3/3"))) << before.toStdString();
}

// Fifteen is the most guests that can be selected, and a full selection can still be created.
// Checked rows stay enabled at the limit so that a guest can be taken out again.
TEST(CreateGroupDecisions, FifteenGuestsDisableTheUncheckedRows)
{
    QList<wendl::PeerProfile> contacts;
    QStringList selected;
    for (int i = 0; i < 17; ++i) {
        wendl::PeerProfile contact;
        contact.id = QStringLiteral("c%1").arg(i);
        contact.name = contact.id;
        contacts.append(contact);
        // Selects c0 to c14 and leaves c15 and c16 as the unchecked rows.
        if (i < 15) {
            selected.append(contact.id);
        }
    }
    CreateGroupView full = decideCreateGroup(contacts, selected, QStringLiteral("Crew"), false);
    EXPECT_TRUE(full.rows[0].enabled);
    EXPECT_TRUE(full.rows[14].enabled);
    EXPECT_FALSE(full.rows[15].enabled);
    EXPECT_FALSE(full.rows[16].enabled);
    EXPECT_TRUE(full.createEnabled);
    // Drops c3 and leaves fourteen guests. The limit no longer holds, so the unchecked rows open
    // again, both c3 itself and c15, which was never selected.
    selected.removeAt(3);
    const CreateGroupView fourteen = decideCreateGroup(contacts, selected, QStringLiteral("Crew"), false);
    EXPECT_TRUE(fourteen.rows[15].enabled);
    EXPECT_TRUE(fourteen.rows[3].enabled);

    struct Case {
        const char *name;
        QString text;
        QStringList chosen;
        bool creating;
        bool enabled;
    };
    // Creating needs a name that isn't only spaces, at least one guest, and no creation already
    // running. Spaces around a real name don't matter.
    const std::vector<Case> cases = {
        {"blank name", QStringLiteral("   "), {"c0"}, false, false},
        {"nobody chosen", QStringLiteral("Crew"), {}, false, false},
        {"while creating", QStringLiteral("Crew"), {"c0"}, true, false},
        {"name and a guest", QStringLiteral(" Crew "), {"c0"}, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const CreateGroupView view = decideCreateGroup(contacts, c.chosen, c.text, c.creating);
        EXPECT_EQ(view.createEnabled, c.enabled);
        // None of these cases comes near fifteen guests, so a running creation is the only thing
        // that can lock the first row.
        EXPECT_EQ(view.rows[0].enabled, !c.creating);
    }
    EXPECT_TRUE(decideCreateGroup({}, {}, QString(), false).noContacts);
}

TEST(CreateGroupDecisions, AContactNoLongerOfferedIsNotSent)
{
    wendl::PeerProfile a;
    a.id = QStringLiteral("a");
    wendl::PeerProfile b;
    b.id = QStringLiteral("b");
    // The result follows the contacts and uses the selection only as a filter: {b, a} with the
    // selection {a, gone, b} gives b, a. An id without a contact drops out silently.
    const QList<wendl::PeerProfile> members = groupMembersToCreate({b, a}, {QStringLiteral("a"), QStringLiteral("gone"), QStringLiteral("b")});
    // Stops the test here on a wrong size, since the next lines index into the list.
    ASSERT_EQ(members.size(), 2);
    // In the contacts' order.
    EXPECT_EQ(members[0].id, QStringLiteral("b"));
    EXPECT_EQ(members[1].id, QStringLiteral("a"));
}

TEST(InvitationDecisions, TheContactRestrictionKeepsJoinClosedButNotIgnore)
{
    auto roster = group(QStringLiteral("g1"), QStringLiteral("<b>x</b>"));
    roster->accepted = false;
    roster->invitationNames = {QStringLiteral("bea"), QStringLiteral("cem")};
    auto older = group(QStringLiteral("g2"), QStringLiteral("Old"), false);
    older->accepted = false;
    struct Case {
        const char *name;
        // Borrowed pointer; the shared pointers above own the records and outlive the table.
        const wendl::PrivateGroup *group;
        bool permitted;
        bool deciding;
        QString notice;
        bool join;
        bool ignore;
    };
    // A missing permission closes only Join, while a decision in progress closes both buttons. For
    // the older format the notice about the roster takes the place of the one about meeting in
    // person, even though permission is missing there too.
    const std::vector<Case> cases = {
        {"roster not made of authorized contacts", roster.get(), false, false, "groupInPersonRequired", false, true},
        {"older format", older.get(), false, false, "groupRosterUnavailable", false, true},
        {"no restriction", roster.get(), true, false, "", true, true},
        {"while deciding", roster.get(), true, true, "", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const InvitationView view = decideInvitation(*c.group, c.permitted, c.deciding);
        EXPECT_EQ(view.noticeKey, c.notice);
        EXPECT_EQ(view.joinEnabled, c.join);
        EXPECT_EQ(view.ignoreEnabled, c.ignore);
    }
    const QString invitees = decideInvitation(*roster, true, false).invitees;
    // Two separators mean three names: the owner first, then the two invitation names.
    EXPECT_EQ(invitees.count(QStringLiteral(" · ")), 2);
    // U+2068 opens a Unicode isolate around the name, so a name written right to left can't
    // reorder the separators and names next to it.
    EXPECT_TRUE(invitees.startsWith(QChar(0x2068) + QStringLiteral("owner"))) << invitees.toStdString();
}

TEST(GroupChatDecisions, PostingNeedsAnotherJoinedMember)
{
    auto record = group(QStringLiteral("g1"), QStringLiteral("Crew"));
    add(*record, post(QStringLiteral("m1"), QStringLiteral("bea"), 10));
    // The inputs hold a plain pointer to the record. Changes made to the record further down are
    // seen by the next decideGroupChat call without building the inputs again.
    GroupChatInputs inputs{record.get(), true, true, true, QStringLiteral("owner")};
    GroupChatView open = decideGroupChat(inputs, {});
    EXPECT_TRUE(open.postingAllowed);
    EXPECT_TRUE(open.noticeKeys.isEmpty());

    // The only other members left: history stays, the waiting notice shows, no posting.
    record->joined = {QStringLiteral("owner")};
    // The owner is the only one left in joined. Being joined oneself is not enough for posting,
    // but bea's earlier message remains in the list.
    const GroupChatView alone = decideGroupChat(inputs, {});
    EXPECT_FALSE(alone.postingAllowed);
    EXPECT_EQ(ids(alone.shown), QStringList{"m1"});
    EXPECT_EQ(alone.noticeKeys, QStringList{"groupWaiting"});

    // All the notice conditions are switched on together, because the list comparison also pins
    // the order in which the notices appear. The waiting notice comes from the declined state this
    // time, as bea has joined again.
    record->joined = {QStringLiteral("owner"), QStringLiteral("bea")};
    record->declined = true;
    inputs.permitted = false;
    inputs.communicationAllowed = false;
    EXPECT_EQ(decideGroupChat(inputs, {}).noticeKeys,
              (QStringList{"groupWaiting", "groupLeaveNotice", "groupInPersonRequired", "groupRecoveryHint"}));

    // A null group is valid input: the view reports that it doesn't exist, forbids posting and
    // shows only the waiting notice.
    const GroupChatView gone = decideGroupChat(GroupChatInputs{nullptr, true, true, false, "owner"}, {});
    EXPECT_FALSE(gone.exists);
    EXPECT_FALSE(gone.postingAllowed);
    EXPECT_EQ(gone.noticeKeys, QStringList{"groupWaiting"});
}

// An update is folded into its SOS only if the same author wrote both and the SOS itself is
// visible. Any other update keeps its own bubble, as it would otherwise disappear from the
// conversation.
TEST(GroupChatDecisions, AnSosWithItsUpdatesIsOneBubble)
{
    auto record = group(QStringLiteral("g1"), QStringLiteral("Crew"));
    Json sos = post(QStringLiteral("sos1"), QStringLiteral("bea"), 10, QStringLiteral("Help"));
    sos["sos"] = true;
    add(*record, sos);
    Json update = post(QStringLiteral("u1"), QStringLiteral("bea"), 20, QStringLiteral("Still here"));
    update["sosUpdate"] = Json{{"ref", "sos1"}, {"status", "info"}};
    add(*record, update);
    // Another author's update of that SOS, and an update whose SOS is hidden.
    Json foreign = post(QStringLiteral("u2"), QStringLiteral("cem"), 30);
    foreign["sosUpdate"] = Json{{"ref", "sos1"}, {"status", "info"}};
    add(*record, foreign);
    Json hiddenSos = post(QStringLiteral("sos2"), QStringLiteral("cem"), 40);
    hiddenSos["sos"] = true;
    add(*record, hiddenSos);
    Json orphan = post(QStringLiteral("u3"), QStringLiteral("cem"), 50);
    orphan["sosUpdate"] = Json{{"ref", "sos2"}, {"status", "resolved"}};
    add(*record, orphan);
    const auto shows = [](const Json &m) { return wendl::json::textField(m, "id") != u"sos2"; };
    // Filtering has to run before folding. The filter leaves sos1, u1, u2 and u3, and folding then
    // removes only u1. Folding first would tie u3 to sos2 and lose it together with the hidden
    // SOS.
    EXPECT_EQ(ids(shownGroupMessages(visibleGroupMessages(*record, shows))), (QStringList{"sos1", "u2", "u3"}));
}

TEST(GroupChatDecisions, ANewMessageScrollsIntoViewOnlyNearTheNewest)
{
    // Without a known distance the list follows new messages. The limit is exclusive: 95 still
    // follows, 96 doesn't.
    EXPECT_TRUE(followsNewestMessage(std::nullopt));
    EXPECT_TRUE(followsNewestMessage(0));
    EXPECT_TRUE(followsNewestMessage(95));
    EXPECT_FALSE(followsNewestMessage(96));
}

TEST(GroupBubbleDecisions, DeliveryLine)
{
    struct Case {
        const char *name;
        Json states;
        QString footer;
    };
    // The first number counts the recipients at delivered or read, the second counts all of them:
    // pending, delivered, read, read gives 3/4. The label names the least advanced state, so a
    // single "delivered" among reads keeps the line at Delivered, and one failure is shown despite
    // three reads.
    const std::vector<Case> cases = {
        {"three of four", Json{{"a", "pending"}, {"b", "delivered"}, {"c", "read"}, {"d", "read"}}, "3/4 · Pending"},
        {"one failed", Json{{"a", "failed"}, {"b", "read"}, {"c", "read"}, {"d", "read"}},
         "3/4 · The message is not sent. Offline at the moment."},
        {"all delivered", Json{{"a", "delivered"}, {"b", "read"}}, "2/2 · Delivered"},
        {"all read", Json{{"a", "read"}, {"b", "read"}}, "2/2 · Read"},
        {"no states", Json::object(), ""},
    };
    auto record = group(QStringLiteral("g1"), QStringLiteral("Crew"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Json message = post(QStringLiteral("m"), QStringLiteral("owner"), 10);
        message["status"] = c.states;
        EXPECT_EQ(decideGroupBubble(message, record->messages, true, QStringLiteral("hi"), *en).footerStatus, c.footer);
        // A received post has no footer label.
        EXPECT_TRUE(decideGroupBubble(message, record->messages, false, QStringLiteral("hi"), *en).footerStatus.isEmpty());
    }
}

// Once an SOS has ended, its bubble lists the updates up to the final time and closes with the
// final one.
TEST(GroupBubbleDecisions, AnEndedSosShowsTheEarlierUpdatesThenTheFinalOne)
{
    auto record = group(QStringLiteral("g1"), QStringLiteral("Crew"));
    Json sos = post(QStringLiteral("sos1"), QStringLiteral("bea"), 10, QStringLiteral("Help"));
    sos["sos"] = true;
    sos["sosFinalStatus"] = "resolved";
    // Equals the time of the "end" update below, so "late" at 400 falls after the end and is left
    // out.
    sos["sosFinalAt"] = 300;
    add(*record, sos);
    // The updates are added out of time order (400, 100, 300), so the expected "early" before
    // "end" can't come from the order in the record.
    for (auto [id, time, status] : {std::tuple{"late", 400, "info"}, std::tuple{"early", 100, "info"},
                                    std::tuple{"end", 300, "resolved"}}) {
        Json update = post(QString::fromLatin1(id), QStringLiteral("bea"), time, QString::fromLatin1(id));
        update["sosUpdate"] = Json{{"ref", "sos1"}, {"status", status}};
        add(*record, update);
    }
    const GroupBubbleView ended = decideGroupBubble(sos, record->messages, false, QStringLiteral("Help"), *en);
    // Must hold before the updates are indexed below.
    ASSERT_EQ(ended.updates.size(), 2u);
    EXPECT_EQ(ended.updates[0].text, QStringLiteral("early"));
    EXPECT_EQ(ended.updates[1].status, wendl::AuthorUpdateStatus::resolved);
    EXPECT_EQ(ended.updates[1].text, QStringLiteral("end"));
    EXPECT_TRUE(ended.delayedKey.isEmpty());
    EXPECT_EQ(ended.tone, GroupBubbleTone::Surface);

    // Ended with info: still active.
    sos["sosFinalStatus"] = "info";
    const GroupBubbleView open = decideGroupBubble(sos, record->messages, false, QStringLiteral("Help"), *en);
    EXPECT_FALSE(open.ended);
    EXPECT_EQ(open.tone, GroupBubbleTone::Alarm);
    EXPECT_EQ(open.delayedKey, QStringLiteral("sosMayBeDelayed"));
    EXPECT_EQ(open.updates.size(), 2u);
}

// Covers when a bubble shows its body text and what replaces it: a standard safety message, a
// meeting point, and a message whose extras can't be read.
TEST(GroupBubbleDecisions, BodiesByKind)
{
    auto record = group(QStringLiteral("g1"), QStringLiteral("Crew"));
    Json safety = post(QStringLiteral("s"), QStringLiteral("bea"), 10);
    safety["safety"] = true;
    // The displayed text passed as the fourth argument decides, not the message's own text, which
    // is "hi" here. If it equals the standard safety message the body is left out; any other
    // wording is shown.
    EXPECT_FALSE(decideGroupBubble(safety, record->messages, false, en->safetyMessage(), *en).bodyShown);
    const GroupBubbleView other = decideGroupBubble(safety, record->messages, false, QStringLiteral("Home soon"), *en);
    EXPECT_TRUE(other.bodyShown);
    EXPECT_EQ(other.delayedKey, QStringLiteral("safetyMayBeDelayed"));

    // A meeting point's position leaves its text fallback out of the body.
    const wendl::SharedLocation at(488566000, 23522000);
    // The stored text carries both the label and a readable form of the position. Since the bubble
    // has the position itself, only "Gate B" remains as the body.
    Json meeting = post(QStringLiteral("p"), QStringLiteral("bea"), 10, at.withFallback(QStringLiteral("Gate B")));
    meeting["contentType"] = "meeting";
    meeting["location"] = at.toJson();
    const GroupBubbleView point =
        decideGroupBubble(meeting, record->messages, false, wendl::json::textField(meeting, "text").value(), *en);
    EXPECT_TRUE(point.meeting);
    ASSERT_TRUE(point.location);
    EXPECT_EQ(point.body, QStringLiteral("Gate B"));

    // A malformed descriptor or position falls back to the text; an unknown code shows no marker.
    Json broken = post(QStringLiteral("f"), QStringLiteral("bea"), 10, QStringLiteral("a.pdf"));
    // Each extra is broken in its own way: an empty file name, a text where the latitude should be
    // a number, and an unknown express code. None of them may hide the message, so the plain text
    // stays visible.
    broken["attachment"] = Json{{"version", 1}, {"fileName", ""}};
    broken["express"] = 999;
    broken["contentType"] = "meeting";
    broken["location"] = Json{{"latitudeE7", "x"}};
    const GroupBubbleView fallback = decideGroupBubble(broken, record->messages, false, QStringLiteral("a.pdf"), *en);
    EXPECT_FALSE(fallback.attachment);
    EXPECT_FALSE(fallback.location);
    EXPECT_FALSE(fallback.expressShown);
    EXPECT_TRUE(fallback.bodyShown);
}

TEST(GroupAttachmentDecisions, ProgressThenVerifyingThenOpen)
{
    // The size of 10000 is the divisor for the progress values below: 6144 held gives 0.6144.
    const wendl::GroupAttachment file = wendl::GroupAttachment::make(
        QStringLiteral("report.pdf"), 10000, QString(64, QLatin1Char('a')), std::nullopt, false);
    struct Case {
        const char *name;
        std::optional<GroupFilePresentation> presentation;
        bool failed;
        QString status;
        bool bar;
        double progress;
    };
    const QString path = QStringLiteral("/files/report.pdf");
    // Holding all 10000 bytes isn't enough to open the file. Without a path the tile says it is
    // verifying and keeps a full bar; only a path turns it into "Open File". A stopped transfer or
    // a failed request removes the bar and resets the progress to 0.
    const std::vector<Case> cases = {
        {"nothing yet", std::nullopt, false, "Waiting for file", true, 0},
        {"part held", GroupFilePresentation{std::nullopt, 6144, false, false}, false, "Waiting for file", true, 0.6144},
        {"all held", GroupFilePresentation{std::nullopt, 10000, false, false}, false, "Verifying file…", true, 1},
        {"verified", GroupFilePresentation{path, 10000, false, false}, false, "Open File", false, 0},
        {"stopped", GroupFilePresentation{std::nullopt, 10, true, false}, false, "Transfer stopped", false, 0},
        {"request failed", std::nullopt, true, "Unable to open this file.", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const GroupAttachmentContentView view = decideGroupAttachmentContent(file, c.presentation, c.failed, false, true, *en);
        EXPECT_EQ(view.status, c.status);
        EXPECT_EQ(view.progressShown, c.bar);
        EXPECT_DOUBLE_EQ(view.progress, c.progress);
        EXPECT_EQ(view.title, QStringLiteral("report.pdf"));
    }
    // The same file and state as the first case, but with the fourth argument set, which makes the
    // tile ignore taps.
    EXPECT_FALSE(decideGroupAttachmentContent(file, std::nullopt, false, true, true, *en).tappable);
}

// The first argument tells own from received files, and each side uses a different source: the
// recipients' attachment states for an own file, the local transfer state for a received one.
TEST(GroupAttachmentDecisions, StopIsOfferedWhileSomeoneStillWaits)
{
    Json own = post(QStringLiteral("f"), QStringLiteral("owner"), 10);
    own["attachment"] = Json::object();
    own["attachmentStatus"] = Json{{"bea", "delivered"}, {"cem", "pending"}};
    const GroupFilePresentation held{QStringLiteral("/f"), 10, false, false};
    // The owner's file is complete locally, yet Stop is offered because cem is still pending. Once
    // cem has read it, nobody is waiting and the offer ends.
    EXPECT_TRUE(groupStopOffered(true, own, held));
    own["attachmentStatus"]["cem"] = "read";
    EXPECT_FALSE(groupStopOffered(true, own, held));
    // A received file can be stopped only while its transfer is under way: there is a
    // presentation, no path yet, and it isn't stopped. The three checks after this each break one
    // of these conditions.
    EXPECT_TRUE(groupStopOffered(false, own, GroupFilePresentation{std::nullopt, 5, false, false}));
    EXPECT_FALSE(groupStopOffered(false, own, held));
    EXPECT_FALSE(groupStopOffered(false, own, GroupFilePresentation{std::nullopt, 5, true, false}));
    EXPECT_FALSE(groupStopOffered(false, own, std::nullopt));
}

TEST(GroupAttachmentDecisions, OnlyReceivedDocumentsReachTheOpener)
{
    struct Case {
        const char *name;
        QByteArray head;
        bool opens;
    };
    // Both the name and the first bytes count. "run.sh" is refused although its content is plain
    // text, and "notes.txt" is refused once it begins with a script line, while the same name with
    // ordinary text opens.
    const std::vector<Case> cases = {
        {"report.pdf", "%PDF-1.7", true},
        {"a.exe", "MZ", false},
        {"x.desktop", "[Desktop Entry]", false},
        {"run.sh", "echo", false},
        {"notes.txt", "#!/bin/sh", false},
        {"notes.txt", "shopping", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(groupFileMayBeOpened(false, QString::fromLatin1(c.name), c.head), c.opens);
        // Files of one's own skip the check, so even the refused names and contents open here.
        EXPECT_TRUE(groupFileMayBeOpened(true, QString::fromLatin1(c.name), c.head));
    }
}

TEST(GroupBubbleDecisions, InfoLines)
{
    auto record = group(QStringLiteral("g1"), QStringLiteral("Crew"));
    Json received = post(QStringLiteral("m"), QStringLiteral("bea"), 10);
    EXPECT_EQ(groupInfoLines(*record, received, "bea", std::nullopt, *en).last(), QStringLiteral("Delivered"));
    received["read"] = true;
    EXPECT_EQ(groupInfoLines(*record, received, "bea", std::nullopt, *en).last(), QStringLiteral("Read"));
    // From here on the file's state decides the last line and not the "read" flag, which stays
    // true: without a presentation it says waiting, and with a complete file it says Delivered.
    received["attachment"] = Json::object();
    EXPECT_EQ(groupInfoLines(*record, received, "bea", std::nullopt, *en).last(), QStringLiteral("Waiting for file"));
    const GroupFilePresentation complete{QStringLiteral("/f"), 1, false, false};
    EXPECT_EQ(groupInfoLines(*record, received, "bea", complete, *en).last(), QStringLiteral("Delivered"));

    Json own = post(QStringLiteral("o"), QStringLiteral("owner"), 10);
    // "stranger" isn't a member of the group, so there is no name to show. Its state still gets a
    // line, under the general label "Members".
    own["status"] = Json{{"bea", "read"}, {"stranger", "failed"}};
    const QStringList lines = groupInfoLines(*record, own, "owner", std::nullopt, *en);
    // One leading line plus one line for each of the two states; it must hold before the lines are
    // indexed.
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral(": Read")));
    EXPECT_EQ(lines[2], QStringLiteral("Members: The message is not sent. Offline at the moment."));
}
