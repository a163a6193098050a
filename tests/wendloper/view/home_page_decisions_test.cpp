// The home page's and the conversation list's decisions as tables: layout classes, the bar's
// height, the badge, back, the list's search field, order, empty states and the notice slot.
#include "view/pages/home/conversation_list.h"
#include "view/pages/home/home_page_decisions.h"

#include <QTimeZone>

#include <gtest/gtest.h>

using namespace wendloper;

namespace {

// Builds a request in which just the peer, the direction and the compare and wave flags vary. The
// peer id is passed twice, the second time in the place where the page test's own helper passes a
// name, so assertions can recognise a request by its id alone.
PeerConnectionRequest request(const QString &peerId, bool outgoing, bool compare = false, bool wave = false)
{
    return PeerConnectionRequest({}, false, {}, QStringLiteral("123456"), peerId, false, false, peerId, false, outgoing,
                                 {}, {}, compare, {}, wave);
}

// The id and the name are the parts that the search, the order and the tie-breaks read. The other
// arguments stay neutral, so they cannot decide a case.
Device device(const QString &id, const QString &name)
{
    return Device::fromNearby(0, QString(), Gender::unspecified, id, false, QString(), name);
}

// Ids are padded to two digits and names are not: index 3 gives "d03" and "Peer 3". The names
// matter to the search cases, because "peer 1" then matches Peer 1, 10, 11 and 12 in a list of
// thirteen.
QList<Device> devices(int count)
{
    QList<Device> list;
    for (int i = 0; i < count; ++i) {
        list.append(device(QStringLiteral("d%1").arg(i, 2, 10, QLatin1Char('0')), QStringLiteral("Peer %1").arg(i)));
    }
    return list;
}

// Flattens the decided order into ids so that one comparison checks the whole list. It reads the
// device of an entry, so it is meant for lists without groups.
QStringList ids(const ConversationListView &view)
{
    QStringList out;
    for (const ConversationEntry &entry : view.entries) {
        out.append(entry.device.id);
    }
    return out;
}

} // namespace

TEST(HomeLayoutTest, RailFromSixHundredPixelsBarBelowAndNeitherWithTheKeyboardOrOneTab)
{
    // The rail starts at 600 inclusive and 599 still gets the bar. A keyboard inset of a single
    // pixel is enough to remove rail, bar and title. One tab leaves no navigation at any width,
    // but the title stays.
    const struct {
        double width, keyboard;
        int tabs;
        bool rail, bar, title;
    } cases[] = {
        {600, 0, 2, true, false, true},  {599, 0, 2, false, true, true},  {1200, 0, 4, true, false, true},
        {600, 300, 2, false, false, false}, {599, 1, 2, false, false, false}, {800, 0, 1, false, false, true},
        {400, 0, 1, false, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " wide, keyboard " << c.keyboard << ", " << c.tabs << " tabs");
        // The fourth value is the selected tab and the last says whether there is something to
        // offer. Both are held at the values that allow the New button, so in this table the
        // keyboard alone can take it away.
        const HomeLayout layout =
            decideHomeLayout({c.width, c.keyboard, 1, 0, c.tabs, true});
        EXPECT_EQ(layout.railShown, c.rail);
        EXPECT_EQ(layout.barShown, c.bar);
        EXPECT_EQ(layout.titleShown, c.title);
        EXPECT_EQ(layout.newShown, c.keyboard == 0);
    }
}

TEST(HomeLayoutTest, NewButtonOnlyOnChatsWithSomethingToOfferAndBarGrowsWithTextToTwoSteps)
{
    // The second and third calls each change one condition of the first: another tab selected,
    // then nothing to offer. Either one alone must hide the button.
    EXPECT_TRUE(decideHomeLayout({400, 0, 1, 0, 2, true}).newShown);
    EXPECT_FALSE(decideHomeLayout({400, 0, 1, 1, 2, true}).newShown);
    EXPECT_FALSE(decideHomeLayout({400, 0, 1, 0, 2, false}).newShown);
    // The expected heights fit 80 plus 20 for each whole step of scale above 1, with the scale
    // held between 1 and 3. So 1.5 gives 80 + 10 = 90, 0.8 does not shrink the bar below 80, and
    // 4.0 stops at 120 like 3.0.
    for (const auto &[scale, height] : {std::pair{0.8, 80.0}, {1.0, 80.0}, {1.5, 90.0}, {2.0, 100.0}, {3.0, 120.0},
                                        {4.0, 120.0}}) {
        EXPECT_DOUBLE_EQ(homeBottomBarHeight(scale), height) << scale;
    }
}

TEST(HomeLayoutTest, BadgeCountsIncomingRequestsOnChatsOnlyAndBackReturnsToChats)
{
    // "a" and "c" are incoming and "b" is outgoing, which gives 2. "c" is also a wave: the badge
    // counts it although the conversation list leaves waves out of its requests.
    const QList<PeerConnectionRequest> requests{request(QStringLiteral("a"), false), request(QStringLiteral("b"), true),
                                                request(QStringLiteral("c"), false, false, true)};
    EXPECT_EQ(incomingRequestCount(requests), 2);
    // The badge takes the tab first and the count second. A tab other than Chats gets 0 even while
    // requests wait, and 0 is the value at which the page hides the badge.
    EXPECT_EQ(homeTabBadge(0, 2), 2);
    EXPECT_EQ(homeTabBadge(1, 2), 0);
    EXPECT_EQ(homeTabBadge(0, 0), 0);
    // On Chats, back closes. On the other tabs it must not close and must name tab 0 as the one to
    // select, so leaving from tab 3 takes two back steps.
    EXPECT_TRUE(decideHomeBack(0).closes);
    for (const int tab : {1, 2, 3}) {
        const HomeBackDecision back = decideHomeBack(tab);
        EXPECT_FALSE(back.closes) << tab;
        EXPECT_EQ(back.select, 0) << tab;
    }
    EXPECT_EQ(homeTabKey(3), QStringLiteral("home-tab-3"));
    EXPECT_EQ(homeTabTitleKey(0), QStringLiteral("conversationListTitle"));
}

TEST(ConversationListTest, SearchFieldFromThirteenCandidatesAndKeptWhileTheQueryMatchesNothing)
{
    // Twelve candidates show no field and thirteen do. A query that is not empty also keeps the
    // field, as with two devices and "zzz"; otherwise the user could not clear the query that
    // emptied the list. An empty title means that no empty state is expected.
    const struct {
        int count;
        QString search;
        bool field;
        int entries;
        QString title;
        // The default lets rows for the Chats form leave this out. With no devices it changes the
        // title from "noDiscussions" to "noNearbyDevices", but a query without matches gives
        // "noMatchingDevices" in both forms.
        bool nearbyOnly = false;
    } cases[] = {
        {12, QString(), false, 12, QString()},
        {13, QString(), true, 13, QString()},
        {13, QStringLiteral("peer 1"), true, 4, QString()},
        {13, QStringLiteral("PEER 12"), true, 1, QString()},
        {2, QStringLiteral("zzz"), true, 0, QStringLiteral("noMatchingDevices")},
        {0, QString(), false, 0, QStringLiteral("noDiscussions")},
        {0, QString(), false, 0, QStringLiteral("noNearbyDevices"), true},
        {2, QStringLiteral("zzz"), true, 0, QStringLiteral("noMatchingDevices"), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " devices, query " << c.search.toStdString() << ", nearby "
                                        << c.nearbyOnly);
        ConversationListInputs inputs;
        inputs.devices = devices(c.count);
        inputs.search = c.search;
        inputs.nearbyOnly = c.nearbyOnly;
        const ConversationListView view = decideConversationList(inputs);
        // The field depends on the number of candidates before filtering, not on the rows left:
        // thirteen devices with "PEER 12" leave one entry and still show the field. That query
        // also proves that case is ignored.
        EXPECT_EQ(view.searchShown, c.field);
        EXPECT_EQ(int(view.entries.size()), c.entries);
        EXPECT_EQ(view.emptyShown, c.entries == 0);
        EXPECT_EQ(view.emptyTitleKey, c.title);
    }
}

TEST(ConversationListTest, TheEmptyStateOffersItsFilledButtonOnlyInTheAroundMeForm)
{
    // The first four rows cross the two forms with the restriction. In the Chats form the action
    // key stays empty even though the empty state is shown; in the other form the restriction
    // decides which action is offered.
    const struct {
        bool nearbyOnly;
        bool restricted;
        qsizetype invitations;
        bool empty;
        QString action;
        bool bitchatRows = false;
    } cases[] = {
        {false, false, 0, true, QString()},
        {false, true, 0, true, QString()},
        {true, false, 0, true, QStringLiteral("newConversation")},
        {true, true, 0, true, QStringLiteral("inPersonAddTitle")},
        // A pending group invitation is something to answer: no empty state, no button.
        {false, false, 1, false, QString()},
        {true, false, 2, false, QString()},
        // Regression: "No conversations yet" showed under the Bitchat room and thread rows.
        {false, false, 0, false, QString(), true},
        {true, false, 0, false, QString(), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "nearby " << c.nearbyOnly << ", restricted " << c.restricted
                                        << ", invitations " << c.invitations << ", Bitchat rows " << c.bitchatRows);
        // No devices, groups, requests or query are set, so invitations and Bitchat rows are the
        // only things here that can keep the empty state away.
        ConversationListInputs inputs;
        inputs.nearbyOnly = c.nearbyOnly;
        inputs.restricted = c.restricted;
        inputs.pendingInvitations = c.invitations;
        inputs.bitchatRows = c.bitchatRows;
        const ConversationListView view = decideConversationList(inputs);
        EXPECT_EQ(view.emptyShown, c.empty);
        EXPECT_EQ(view.emptyActionKey, c.action);
    }
}

TEST(ConversationListTest, SortsByActivityThenLowerCasedNameThenId)
{
    ConversationListInputs inputs;
    // The input order is chosen to expose a missing rule. "b2" comes before "b1", so a sort that
    // merely kept input order for equal names would fail, and "Bea" against "bea" would separate
    // if case counted.
    inputs.devices = {device(QStringLiteral("z"), QStringLiteral("never")), device(QStringLiteral("b2"), QStringLiteral("Bea")),
                      device(QStringLiteral("b1"), QStringLiteral("bea")), device(QStringLiteral("a"), QStringLiteral("Cy")),
                      device(QStringLiteral("c"), QStringLiteral("Al")), device(QStringLiteral("r"), QStringLiteral("recent"))};
    // A fixed UTC instant keeps the expected milliseconds the same in every time zone. Sixty
    // seconds more is 1'700'000'060'000, the activity expected of the first entry.
    const QDateTime noon = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000, QTimeZone::utc());
    // These four share one time, so their names decide: "al", then "bea" twice, then "cy". The two
    // equal names fall back to the id, which puts b1 before b2. "z" gets no time at all and must
    // come last with activity 0.
    for (const char *id : {"b2", "b1", "a", "c"}) {
        inputs.lastActivity.insert(QString::fromLatin1(id), noon);
    }
    inputs.lastActivity.insert(QStringLiteral("r"), noon.addSecs(60));
    const ConversationListView view = decideConversationList(inputs);
    EXPECT_EQ(ids(view), (QStringList{QStringLiteral("r"), QStringLiteral("c"), QStringLiteral("b1"), QStringLiteral("b2"),
                                      QStringLiteral("a"), QStringLiteral("z")}));
    EXPECT_EQ(view.entries.front().activity, 1'700'000'060'000);
    EXPECT_EQ(view.entries.back().activity, 0);
}

TEST(ConversationListTest, GroupsSortAmongTheDevicesAndCountForTheSearchField)
{
    ConversationListInputs inputs;
    // Eleven devices and one group make twelve candidates, one short of the search field. The
    // second group added below is the thirteenth.
    inputs.devices = devices(11);
    const QDateTime noon = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000, QTimeZone::utc());
    inputs.lastActivity.insert(inputs.devices[0].id, noon);
    // The last value is the activity in milliseconds, one minute after the only device that has a
    // time. The group must therefore come first and that device second.
    GroupConversation recent{QStringLiteral("g1"), QStringLiteral("Crew"), QString(), 0, QString(), 1'700'000'060'000};
    inputs.groups = {recent};
    ConversationListView view = decideConversationList(inputs);
    EXPECT_FALSE(view.searchShown);
    // This has to be a fatal check, because the next line reads through the optional group.
    ASSERT_TRUE(view.entries.front().group);
    EXPECT_EQ(view.entries.front().group->id, QStringLiteral("g1"));
    EXPECT_FALSE(view.entries[1].group);

    // With activity 0 this group has no recent time to lift it, but it still counts as a candidate
    // and can be found by its name.
    GroupConversation quiet{QStringLiteral("g2"), QStringLiteral("Hikers"), QString(), 0, QString(), 0};
    inputs.groups.push_back(quiet);
    view = decideConversationList(inputs);
    EXPECT_TRUE(view.searchShown);
    // "hik" matches "Hikers" whatever its case, and neither "Crew" nor the "Peer" names contain
    // it, so exactly one entry remains.
    inputs.search = QStringLiteral("hik");
    view = decideConversationList(inputs);
    ASSERT_EQ(view.entries.size(), 1u);
    EXPECT_EQ(view.entries.front().group->id, QStringLiteral("g2"));
}

TEST(ConversationListTest, RestrictedContactsAndRequestsDecideTheEmptyState)
{
    ConversationListInputs inputs;
    // With no devices at all, the restriction replaces the usual empty text by its own title and
    // hint.
    inputs.restricted = true;
    ConversationListView view = decideConversationList(inputs);
    EXPECT_TRUE(view.emptyShown);
    EXPECT_EQ(view.emptyTitleKey, QStringLiteral("inPersonContactsOnly"));
    EXPECT_EQ(view.emptyHintKey, QStringLiteral("inPersonContactsOnlyHint"));
    // A query that matches nothing names the filter before the restriction.
    inputs.search = QStringLiteral("x");
    EXPECT_EQ(decideConversationList(inputs).emptyTitleKey, QStringLiteral("noMatchingDevices"));
    inputs.restricted = false;
    // The query is still "x" here. The title keeps naming the filter while the hint falls back to
    // the ordinary one as soon as the restriction is lifted.
    EXPECT_EQ(decideConversationList(inputs).emptyHintKey, QStringLiteral("nearbyStartHint"));

    // Requests are listed incoming first, waves left out, and they hide the empty state.
    inputs = {};
    // The wave stands between the two others and the outgoing request comes first, so the expected
    // pair "in", "out" needs both the filter and the reordering. The compare flag is set on "in"
    // alone and must travel with it.
    inputs.requests = {request(QStringLiteral("out"), true), request(QStringLiteral("wave"), false, false, true),
                       request(QStringLiteral("in"), false, true)};
    view = decideConversationList(inputs);
    ASSERT_EQ(view.requests.size(), 2);
    EXPECT_EQ(view.requests[0].peerId(), QStringLiteral("in"));
    EXPECT_TRUE(view.requests[0].inCompareStage());
    EXPECT_FALSE(view.requests[1].inCompareStage());
    EXPECT_FALSE(view.emptyShown);
    EXPECT_TRUE(view.emptyTitleKey.isEmpty());
}

TEST(HomeNoticeTest, FirstRuleWinsAndADismissedNoticeLeavesTheSlotEmpty)
{
    const QSet<QString> none;
    // Dismissals are stored under the notice's key, so these sets are built from the same
    // constants that the decision uses.
    const QSet<QString> identityGone{QString::fromLatin1(kTemporaryIdentityNoticeKey)};
    const QSet<QString> choiceGone{QString::fromLatin1(kNormalChoiceNoticeKey)};
    // Each row gives the stored identity, the pending choice, the dismissals and the optional
    // safety key. The order of rules is temporary identity, normal choice, safety status. A
    // dismissal counts against the notice whose turn it is: with a stored identity, a dismissed
    // identity notice does not hold back the normal choice.
    const struct {
        bool persisted, choice;
        QSet<QString> dismissed;
        HomeNoticeKind kind;
        const char *key;
        std::optional<QString> safety = std::nullopt;
    } cases[] = {
        {true, false, none, HomeNoticeKind::none, ""},
        {false, false, none, HomeNoticeKind::temporaryIdentity, "temporary-identity"},
        {false, true, none, HomeNoticeKind::temporaryIdentity, "temporary-identity"},
        {true, true, none, HomeNoticeKind::normalChoice, "normal-choice"},
        // Nothing takes a dismissed notice's place.
        {false, true, identityGone, HomeNoticeKind::none, ""},
        {true, true, choiceGone, HomeNoticeKind::none, ""},
        {true, true, identityGone, HomeNoticeKind::normalChoice, "normal-choice"},
        // The safety-status notice comes after the normal-mode choice, only with a persisted identity.
        {true, false, none, HomeNoticeKind::safetyStatus, "safety:4", QStringLiteral("safety:4")},
        {true, true, none, HomeNoticeKind::normalChoice, "normal-choice", QStringLiteral("safety:4")},
        {false, false, none, HomeNoticeKind::temporaryIdentity, "temporary-identity", QStringLiteral("safety:4")},
        {true, false, {QStringLiteral("safety:4")}, HomeNoticeKind::none, "", QStringLiteral("safety:4")},
        {true, false, {QStringLiteral("safety:4")}, HomeNoticeKind::safetyStatus, "safety:5", QStringLiteral("safety:5")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "persisted " << c.persisted << ", choice " << c.choice << ", "
                                        << c.dismissed.size() << " dismissed");
        // The safety key carries its own number, so dismissing "safety:4" hides that notice but
        // lets "safety:5" through. When no safety key is given, that rule has nothing to show.
        const HomeNoticeDecision notice = decideHomeNotice(c.persisted, c.choice, c.dismissed, {}, c.safety);
        EXPECT_EQ(notice.kind, c.kind);
        EXPECT_EQ(notice.key, QString::fromLatin1(c.key));
    }
}
