// The arrival screens: the page's decisions and texts, the banner, the creation dialog's rules,
// and the page and banner drawn over whole nodes.
#include "view/pages/safety/arrival_attention.h"
#include "service/account/age_gate_service.h"
#include "service/account/community_policy_service.h"
#include "service/account/login_controller.h"
#include "view/pages/safety/arrival_check_ins.h"
#include "view/pages/safety/arrival_dialog.h"
#include "view/pages/safety/arrival_text.h"
#include "view/widgets/common/meeting_point_dialog.h"
#include "view/widgets/common/sos_dialog.h"

#include "l10n/generated/app_localizations.h"
#include "features/social/nickname_rules.h"
#include "wendloper/view/mesh_screen_lab.h"
#include "wendloper/view/stack_window_fixture.h"
#include "wendloper/view/mirrored_layout.h"

#include <gtest/gtest.h>

using namespace wendloper;
using namespace std::chrono_literals;

namespace {

// One fixed instant for the decision tests. Ages and deadlines are given relative to it, so their
// results do not depend on when the tests run.
const wendl::Timestamp kNow = wendl::Timestamp::fromMillis(1'700'000'000'000);

// Looks the English texts up by locale, so expectations can be built from the same texts as the
// screens and do not repeat their wording.
std::shared_ptr<const AppLocalizations> en()
{
    return lookupAppLocalizations(u"en");
}

// Pads the number to 17 digits after the seven letters, so 1 gives checkin00000000000000001 and
// each id has 24 characters for numbers of up to 17 digits.
QString checkInId(int n)
{
    return QStringLiteral("checkin%1").arg(n, 17, 10, QLatin1Char('0'));
}

// A check-in received at `receivedAgo` before now with `seconds` to run then.
ReceivedArrival received(int n, std::int64_t seconds, wendl::Micros receivedAgo = 0us,
                         wendl::ArrivalState state = wendl::ArrivalState::active, bool alerted = false)
{
    // A check-in that is no longer active carries 0 seconds whatever the caller passed, so
    // finished cases need no special care at the call.
    const wendl::ArrivalCheckIn update(checkInId(n), 0, state, state == wendl::ArrivalState::active ? seconds : 0);
    // Moves the time of receipt back instead of moving now forward. With 600 seconds and 26
    // minutes ago, the check-in was due 16 minutes before kNow.
    wendl::ArrivalWatch watch = wendl::ArrivalWatch::receive(update, kNow.plusMicros(-receivedAgo.count()));
    if (alerted) {
        // Gives back a changed watch, so the result has to be assigned. A recorded alert is what
        // later turns a confirmation into a late one.
        watch = watch.withAlertRecorded();
    }
    return ReceivedArrival{QStringLiteral("key%1").arg(n),
                           ArrivalOrigin{QStringLiteral("peer%1").arg(n), QStringLiteral("Peer %1").arg(n),
                                         std::nullopt, std::nullopt, QStringLiteral("m%1").arg(n)},
                           watch, false};
}

// The user's own trip, aged in the same way as received(): 20 minutes started 10 minutes ago
// leaves 10 minutes. The number 99 keeps its id apart from the low numbers used for received
// check-ins.
OutgoingArrival trip(std::int64_t seconds, wendl::Micros startedAgo = 0us,
                     wendl::ArrivalState state = wendl::ArrivalState::active)
{
    const wendl::ArrivalCheckIn update(checkInId(99), 0, state, state == wendl::ArrivalState::active ? seconds : 0);
    return OutgoingArrival{wendl::ArrivalWatch::receive(update, kNow.plusMicros(-startedAgo.count())),
                           {PrivateTarget{QStringLiteral("b"), QStringLiteral("Bea"), std::nullopt}}, std::nullopt,
                           std::nullopt};
}

// The baseline with nothing held and no trouble. The two times are set separately: now measures
// what remains, and wallNow is the local time on which the displayed arrival time is based, so
// 14:00 with 10 minutes left shows 14:10.
ArrivalPageInputs inputs()
{
    ArrivalPageInputs in;
    in.now = kNow;
    in.wallNow = QDateTime(QDate(2026, 12, 19), QTime(14, 0));
    return in;
}

// Lists the ids of the received cards in the order the page would show them, so one comparison
// checks both the choice and the order.
QStringList ids(const QVariantMap &view)
{
    QStringList out;
    for (const QVariant &card : view.value(QStringLiteral("received")).toList()) {
        out.append(card.toMap().value(QStringLiteral("id")).toString());
    }
    return out;
}

// Sets the flag after the work has run to its end. An exception from the work would skip that
// step. The flag is shared, so the test can read it when this coroutine is gone.
QCoro::Task<> noteEnd(QCoro::Task<> work, std::shared_ptr<bool> ended)
{
    co_await std::move(work);
    *ended = true;
}

// Without a trip this is an empty map, whose values read as false or as empty text. A check for a
// text that is not empty therefore also fails when the card is missing.
QVariantMap tripOf(const QVariantMap &view)
{
    return view.value(QStringLiteral("trip")).toMap();
}

} // namespace

TEST(ArrivalText, MinutesRoundUpAndMessagesCarryTheNote)
{
    // A started minute counts in full: 61 seconds are 2 minutes, while exactly 60 stay 1.
    EXPECT_EQ(arrivalMinutes(*en(), 61s), en()->arrivalMinutes(2));
    EXPECT_EQ(arrivalMinutes(*en(), 60s), en()->arrivalMinutes(1));
    // The note follows the message after a blank line. The plain check-in below shows that no
    // blank line is left behind without a note.
    const wendl::ArrivalCheckIn confirmed(checkInId(1), 1, wendl::ArrivalState::confirmed, 0, QStringLiteral("Hut"));
    EXPECT_EQ(arrivalMessage(*en(), confirmed), QStringLiteral("Arrival confirmed\n\nHut"));
    const wendl::ArrivalCheckIn plain(checkInId(1), 1, wendl::ArrivalState::confirmed, 0);
    EXPECT_EQ(arrivalMessage(*en(), plain), QStringLiteral("Arrival confirmed"));
    // The message uses the same rounding as the label, so 61 seconds are announced as 2 minutes.
    const wendl::ArrivalCheckIn active(checkInId(1), 0, wendl::ArrivalState::active, 61);
    EXPECT_EQ(arrivalMessage(*en(), active), en()->arrivalActiveMessage(2));
}

TEST(ArrivalText, TheExpectedTimeShowsTheDateOnlyOnAnotherDay)
{
    // Half an hour before midnight: 10 minutes later is still the same day, while 45 minutes later
    // is 00:15 on the 20th.
    const QDateTime evening(QDate(2026, 12, 19), QTime(23, 30));
    EXPECT_EQ(localArrivalTime(QStringLiteral("en"), evening, 10min, true), QStringLiteral("23:40"));
    const QString late = localArrivalTime(QStringLiteral("en"), evening, 45min, true);
    EXPECT_TRUE(late.endsWith(QStringLiteral(" 00:15"))) << late.toStdString();
    // The form of the date depends on the locale data, so the day number alone is enough.
    EXPECT_TRUE(late.contains(QStringLiteral("12/20/26")) || late.contains(QStringLiteral("20"))) << late.toStdString();
}

TEST(ArrivalText, AGroupDeliveryCountsTheMembersThatReceivedItsPost)
{
    SafetyGroup group;
    group.id = QStringLiteral("g1");
    // Members x and y have read or received the post and are counted. For z it has merely been
    // sent, which gives 2 of 3.
    group.messages.push_back(wendl::Json{{"id", "post-1"}, {"status", {{"x", "read"}, {"y", "delivered"}, {"z", "sent"}}}});
    // Here nobody has received the post, so the label falls back to pending instead of saying 0 of
    // 3.
    group.messages.push_back(wendl::Json{{"id", "post-2"}, {"status", {{"x", "sent"}}}});
    const wendl::ArrivalCheckIn update(checkInId(1), 0, wendl::ArrivalState::active, 600);
    const PrivateTarget target{QStringLiteral("g1"), QStringLiteral("Hikers"), 3};
    // The deliveries differ in state and post id alone, so each label below can be traced to one
    // of the two.
    const auto delivery = [&](ArrivalDeliveryState state, const char *post) {
        return ArrivalDelivery(QStringLiteral("t"), target, update, QString(), kNow, QStringLiteral("Ann"), state,
                               std::nullopt, QString::fromLatin1(post));
    };
    EXPECT_EQ(arrivalDeliveryLabel(*en(), delivery(ArrivalDeliveryState::queued, "post-1"), {group}),
              QStringLiteral("Received by 2 of 3"));
    EXPECT_EQ(arrivalDeliveryLabel(*en(), delivery(ArrivalDeliveryState::queued, "post-2"), {group}),
              en()->arrivalSendingPending());
    // A delivered state decides by itself, even though the group's post shows no receipt.
    EXPECT_EQ(arrivalDeliveryLabel(*en(), delivery(ArrivalDeliveryState::delivered, "post-2"), {group}),
              en()->arrivalReceived());
    // A failure wins over the receipts: post-1 has two, and the label still reports the issue.
    EXPECT_EQ(arrivalDeliveryLabel(*en(), delivery(ArrivalDeliveryState::failed, "post-1"), {group}),
              en()->arrivalDeliveryIssue());
}

TEST(ArrivalPage, NothingHeldShowsTheIntroductionAlone)
{
    const QVariantMap view = decideArrivalPage(inputs(), *en());
    EXPECT_TRUE(view.value(QStringLiteral("intro")).toBool());
    // The key is absent altogether, not present with an empty card.
    EXPECT_FALSE(view.contains(QStringLiteral("trip")));
    EXPECT_FALSE(view.value(QStringLiteral("trouble")).toBool());
    EXPECT_TRUE(view.value(QStringLiteral("received")).toList().isEmpty());
    EXPECT_TRUE(view.value(QStringLiteral("deliveries")).toList().isEmpty());
}

TEST(ArrivalPage, TheOrderOfSectionsFollowsOverdueAndActiveCheckIns)
{
    ArrivalPageInputs in = inputs();
    // An active own trip comes before a received check-in as long as that one is not overdue.
    in.trip = trip(1800);
    in.received = {received(1, 600)};
    QVariantMap view = decideArrivalPage(in, *en());
    EXPECT_FALSE(view.value(QStringLiteral("receivedFirst")).toBool());

    // Overdue: due 10 min ago plus the 15-minute grace, so 25 min after it was received.
    in.received.append(received(2, 600, 26min));
    view = decideArrivalPage(in, *en());
    EXPECT_TRUE(view.value(QStringLiteral("receivedFirst")).toBool());
    // The overdue check-in was appended last and still has to come first in the list.
    const QVariantMap first = view.value(QStringLiteral("received")).toList().front().toMap();
    EXPECT_EQ(first.value(QStringLiteral("id")).toString(), QStringLiteral("key2"));
    EXPECT_TRUE(first.value(QStringLiteral("alert")).toBool());
    EXPECT_EQ(first.value(QStringLiteral("advice")).toString(), en()->arrivalAdvice());
    EXPECT_EQ(first.value(QStringLiteral("status")).toString(),
              en()->arrivalOverdue(wendl::isolatedNickname(QStringLiteral("Peer 2"))));

    // No active own trip and something received active: received first too.
    in.trip = trip(0, 0us, wendl::ArrivalState::confirmed);
    // This check-in is far from overdue, with 600 seconds left. It leads because the own trip is
    // already confirmed and needs nothing more.
    in.received = {received(1, 600)};
    view = decideArrivalPage(in, *en());
    EXPECT_TRUE(view.value(QStringLiteral("receivedFirst")).toBool());
    EXPECT_TRUE(view.value(QStringLiteral("createAfterTrip")).toBool());
}

TEST(ArrivalPage, TheOwnTripCountsDownThenAsksForConfirmation)
{
    ArrivalPageInputs in = inputs();
    // 20 minutes, started 10 minutes ago, leave 10, and the expected time is 14:00 plus those 10
    // minutes.
    in.trip = trip(20 * 60, 10min);
    QVariantMap card = tripOf(decideArrivalPage(in, *en()));
    EXPECT_EQ(card.value(QStringLiteral("status")).toString(), QStringLiteral("Time remaining: 10 min"));
    EXPECT_EQ(card.value(QStringLiteral("expected")).toString(), en()->arrivalExpectedAt(QStringLiteral("14:10")));

    // One minute past due. The own card asks for the confirmation at once, without the 15 minutes
    // of grace that a received check-in gets before it counts as overdue.
    in.trip = trip(20 * 60, 21min);
    card = tripOf(decideArrivalPage(in, *en()));
    EXPECT_EQ(card.value(QStringLiteral("status")).toString(), QStringLiteral("I have arrived"));
    EXPECT_TRUE(card.value(QStringLiteral("expected")).toString().isEmpty());

    in.trip = trip(61);
    EXPECT_EQ(tripOf(decideArrivalPage(in, *en())).value(QStringLiteral("status")).toString(),
              en()->arrivalTimeRemaining(en()->arrivalMinutes(2)));

    // While an action is under way the card remains and its buttons are disabled.
    in.busy = true;
    EXPECT_FALSE(tripOf(decideArrivalPage(in, *en())).value(QStringLiteral("actionsEnabled")).toBool());
}

TEST(ArrivalPage, AddTimeStopsAtTwentyFourHours)
{
    ArrivalPageInputs in = inputs();
    // With 23:30 hours left, 15 more minutes make 23:45 and 30 make exactly 24:00, which is still
    // allowed. 60 would make 24:30 and is disabled.
    in.trip = trip(23 * 3600 + 30 * 60);
    QStringList enabled;
    for (const QVariant &entry : tripOf(decideArrivalPage(in, *en())).value(QStringLiteral("extensions")).toList()) {
        const QVariantMap e = entry.toMap();
        // Each choice becomes a text such as 15=1, so a failure prints the whole row of buttons at
        // once.
        enabled.append(e.value(QStringLiteral("minutes")).toString() + '=' +
                       (e.value(QStringLiteral("enabled")).toBool() ? '1' : '0'));
    }
    EXPECT_EQ(enabled, (QStringList{QStringLiteral("15=1"), QStringLiteral("30=1"), QStringLiteral("60=0")}));
}

TEST(ArrivalPage, ReceivedStatusesAndTheirOrder)
{
    ArrivalPageInputs in = inputs();
    // Counted from now, the alerts are due in 14 minutes for number 6 (due 1 minute ago plus 15),
    // 20 for number 5 and 25 for numbers 3 and 4. Numbers 1 and 2 are finished and have none.
    in.received = {
        received(1, 0, 0us, wendl::ArrivalState::confirmed, true),
        received(2, 0, 0us, wendl::ArrivalState::cancelled),
        received(3, 600),
        received(4, 600),
        received(5, 300),
        received(6, 60, 2min),
    };
    const QVariantMap view = decideArrivalPage(in, *en());
    // Active first by sooner alert (the grace one, then 300 s, then the tie of 3 and 4 by id
    // descending), then the finished ones by id descending.
    EXPECT_EQ(ids(view), (QStringList{QStringLiteral("key6"), QStringLiteral("key5"), QStringLiteral("key4"),
                                      QStringLiteral("key3"), QStringLiteral("key2"), QStringLiteral("key1")}));
    const QVariantList cards = view.value(QStringLiteral("received")).toList();
    // Card 0 is number 6, past its due time but within the grace. Cards 4 and 5 are the finished
    // numbers 2 and 1, and number 1 counts as late because its alert had been recorded before the
    // confirmation.
    EXPECT_EQ(cards[0].toMap().value(QStringLiteral("status")).toString(), en()->arrivalGrace());
    EXPECT_EQ(cards[4].toMap().value(QStringLiteral("status")).toString(), en()->arrivalCancelled());
    EXPECT_EQ(cards[5].toMap().value(QStringLiteral("status")).toString(), QStringLiteral("Arrival confirmed late"));
}

TEST(ArrivalPage, TroubleOfEitherServiceShowsTheNotice)
{
    for (const auto &change : std::vector<std::function<void(ArrivalPageInputs &)>>{
             [](ArrivalPageInputs &in) { in.alarmFailures = 1; },
             [](ArrivalPageInputs &in) { in.refreshFailed = true; },
             [](ArrivalPageInputs &in) { in.senderFailed = true; },
             [](ArrivalPageInputs &in) { in.inboxUnreadable = 2; },
             [](ArrivalPageInputs &in) { in.senderUnreadable = 1; }}) {
        // Fresh inputs for each change, so each one has to raise the notice by itself.
        ArrivalPageInputs in = inputs();
        change(in);
        EXPECT_TRUE(decideArrivalPage(in, *en()).value(QStringLiteral("trouble")).toBool());
    }
}

TEST(ArrivalBanner, OverdueCheckInsWinOverTheOwnTripAndTheGateHidesBoth)
{
    // With nothing to wait for the banner neither shows nor ticks, although communication is
    // allowed.
    ArrivalAttentionView view = decideArrivalAttention({}, std::nullopt, kNow, true, *en());
    EXPECT_FALSE(view.shown);
    EXPECT_FALSE(view.ticking);

    // A running trip shows nothing yet, but the banner has to keep ticking to notice the moment it
    // falls due.
    view = decideArrivalAttention({}, trip(60), kNow, true, *en());
    EXPECT_FALSE(view.shown);
    EXPECT_TRUE(view.ticking);
    // 61 seconds into a trip of 60 the confirmation is due, again with no grace for the own trip.
    view = decideArrivalAttention({}, trip(60, 61s), kNow, true, *en());
    EXPECT_TRUE(view.shown);
    EXPECT_EQ(view.identifier, QStringLiteral("arrival-confirm"));
    EXPECT_EQ(view.text, QStringLiteral("I have arrived"));

    // Number 2 was due after 1 minute and overdue after 16, so at 17 minutes it is late. Number 1
    // still has time and must not be the one named.
    const QList<ReceivedArrival> overdue = {received(1, 600), received(2, 60, 17min)};
    view = decideArrivalAttention(overdue, trip(60, 61s), kNow, true, *en());
    // The identifier is built from the check-in's id, not from the key under which the inbox holds
    // it.
    EXPECT_EQ(view.identifier, QStringLiteral("arrival-") + checkInId(2));
    EXPECT_EQ(view.text, en()->arrivalOverdue(wendl::isolatedNickname(QStringLiteral("Peer 2"))));

    // The same late check-in and trip as above, but communication is not allowed: nothing is shown
    // and nothing ticks.
    view = decideArrivalAttention(overdue, trip(60, 61s), kNow, false, *en());
    EXPECT_FALSE(view.shown);
    EXPECT_FALSE(view.ticking);
}

TEST(ArrivalDialog, DurationsReadNativeDigitsAndStayWithinADay)
{
    // Reading and accepting are separate results. 0, 1441 and -5 are read as numbers and then
    // refused, while abc gives no number at all.
    struct Case {
        QString text;
        std::optional<qint64> minutes;
        bool accepted;
    };
    // Spaces around the number are ignored, but a space inside it, as in 1 0, makes it unreadable.
    // The limits 1440 and 1441 stand on both sides of one day.
    const std::vector<Case> cases = {
        {QStringLiteral("60"), 60, true},
        {QStringLiteral(" 1440 "), 1440, true},
        {QStringLiteral("\u0669\u0660"), 90, true},
        {QStringLiteral("\u0666\u0660"), 60, true},
        {QStringLiteral("\u06F1\u06F5"), 15, true},
        {QStringLiteral("\u0967\u0968\u0966"), 120, true},
        {QStringLiteral("\u09E9\u09E6"), 30, true},
        {QStringLiteral("\u0A6A\u0A6B"), 45, true},
        {QStringLiteral("\u0BE7\u0BEE\u0BE6"), 180, true},
        {QStringLiteral("\u0C6A\u0C6E\u0C66"), 480, true},
        {QStringLiteral("0"), 0, false},
        {QStringLiteral("1441"), 1441, false},
        {QStringLiteral("-5"), -5, false},
        {QString(), std::nullopt, false},
        {QStringLiteral("abc"), std::nullopt, false},
        {QStringLiteral("1 0"), std::nullopt, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(arrivalDialogMinutes(c.text), c.minutes) << c.text.toStdString();
        // No error means accepted. Unreadable and out of range input share the same message, so
        // the user learns the range in both cases.
        const std::optional<QString> error = arrivalDurationError(*en(), c.text);
        EXPECT_EQ(!error.has_value(), c.accepted) << c.text.toStdString();
        if (error) {
            EXPECT_EQ(*error, QStringLiteral("Enter between 1 and 1,440 minutes."));
        }
    }
    // Every digit of the seven scripts reads as its value.
    for (const char16_t zero : {u'\u0660', u'\u06F0', u'\u0966', u'\u09E6', u'\u0A66', u'\u0BE6', u'\u0C66'}) {
        // The ten digits of a script follow each other in Unicode, so adding d to its zero gives
        // the digit for d. Zero itself must be read as 0, though it is no valid duration.
        for (int d = 0; d < 10; ++d) {
            EXPECT_EQ(arrivalDialogMinutes(QString(QChar(char16_t(zero + d)))), d);
        }
    }
}

TEST(ArrivalDialog, ANoteThatFitsNowStillFitsAfterAnyExtension)
{
    for (const char16_t *locale : {u"en", u"ar"}) {
        const std::shared_ptr<const AppLocalizations> l = lookupAppLocalizations(locale);
        // The message changes length with the number of minutes, through its digits and the plural
        // forms of the language, so each duration up to a day is tried to find the longest.
        qsizetype longest = 0;
        for (qint64 m = 1; m <= 1440; ++m) {
            const wendl::ArrivalCheckIn sample(QStringLiteral("AAAAAAAAAAAAAAAAAAAAAAAA"), 0,
                                               wendl::ArrivalState::active, m * 60);
            // Measured in UTF-8 bytes, not characters. Arabic letters take two bytes each, so a
            // count of characters would come out too small.
            longest = std::max(longest, arrivalMessage(*l, sample).toUtf8().size());
        }
        // 2048 bytes less the two line breaks between message and note leave 2046 for both. The
        // note is made of one-byte letters, so its length is also its size.
        const QString largest(2046 - longest, QLatin1Char('n'));
        EXPECT_EQ(arrivalNoteError(*l, largest), std::nullopt);
        // One byte more has to be refused, which shows that the limit is exact.
        EXPECT_EQ(arrivalNoteError(*l, largest + 'n'), l->arrivalNoteLimit());
        EXPECT_EQ(arrivalNoteError(*l, QString(2048, QLatin1Char('n'))), l->arrivalNoteLimit());
        // The largest accepted note still gives a fallback text within 2048 bytes at 1,440 minutes.
        const wendl::ArrivalCheckIn longTrip(QStringLiteral("AAAAAAAAAAAAAAAAAAAAAAAA"), 1, wendl::ArrivalState::active,
                                             1440 * 60, largest);
        EXPECT_LE(arrivalMessage(*l, longTrip).toUtf8().size(), 2048);
    }
}

namespace {

// Two nodes, a and b, each with a screen, linked and paired before the test starts, so that a trip
// made on a reaches the inbox of b as it would in use.
class ArrivalScreenLab : public test::MeshScreenLab {
public:
    // Takes down the link that SetUp() made between the two nodes.
    void TearDown() override { hub->disconnect(hubLinkId(test::a, test::b)); }

    void SetUp() override
    {
        addWithScreen();
        addWithScreen();
        hubLink(test::a, test::b);
        // Pairing needs the link above. A failure here ends the set-up at once, as the trips below
        // are addressed to a contact of a.
        ASSERT_TRUE(meshPair(test::a, test::b));
        bId = node(test::b).contactIdOfSelf();
    }

    // The page is there some time after the call returns, so the helper waits for its item. Tests
    // that use pageModel() or view() have to call this first.
    void openPage(int at)
    {
        openArrivalCheckIns(node(at).ui);
        ASSERT_TRUE(runUntil([&] { return screen(at).item("arrivalCheckInsPage") != nullptr; }, 5s));
    }
    // Null when the page is not open or the object has another type. view() uses the pointer
    // without a check.
    ArrivalCheckInsPageModel *pageModel(int at)
    {
        return qobject_cast<ArrivalCheckInsPageModel *>(screen(at).object("arrivalCheckInsModel"));
    }
    QVariantMap view(int at) { return pageModel(at)->view(); }
    // Starts the trip on a and returns once b holds the check-in, so a test can go on with either
    // side. An empty optional from finish() means that the action succeeded.
    void tripToB(wendl::Micros duration)
    {
        const auto text = [](const wendl::ArrivalCheckIn &c) { return arrivalMessage(*en(), c); };
        ASSERT_EQ(finish(node(test::a).arrivals().create(duration, QStringLiteral("Ridge walk"),
                                                         {PrivateTarget{bId, QStringLiteral("Node-b"), std::nullopt}},
                                                         text)),
                  std::nullopt);
        // Any check-in in the inbox ends the wait, so this suits one trip per test.
        ASSERT_TRUE(runUntil([&] { return !node(test::b).arrivalInbox().arrivals().isEmpty(); }, 120s));
    }
    // Moves the clock in steps of 10 seconds, six to a minute, and gives the lab a turn after
    // each. A single long jump would pass over the moments at which something falls due.
    void minutes(int count)
    {
        for (int i = 0; i < count * 6; ++i) {
            clock.advance(10s);
            runUntil([] { return true; }, 0us);
        }
    }

    // The id that stands for b in the contacts of a, used as the address of the trips and, with a
    // prefix, as the key in the creation dialog.
    QString bId;
};

} // namespace

TEST_F(ArrivalScreenLab, ThePageFollowsTheTripOnBothSidesAndTheBannerNamesTheLateTraveller)
{
    // Before any trip the page of a has its introduction and footer, and no card or notice of
    // trouble.
    openPage(test::a);
    EXPECT_TRUE(shown(test::a, "arrivalIntro").toBool());
    EXPECT_FALSE(shown(test::a, "arrivalTripCard").toBool());
    EXPECT_TRUE(shown(test::a, "arrivalFooter").toBool());
    EXPECT_FALSE(shown(test::a, "arrivalTrouble").toBool());
    screen(test::a).grab(QStringLiteral("arrival_page_empty_en.png"));

    tripToB(15min);
    // The page was already open when the trip began, so it has to change by itself.
    ASSERT_TRUE(runUntil([&] { return shown(test::a, "arrivalTripCard").toBool(); }, 5s));
    EXPECT_EQ(text(test::a, "arrivalTripStatus"), QStringLiteral("Time remaining: 15 min"));
    EXPECT_FALSE(shown(test::a, "arrivalIntro").toBool());
    EXPECT_TRUE(shown(test::a, "arrivalSending").toBool());
    screen(test::a).grab(QStringLiteral("arrival_page_trip_en.png"));

    // B watches; unattended, the banner names A within a minute after due + grace.
    TestNode &watcher = node(test::b);
    // Built by hand with its sources as functions, so the banner can be checked without a window
    // of its own.
    ArrivalAttentionModel banner;
    ArrivalAttentionModel::Collaborators c;
    c.received = [&watcher] { return watcher.arrivalInbox().arrivals(); };
    c.trip = [&watcher] { return watcher.arrivals().current(); };
    c.now = [&watcher] { return watcher.service().protocolNow(); };
    c.allowed = [&watcher] { return watcher.login.communicationAllowed(); };
    // Qt ends a subscription when its notifier is destroyed. They are therefore handed back to the
    // caller, which has to keep them for as long as it wants to hear of changes.
    c.watch = [&watcher](std::function<void()> changed) {
        std::vector<QPropertyNotifier> out;
        out.push_back(watcher.arrivalInbox().bindableArrivals().addNotifier(changed));
        return out;
    };
    int opened = 0;
    c.open = [&opened] { ++opened; };
    c.time = &time;
    c.texts = en();
    banner.attach(std::move(c));
    EXPECT_FALSE(banner.shown());
    // The check-in of b is active, so the timer has to run although there is nothing to show yet.
    EXPECT_TRUE(banner.timerRunning());
    // In the background the timer stops. It is started again below because the overdue check
    // further down depends on it.
    banner.setForeground(false);
    EXPECT_FALSE(banner.timerRunning());
    banner.setForeground(true);

    openPage(test::b);
    ASSERT_TRUE(runUntil([&] { return view(test::b).value(QStringLiteral("received")).toList().size() == 1; }, 5s));
    // The trip takes 15 minutes and the grace another 15, so the alert is due after 30. At 29
    // neither the banner nor the alert may have appeared.
    minutes(29);
    EXPECT_FALSE(banner.shown());
    EXPECT_EQ(watcher.arrivalAlerts, 0);
    // At 31 minutes the limit has passed. The alert is counted once, not once per tick.
    minutes(2);
    EXPECT_TRUE(banner.shown());
    EXPECT_EQ(banner.text(), en()->arrivalOverdue(wendl::isolatedNickname(QStringLiteral("Node-A"))));
    EXPECT_EQ(watcher.arrivalAlerts, 1);
    EXPECT_TRUE(view(test::b).value(QStringLiteral("receivedFirst")).toBool());
    screen(test::b).grab(QStringLiteral("arrival_page_overdue_en.png"));
    // Opening goes through the function given above, so the counter shows that it was called
    // exactly once.
    banner.open();
    EXPECT_EQ(opened, 1);

    // The arrival is confirmed after the alert, so b has to learn of it and show it as late
    // instead of plainly confirmed.
    ASSERT_EQ(finish(node(test::a).arrivals().finish(
                  wendl::ArrivalState::confirmed, [](const wendl::ArrivalCheckIn &ci) { return arrivalMessage(*en(), ci); })),
              std::nullopt);
    ASSERT_TRUE(runUntil(
        [&] {
            const QVariantList cards = view(test::b).value(QStringLiteral("received")).toList();
            return !cards.isEmpty() &&
                   cards.front().toMap().value(QStringLiteral("status")).toString() == QStringLiteral("Arrival confirmed late");
        },
        120s));
    // The confirmation takes the banner away and raises no second alert.
    EXPECT_FALSE(banner.shown());
    EXPECT_EQ(watcher.arrivalAlerts, 1);
}

TEST_F(ArrivalScreenLab, TheBannersChevronOpensThePageOnTheNavigator)
{
    // B may communicate (its age and the terms decided), and its window holds the banner around
    // its screens, as the program's shell does.
    ASSERT_EQ(finish(node(test::b).ageGate().submit(QDate(1990, 1, 1))), std::nullopt);
    ASSERT_EQ(finish(node(test::b).policy().agree()), std::nullopt);
    ASSERT_TRUE(node(test::b).loginController().communicationAllowed());
    // The lab's screen of b is taken down first, because the window below is mounted with the same
    // ui.
    unmount(test::b);
    AppServiceContext scope(node(test::b).services());
    test::StackWindow window;
    window.mount(scope, "ArrivalAttention { anchors.fill: parent }", u"en", &node(test::b).ui);
    QQuickItem *banner = window.item("arrivalBanner");
    ASSERT_TRUE(banner);
    EXPECT_FALSE(banner->isVisible());
    // An offscreen window never becomes the active application, as the program's window does.
    auto *model = qobject_cast<ArrivalAttentionModel *>(window.object("arrivalAttentionModel"));
    ASSERT_TRUE(model);
    model->setForeground(true);
    // Being in the foreground is not enough: without a check-in or a trip the timer stays off.
    EXPECT_FALSE(model->timerRunning()) << "nothing held";

    tripToB(15min);
    // One minute past the 15 minutes of the trip and the 15 of grace.
    minutes(31);
    ASSERT_TRUE(runUntil([&] { return banner->isVisible(); }, 60s));
    EXPECT_EQ(model->text(), en()->arrivalOverdue(wendl::isolatedNickname(QStringLiteral("Node-A"))));
    window.grab(QStringLiteral("arrival_banner_en.png"));
    // Taken before the click, so that exactly one new page can be expected afterwards.
    const int depth = window.depth();
    QQuickItem *chevron = window.item("arrivalBannerOpen");
    ASSERT_TRUE(chevron && chevron->isVisible());
    QMetaObject::invokeMethod(chevron, "clicked");
    // The page's item exists while it is still being pushed. Waiting for the end of the push keeps
    // the depth and the picture from being taken halfway.
    ASSERT_TRUE(workUntil([&] { return window.item("arrivalCheckInsPage") && !window.pushing(); }, 10'000));
    EXPECT_EQ(window.depth(), depth + 1);
    window.grab(QStringLiteral("arrival_banner_opened_en.png"));
}

TEST_F(ArrivalScreenLab, AFailingActionShowsTheGenericErrorAndTheRetryRefreshes)
{
    openPage(test::a);
    ArrivalCheckInsPageModel *model = pageModel(test::a);
    ASSERT_NE(model, nullptr);
    // Kept for comparison: a refused action must leave the page as it was and report through the
    // notice alone.
    const QVariantMap before = model->view();
    // Nothing to confirm: the sender refuses.
    model->confirmArrival();
    ASSERT_TRUE(runUntil([&] { return model->pendingActions() == 0; }, 5s));
    ASSERT_FALSE(node(test::a).notices.shown.empty());
    EXPECT_EQ(node(test::a).notices.shown.back().text, en()->error_generic());
    EXPECT_EQ(model->view(), before);

    // Read before the retry, so that rounds already done cannot satisfy the wait.
    const int rounds = node(test::a).arrivalRuntime().rounds();
    model->retryRefresh();
    ASSERT_TRUE(runUntil([&] { return node(test::a).arrivalRuntime().rounds() > rounds; }, 5s));
    // There is no trip here, and the page's timer still runs. It depends on whether the page is
    // active.
    EXPECT_TRUE(model->timerRunning());
    model->setActive(false);
    EXPECT_FALSE(model->timerRunning());
    model->setActive(true);
    EXPECT_TRUE(model->timerRunning());
}

TEST_F(ArrivalScreenLab, ThePageAndTheDialogAreDrawnInArabic)
{
    tripToB(90min);
    test::StackWindow arabic;
    // Declared after the window and therefore destroyed before it. This is why the window is
    // unmounted by hand at the end, while the services it uses are still there.
    AppServiceContext scope(node(test::b).services());
    arabic.mount(scope, "ArrivalCheckInsPage { anchors.fill: parent }", u"ar");
    ASSERT_TRUE(runUntil([&] { return arabic.item("arrivalReceived-" + node(test::b).arrivalInbox().arrivals().front().id.toLatin1()) != nullptr; }, 5s));
    arabic.grab(QStringLiteral("arrival_page_received_ar.png"));
    test::expectMirrored(*arabic.window);

    // The call lasts as long as the dialog is open, so it runs detached while the test works with
    // the dialog.
    wendl::runDetached(showArrivalCreation(arabic.item("first")), QStringLiteral("arrival dialog"));
    QObject *dialog = nullptr;
    // The condition also stores the dialog it finds, so the pointer is set once the wait succeeds.
    ASSERT_TRUE(runUntil([&] { return (dialog = arabic.object("arrivalCreationDialog")) != nullptr; }, 5s));
    auto *creation = qobject_cast<ArrivalCreationModel *>(dialog->property("model").value<QObject *>());
    ASSERT_NE(creation, nullptr);
    // The dialog starts with a duration that matches its third chip.
    const QVariantList chips = creation->chips();
    EXPECT_TRUE(chips[2].toMap().value(QStringLiteral("selected")).toBool());
    // 90 in Arabic digits. It matches none of the chips, so the earlier choice has to be cleared,
    // too.
    creation->setDuration(QStringLiteral("\u0669\u0660"));
    for (const QVariant &chip : creation->chips()) {
        EXPECT_FALSE(chip.toMap().value(QStringLiteral("selected")).toBool());
    }
    // Grabbed once its opening fade has ended, when nothing of the page shows through it.
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return dialog->property("opened").toBool(); }, 5000));
    arabic.grab(QStringLiteral("arrival_dialog_ar.png"));
    // Ends the dialog and lets its closing work run before the window below it is taken down.
    creation->cancel();
    QMetaObject::invokeMethod(dialog, "close");
    wendl::test::settle();
    arabic.unmount();
}

TEST_F(ArrivalScreenLab, TheDialogReviewsAndEntrustsTheTripAndAFailedSendKeepsItOpen)
{
    // The dialog's model gets its data through functions, here from the real node, with groups
    // switched off. One recipient, b, is left to choose.
    ArrivalDialogSources s;
    TransportService *transport = &node(test::a).service();
    s.contacts = [transport] { return transport->knownContacts(); };
    s.groupsAvailable = [] { return false; };
    s.groups = [] { return QList<SafetyGroup>(); };
    s.verified = [transport](const QString &id) { return transport->hasVerifiedIdentity(id); };
    s.restricted = [] { return false; };
    s.sender = &node(test::a).arrivals();
    ArrivalCreationModel model(s, en());
    // Without a recipient there is nothing to preview. Choosing the contact by its prefixed key
    // enables the step.
    EXPECT_FALSE(model.previewEnabled());
    ASSERT_EQ(model.recipients().size(), 1);
    model.toggle(QStringLiteral("contact:") + bId);
    EXPECT_TRUE(model.previewEnabled());

    // The duration is judged at the preview. A bad one leaves its message and keeps the model in
    // the form.
    for (const QString &bad : {QStringLiteral("0"), QStringLiteral("1441"), QString(), QStringLiteral("ab")}) {
        model.setDuration(bad);
        model.preview();
        EXPECT_EQ(model.durationError(), QStringLiteral("Enter between 1 and 1,440 minutes.")) << bad.toStdString();
        EXPECT_FALSE(model.previewing());
    }
    // The longest valid duration clears the duration's error, so the error left over belongs to
    // the note. The two fields are judged separately.
    model.setDuration(QStringLiteral("1440"));
    model.setNote(QString(2048, QLatin1Char('n')));
    model.preview();
    EXPECT_TRUE(model.durationError().isEmpty());
    EXPECT_EQ(model.noteError(), en()->arrivalNoteLimit());
    model.setNote(QStringLiteral("Ridge walk"));
    model.setDuration(QStringLiteral("60"));
    model.preview();
    ASSERT_TRUE(model.previewing());
    // The contact was paired over the mesh, not verified in person.
    EXPECT_EQ(model.review().value(QStringLiteral("consent")).toString(), en()->arrivalConsentWarning());
    // Counts the requests to close, as a successful send has to ask for it exactly once.
    int closedRequests = 0;
    QObject::connect(&model, &ArrivalCreationModel::closeRequested, [&] { ++closedRequests; });
    model.answerReview(true);
    // True as soon as the review is answered, before the send has had a turn to finish.
    EXPECT_TRUE(model.sending());
    ASSERT_TRUE(runUntil([&] { return !model.sending() || closedRequests > 0; }, 10s));
    EXPECT_EQ(closedRequests, 1);
    ASSERT_TRUE(node(test::a).arrivals().current());
    // The 60 minutes entered above arrive at the sender as 3600 seconds.
    EXPECT_EQ(node(test::a).arrivals().current()->watch.update().remainingSeconds(), 3600);

    // A second trip while this one is active: the sender refuses, the dialog stays usable.
    ArrivalCreationModel again(s, en());
    again.toggle(QStringLiteral("contact:") + bId);
    again.preview();
    again.answerReview(true);
    ASSERT_TRUE(runUntil([&] { return !again.sending(); }, 10s));
    EXPECT_EQ(again.error(), en()->error_generic());
    EXPECT_TRUE(again.previewEnabled());
}

// A dialog open as its window goes ends its work right there, with no further step run (none runs
// once the program has left its event loop, so a frame left waiting for one would never be freed).
TEST_F(ArrivalScreenLab, AnOpenDialogEndsWithItsWindow)
{
    // The openers capture nothing, so they convert to plain function pointers and can stand in one
    // table.
    struct Case {
        const char *dialog;
        QCoro::Task<> (*open)(QObject *context);
    };
    const Case cases[] = {
        {"arrivalCreationDialog", [](QObject *context) { return showArrivalCreation(context); }},
        {"sosComposer", [](QObject *context) { return showSosDialog(context); }},
        {"meetingPointDialog",
         [](QObject *context) -> QCoro::Task<> {
             // The wrapper waits for the dialog and drops its result, which gives it the same type
             // as the other two openers.
             co_await showMeetingPointDialog(context, QStringLiteral("Bea"), [] { return true; });
         }},
    };
    AppServiceContext scope(node(test::a).services());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dialog);
        // A new window for each dialog, since the end of the window is what is being tested.
        test::StackWindow window;
        window.mount(scope, QByteArray());
        auto ended = std::make_shared<bool>(false);
        wendl::runDetached(noteEnd(c.open(window.item("first")), ended), QStringLiteral("dialog"));
        // The dialog has to exist before the window goes, otherwise the test would not reach the
        // case of an open dialog.
        ASSERT_TRUE(runUntil([&] { return window.object(c.dialog) != nullptr; }, 5s));
        window.unmount();
        // Read directly after the unmount, with no wait in between. A wait would also pass for
        // work that ends in a later turn of the event loop.
        EXPECT_TRUE(*ended);
    }
}
