// The own trip over a real messaging pair: starting it, its records and their load, and the
// delivery pass that hands each delivery over and follows it.
#include "arrival_sender_fixture.h"

#include "service/storage/database_service.h"

namespace {

using namespace arrivaltest;

const QString kSelection = QStringLiteral("ArgumentError: Invalid arrival selection");
const QString kFallback = QStringLiteral("ArgumentError: Invalid arrival fallback text");

// ---- starting a trip -----------------------------------------------------------------------

TEST_F(ArrivalSenderTest, CreateRefusesSelectionsAndTextsOutsideTheRules)
{
    open();
    QList<PrivateTarget> many;
    for (int i = 0; i < 1001; ++i) {
        many.append(contact(QStringLiteral("p%1").arg(i)));
    }
    transport.blocked.insert(QStringLiteral("peer-c"));
    transport.addGroup(QStringLiteral("g1"), QStringLiteral("Hikers"), 2, {b.id});
    const PrivateTarget group{QStringLiteral("g1"), QStringLiteral("Hikers"), 2};
    // The next test accepts exactly 60 s and 24 h, so both limits are inclusive and these two lie
    // one second outside.
    EXPECT_EQ(create({contactB()}, 59s), kSelection);
    EXPECT_EQ(create({contactB()}, 24h + 1s), kSelection);
    EXPECT_EQ(create({contactB(), contactB()}), kSelection);
    EXPECT_EQ(create(many), kSelection);
    EXPECT_EQ(create({}), kSelection);
    EXPECT_EQ(create({contactB(), contactC()}), kSelection) << "a blocked target";
    EXPECT_EQ(create({PrivateTarget{QString(200, QLatin1Char('x')), QString(), std::nullopt}}), kSelection);
    // An otherwise valid selection is refused while communication is off. It goes back on at once,
    // because the calls below are about the note and the text.
    communication = false;
    EXPECT_EQ(create({contactB()}), kSelection);
    communication = true;
    EXPECT_EQ(create({contactB()}, 600s, QString(2049, QLatin1Char('n'))),
              QStringLiteral("ArgumentError: Invalid arrival check-in"));

    const auto withText = [&](QString text, QList<PrivateTarget> targets) {
        return failure(sender->create(600s, QString(), std::move(targets),
                                      [text](const wendl::ArrivalCheckIn &) { return text; }));
    };
    // A text of nothing but white space counts as no text.
    EXPECT_EQ(withText(QStringLiteral(" \n "), {contactB()}), kFallback);
    // Quotes and escapes count: 5,999 line breaks take 11,998 bytes as JSON, plus the quotes.
    EXPECT_EQ(withText(QString(5999, QLatin1Char('\n')) + QStringLiteral("xx"), {contactB()}), kFallback);
    // With a group among the targets one character too many is enough: 2049 is refused here, and
    // 2048 for the same targets starts the trip at the end of the test.
    EXPECT_EQ(withText(QString(2049, QLatin1Char('x')), {contactB(), group}), kFallback);
    // None of the refused calls may leave a trace, neither a trip or delivery in memory nor a
    // record in the store.
    EXPECT_TRUE(sender->deliveries().isEmpty());
    EXPECT_FALSE(sender->current());
    EXPECT_TRUE(ids().isEmpty());
    EXPECT_EQ(withText(QString(2048, QLatin1Char('x')), {contactB(), group}), QString());
}

TEST_F(ArrivalSenderTest, CreateCountsStartedSecondsAndStoresOneDeliveryPerTarget)
{
    open();
    // Fractions of a second round up: 90,200 ms is 90.2 s and becomes 91, so a started second
    // counts in full.
    const struct {
        wendl::Micros duration;
        std::int64_t seconds;
    } cases[] = {{60s, 60}, {24h, 86400}, {90'200ms, 91}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.seconds);
        // A trip still running would make the next create() fail, so the one from the round before
        // is cancelled first.
        if (sender->current()) {
            ASSERT_EQ(failure(sender->finish(wendl::ArrivalState::cancelled, tripText)), QString());
        }
        ASSERT_EQ(create({contactB(), contactC()}, c.duration, QStringLiteral("  by the coast  ")), QString());
        const wendl::ArrivalCheckIn update = sender->current()->watch.update();
        EXPECT_EQ(update.remainingSeconds(), c.seconds);
        EXPECT_EQ(update.revision(), 0);
        EXPECT_EQ(update.note(), QStringLiteral("by the coast"));
        ASSERT_TRUE(to(contactB()));
        EXPECT_EQ(to(contactB())->text(), QStringLiteral("Trip revision 0"));
        EXPECT_EQ(to(contactB())->authorName(), QStringLiteral("Ann"));
        // The trip lives under the fixed id plan, each delivery under its own token.
        EXPECT_TRUE(ids().contains(QStringLiteral("plan")));
        EXPECT_TRUE(ids().contains(to(contactC())->token()));
    }
    // The outgoing activity with each contact was recorded.
    EXPECT_FALSE(transport.localActivity.empty());
    EXPECT_EQ(transport.localActivity.front().first, b.id);
}

// An active trip blocks a second one. A plan that cannot be read does the same although it yields
// no current trip, so an empty current() does not mean that create() will be accepted.
TEST_F(ArrivalSenderTest, AHeldActiveTripOrAnUnreadablePlanNeedsAttentionFirst)
{
    open();
    ASSERT_EQ(create({contactB()}), QString());
    EXPECT_EQ(create({contactC()}), QStringLiteral("StateError: An arrival already requires attention"));
    close();
    // Closing writes a last checkpoint of the trip, so the broken plan has to be put after it or
    // it would be overwritten.
    put(QStringLiteral("plan"), Json{{"owner", str(a.id)}, {"watch", "broken"}});
    open();
    EXPECT_FALSE(sender->current());
    EXPECT_EQ(sender->unreadable(), 1);
    EXPECT_EQ(create({contactC()}), QStringLiteral("StateError: An arrival already requires attention"));
}

// The limit of 1000 is reached twice: by 999 held deliveries plus one unreadable record, then by
// 1000 held ones. Failed deliveries take up a place too.
TEST_F(ArrivalSenderTest, TheWorkQueueCountsHeldAndUnreadableRecords)
{
    const wendl::Timestamp now = pair->time.now();
    for (int i = 0; i < 999; ++i) {
        // Numbers padded to 24 digits give distinct tokens; 7 becomes 23 zeros and a 7.
        putDelivery(delivery(QStringLiteral("%1").arg(i, 24, 10, QLatin1Char('0')), contact(QStringLiteral("p%1").arg(i)),
                             now, ArrivalDeliveryState::failed, std::nullopt, i % 10));
    }
    // It names A as owner but has no delivery, so it loads as unreadable.
    put(QStringLiteral("junk"), Json{{"owner", str(a.id)}});
    communication = false; // nothing is handed over meanwhile
    open();
    // With the switch off create() would have a second reason to refuse, and the full queue is
    // what counts here.
    communication = true;
    EXPECT_EQ(sender->deliveries().size(), 999);
    EXPECT_EQ(sender->unreadable(), 1);
    EXPECT_EQ(create({contactB()}), QStringLiteral("StateError: Arrival work queue full"));
    close();
    run(store->remove(kSender, QStringLiteral("junk")));
    putDelivery(delivery(token('z'), contact(QStringLiteral("p-last")), now, ArrivalDeliveryState::failed));
    open();
    EXPECT_EQ(sender->deliveries().size(), 1000);
    EXPECT_EQ(create({contactB()}), QStringLiteral("StateError: Arrival work queue full"));
    EXPECT_FALSE(sender->current());
}

// Failed deliveries count as unfinished, so B's hundred fill its queue. C comes first and has
// room, yet gets nothing either: a revision goes to all its targets or to none.
TEST_F(ArrivalSenderTest, AContactWithAHundredUnfinishedDeliveriesRefusesTheWholeRevision)
{
    const wendl::Timestamp now = pair->time.now();
    for (int i = 0; i < 100; ++i) {
        putDelivery(delivery(QStringLiteral("%1").arg(i, 24, 10, QLatin1Char('0')), contactB(), now,
                             ArrivalDeliveryState::failed, std::nullopt, i % 10));
    }
    open();
    const QStringList before = ids();
    EXPECT_EQ(create({contactC(), contactB()}), QStringLiteral("StateError: Arrival recipient queue full"));
    EXPECT_EQ(ids(), before);
    EXPECT_FALSE(sender->current());
}

TEST_F(ArrivalSenderTest, AFailingStoreSetsFailedAndChangesNothing)
{
    open();
    // The trigger aborts inserts into the sender's namespace alone, so records of other namespaces
    // can still be written.
    executeOnA(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON feature_records WHEN NEW.namespace = "
                              "'arrival_sender' BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
    // The wording of the store's error is left open; what counts is that the failed write leaves
    // no trip or delivery in memory.
    EXPECT_FALSE(create({contactB()}).isEmpty());
    EXPECT_TRUE(sender->failed());
    EXPECT_FALSE(sender->current());
    EXPECT_TRUE(sender->deliveries().isEmpty());
    executeOnA(QStringLiteral("DROP TRIGGER refuse"));
    EXPECT_EQ(create({contactB()}), QString());
    EXPECT_FALSE(sender->failed());
}

// Brings the three deliveries of one trip to three different ends, delivered for B, abandoned for
// C and failed for D, then looks at which survive the next create().
TEST_F(ArrivalSenderTest, ANewTripDropsTheEarlierTripsFinishedDeliveriesAndKeepsItsFailedOnes)
{
    open();
    const PrivateTarget d = contact(QStringLiteral("peer-d"));
    transport.addContact(d.id, d.name);
    ASSERT_EQ(create({contactB(), contactC(), d}), QString());
    // Blocked only after the trip started, so D is a valid target at first and its delivery of the
    // confirmation then fails for lack of consent.
    transport.blocked.insert(d.id);
    ASSERT_EQ(failure(sender->finish(wendl::ArrivalState::confirmed, tripText)), QString());
    settle();
    ASSERT_TRUE(pair->waitFor([&] {
        settle();
        return to(contactB())->state() == ArrivalDeliveryState::delivered;
    }));
    ASSERT_EQ(failure(sender->abandon(to(contactC())->token())), QString());
    const QString failedToD = to(d)->token();
    EXPECT_EQ(to(d)->state(), ArrivalDeliveryState::failed);
    EXPECT_EQ(to(d)->issue(), ArrivalDeliveryIssue::consent);
    // The confirmation replaced revision 0 for every target.
    EXPECT_EQ(sender->deliveries().size(), 3);

    // Tokens are kept now, because after the next create() to() looks for the new trip's revision
    // and no longer finds these.
    const QString deliveredToB = to(contactB())->token();
    const QString abandonedToC = to(contactC())->token();
    ASSERT_EQ(create({contactB()}), QString());
    EXPECT_FALSE(held(deliveredToB));
    EXPECT_FALSE(held(abandonedToC));
    EXPECT_FALSE(ids().contains(deliveredToB));
    ASSERT_TRUE(held(failedToD));
    EXPECT_TRUE(ids().contains(failedToD));
    EXPECT_EQ(sender->deliveries().size(), 2);
}

// ---- loading -------------------------------------------------------------------------------

TEST_F(ArrivalSenderTest, AnotherOwnersRecordIsCountedAndKept)
{
    // The delivery itself is well formed; the foreign owner alone keeps it from being loaded and
    // sent, and its record stays in the store.
    putDelivery(delivery(token('o'), contactB(), pair->time.now()), QStringLiteral("someone-else"));
    open();
    EXPECT_EQ(sender->unreadable(), 1);
    EXPECT_TRUE(sender->deliveries().isEmpty());
    EXPECT_TRUE(ids().contains(token('o')));
    EXPECT_FALSE(row(a, token('o')));
}

TEST_F(ArrivalSenderTest, AfterARestartTheCountdownGoesOnFromTheCheckpoint)
{
    open();
    ASSERT_EQ(create({contactB()}, 600s), QString());
    pair->advance(100s, 10s);
    close();
    // Time while the program is closed is not counted.
    pair->time.advance(1000s);
    open();
    ASSERT_TRUE(sender->current());
    // 600 s minus the 100 s that passed while running leaves 500 s; the 1000 s after closing
    // change nothing.
    EXPECT_EQ(sender->current()->watch.remaining(pair->time.now()), 500s);
    EXPECT_EQ(sender->current()->targets, QList<PrivateTarget>{contactB()});
    EXPECT_EQ(to(contactB())->state(), ArrivalDeliveryState::delivered);
}

// ---- the delivery pass ---------------------------------------------------------------------

TEST_F(ArrivalSenderTest, AContactDeliveryIsHandedOverAndDeliveredByTheReceipt)
{
    open();
    ASSERT_EQ(create({contactB(), contactC()}), QString());
    ASSERT_TRUE(pair->waitFor([&] {
        pair->waitForDeliveries();
        return to(contactB())->state() == ArrivalDeliveryState::delivered;
    }));
    const ArrivalDelivery delivered = *to(contactB());
    // A contact's message carries the token as its unique id, which is how it is found again on B.
    EXPECT_EQ(delivered.messageId(), delivered.token());
    const std::optional<Message> atB = row(b, delivered.token());
    ASSERT_TRUE(atB);
    ASSERT_TRUE(atB->arrival);
    EXPECT_EQ(wendl::json::write(atB->arrival->toJson()), wendl::json::write(delivered.update().toJson()));
    EXPECT_FALSE(atB->location);
    EXPECT_EQ(atB->message, delivered.text());
    EXPECT_FALSE(sender->failed());

    // C is offline: queued under its token until messaging reports the receipt, which reaches
    // the delivery through the message update without another pass.
    const ArrivalDelivery queued = *to(contactC());
    ASSERT_EQ(queued.state(), ArrivalDeliveryState::queued);
    EXPECT_EQ(queued.messageId(), queued.token());
    // Plays the receipt: the status is written first, then announced with the row as it now reads.
    run(a.database().updateMessageByUniqueId(queued.token(), MessageStatus::delivered));
    a.messages().notifyMessageUpdated(*row(a, queued.token()));
    EXPECT_TRUE(pair->waitFor([&] { return to(contactC())->state() == ArrivalDeliveryState::delivered; }));
}

TEST_F(ArrivalSenderTest, PendingDeliveriesOutsideTheirDayFailWithoutBeingSent)
{
    const wendl::Timestamp now = pair->time.now();
    // A delivery exactly 24 h old is too late, and one dated 1,000,000 microseconds, a second,
    // ahead is too early; the one created now goes out. The valid age runs from zero up to, but
    // not including, 24 h.
    putDelivery(delivery(token('o'), contactB(), now.plusMicros(-std::chrono::microseconds(24h).count())));
    putDelivery(delivery(token('f'), contactB(), now.plusMicros(1'000'000)));
    putDelivery(delivery(token('c'), contactC(), now));
    open();
    for (const QString &id : {token('o'), token('f')}) {
        SCOPED_TRACE(id.toStdString());
        EXPECT_EQ(held(id)->state(), ArrivalDeliveryState::failed);
        EXPECT_EQ(held(id)->issue(), ArrivalDeliveryIssue::expired);
        EXPECT_FALSE(row(a, id));
    }
    // An offline contact with consent is admitted anyway: messaging keeps the message.
    EXPECT_EQ(held(token('c'))->state(), ArrivalDeliveryState::queued);
    EXPECT_TRUE(row(a, token('c')));
    reopen();
    EXPECT_EQ(held(token('o'))->issue(), ArrivalDeliveryIssue::expired);
}

TEST_F(ArrivalSenderTest, GroupDeliveriesWaitForStorageAndFollowTheMemberStatuses)
{
    transport.addGroup(QStringLiteral("g1"), QStringLiteral("Hikers"), 2, {QStringLiteral("m1"), QStringLiteral("m2")});
    transport.addGroup(QStringLiteral("g2"), QStringLiteral("Cyclists"), 5, {QStringLiteral("m3")});
    // The third value, empty for a contact, goes out with the post as its expected epoch: 2 for
    // g1.
    const PrivateTarget g1{QStringLiteral("g1"), QStringLiteral("Hikers"), 2};
    const PrivateTarget g2{QStringLiteral("g2"), QStringLiteral("Cyclists"), 5};
    const wendl::Timestamp now = pair->time.now();
    putDelivery(delivery(token('g', 1), g1, now));
    putDelivery(delivery(token('g', 2), g2, now));
    // While the transport is unavailable a group delivery keeps waiting as pending with an issue
    // set; a later pass posts it and clears the issue.
    transport.available = false;
    open();
    EXPECT_EQ(held(token('g', 1))->state(), ArrivalDeliveryState::pending);
    EXPECT_EQ(held(token('g', 1))->issue(), ArrivalDeliveryIssue::unavailable);
    EXPECT_TRUE(transport.groupPosts.empty());

    transport.available = true;
    settle();
    const ArrivalDelivery first = *held(token('g', 1));
    ASSERT_EQ(first.state(), ArrivalDeliveryState::queued);
    EXPECT_EQ(first.issue(), std::nullopt);
    ASSERT_EQ(transport.groupPosts.size(), 2u);
    EXPECT_EQ(transport.groupPosts[0].post.arrivalToken, first.token());
    EXPECT_EQ(transport.groupPosts[0].post.expectedEpoch, 2);
    EXPECT_EQ(transport.groupPosts[0].post.arrival, first.update().toJson());
    EXPECT_EQ(transport.groupPosts[0].text, first.text());
    // Unlike a contact's message, a group post has an id of its own, so the delivery has to
    // remember it to follow the member statuses.
    EXPECT_EQ(first.messageId(), transport.groupPosts[0].postId);

    const QString post1 = *first.messageId();
    const QString post2 = *held(token('g', 2))->messageId();
    // The group counts as delivered only when no member is outstanding: m1 alone is not enough,
    // and for m2 read counts as much as delivered.
    transport.setMemberStatus(QStringLiteral("g1"), post1, QStringLiteral("m1"), QStringLiteral("delivered"));
    settle();
    EXPECT_EQ(held(token('g', 1))->state(), ArrivalDeliveryState::queued) << "one member is still pending";
    transport.setMemberStatus(QStringLiteral("g1"), post1, QStringLiteral("m2"), QStringLiteral("read"));
    transport.setMemberStatus(QStringLiteral("g2"), post2, QStringLiteral("m3"), QStringLiteral("failed"));
    settle();
    EXPECT_EQ(held(token('g', 1))->state(), ArrivalDeliveryState::delivered);
    EXPECT_EQ(held(token('g', 2))->state(), ArrivalDeliveryState::failed);
    EXPECT_EQ(held(token('g', 2))->issue(), ArrivalDeliveryIssue::unavailable);

    // A retry goes through the group engine's retry of that post, with the same post id.
    ASSERT_EQ(failure(sender->retry(token('g', 2))), QString());
    EXPECT_EQ(held(token('g', 2))->state(), ArrivalDeliveryState::queued);
    EXPECT_EQ(transport.groupById(QStringLiteral("g2"))->messages[0]["status"]["m3"], "pending");
    // Still two: the retry reset the member's status and made no new post.
    EXPECT_EQ(transport.groupPosts.size(), 2u);

    // A group the user left fails as changed.
    transport.groupList[1].joined.remove(a.id);
    settle();
    EXPECT_EQ(held(token('g', 2))->issue(), ArrivalDeliveryIssue::changed);
}

TEST_F(ArrivalSenderTest, QueuedDeliveriesFailWhenTheirMessageIsGoneOrFailed)
{
    const PrivateTarget d = contact(QStringLiteral("peer-d"));
    transport.addContact(d.id, d.name);
    open();
    ASSERT_EQ(create({contactC(), d}), QString());
    const QString toC = to(contactC())->token();
    const QString toB = to(d)->token();
    ASSERT_EQ(to(contactC())->state(), ArrivalDeliveryState::queued);
    // A message that is gone gives the issue storage, one that is marked as failed gives expired;
    // the pass learns both from A's database.
    run(a.database().deleteMessage(toC));
    run(a.database().updateMessageByUniqueId(toB, MessageStatus::failed));
    run(sender->resume());
    EXPECT_EQ(held(toC)->state(), ArrivalDeliveryState::failed);
    EXPECT_EQ(held(toC)->issue(), ArrivalDeliveryIssue::storage);
    EXPECT_EQ(held(toB)->state(), ArrivalDeliveryState::failed);
    EXPECT_EQ(held(toB)->issue(), ArrivalDeliveryIssue::expired);
}

TEST_F(ArrivalSenderTest, ARefusalOfMessagingMarksOneDeliveryAndThePassGoesOn)
{
    const wendl::Timestamp now = pair->time.now();
    // A message already stored under the first delivery's token, with other content.
    Message other(now, a.id, QStringLiteral("Ann"), true, b.id, QStringLiteral("Bea"), token('x'));
    other.message = QStringLiteral("something else");
    other.arrival = wendl::ArrivalCheckIn(token('q'), 0, wendl::ArrivalState::active, 60);
    run(a.messages().queueControl(other, {}));
    putDelivery(delivery(token('x'), contactB(), now));
    putDelivery(delivery(token('y'), contactC(), now));
    open();
    // The token is taken by a message with other content, so this hand-over is refused. The
    // delivery stays pending for a later pass, the sender reports failed, and the next delivery
    // still goes out.
    EXPECT_EQ(held(token('x'))->state(), ArrivalDeliveryState::pending);
    EXPECT_EQ(held(token('x'))->issue(), ArrivalDeliveryIssue::storage);
    EXPECT_EQ(held(token('y'))->state(), ArrivalDeliveryState::queued);
    EXPECT_TRUE(sender->failed());
}

TEST_F(ArrivalSenderTest, TwoResumesWhileAPassWaitsShareIt)
{
    transport.addGroup(QStringLiteral("g1"), QStringLiteral("Hikers"), 2, {QStringLiteral("m1")});
    putDelivery(delivery(token('g'), PrivateTarget{QStringLiteral("g1"), QStringLiteral("Hikers"), 2},
                         pair->time.now()));
    // With the switch off the pass in open() hands nothing over, so the count of attempts starts
    // with the test's own resumes.
    communication = false;
    open();
    communication = true;
    // Every hand-over waits for the gate and then fails, so each pass tries the delivery once.
    int attempts = 0;
    wendl::Completer<void> gate;
    transport.beforePost = [&]() -> QCoro::Task<> {
        ++attempts;
        co_await gate.future();
        wendl::raise<wendl::StateError>("Group queue full");
    };
    // Both calls are made before either is awaited, and the gate keeps the first pass from ending,
    // so the second resume meets one still under way.
    const wendl::Future<void> first = wendl::share(sender->resume());
    const wendl::Future<void> second = wendl::share(sender->resume());
    ASSERT_TRUE(pair->waitFor([&] { return attempts == 1; }));
    gate.complete();
    run(wendl::toTask(first));
    run(wendl::toTask(second));
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(held(token('g'))->state(), ArrivalDeliveryState::pending);
    EXPECT_EQ(held(token('g'))->issue(), ArrivalDeliveryIssue::storage);
    EXPECT_TRUE(sender->failed());
    // The gate stays open once completed, so this hand-over goes straight to the error.
    run(sender->resume());
    EXPECT_EQ(attempts, 2) << "a later resume starts a new pass";
}

TEST_F(ArrivalSenderTest, RetryAndAbandonFollowTheDeliveryState)
{
    open();
    ASSERT_EQ(create({contactB(), contactC()}), QString());
    const QString toB = to(contactB())->token();
    const QString toC = to(contactC())->token();
    ASSERT_TRUE(pair->waitFor([&] {
        pair->waitForDeliveries();
        return held(toB)->state() == ArrivalDeliveryState::delivered;
    }));
    // Retrying or abandoning a delivered one, or retrying an unknown token, is no error and does
    // nothing; the whole list is compared to show it.
    const QList<ArrivalDelivery> before = sender->deliveries();
    EXPECT_EQ(failure(sender->retry(toB)), QString());
    EXPECT_EQ(failure(sender->retry(token('n'))), QString());
    EXPECT_EQ(failure(sender->abandon(toB)), QString());
    EXPECT_EQ(sender->deliveries(), before);

    // A failed message is handed to messaging's own retry, then followed again.
    run(a.database().updateMessageByUniqueId(toC, MessageStatus::failed));
    run(sender->resume());
    ASSERT_EQ(held(toC)->state(), ArrivalDeliveryState::failed);
    EXPECT_EQ(failure(sender->retry(toC)), QString());
    EXPECT_EQ(held(toC)->state(), ArrivalDeliveryState::queued);
    EXPECT_EQ(held(toC)->issue(), std::nullopt);
    EXPECT_NE(row(a, toC)->status, MessageStatus::failed);

    // A blocked contact cannot be retried, but abandoning still works and outlasts a restart.
    transport.blocked.insert(QStringLiteral("peer-c"));
    EXPECT_EQ(failure(sender->retry(toC)), QStringLiteral("StateError: Arrival recipient unavailable"));
    EXPECT_EQ(failure(sender->abandon(toC)), QString());
    EXPECT_EQ(held(toC)->state(), ArrivalDeliveryState::abandoned);
    reopen();
    EXPECT_EQ(held(toC)->state(), ArrivalDeliveryState::abandoned);
}

TEST_F(ArrivalSenderTest, ClosingWritesALastCheckpointAndRefusesLaterWork)
{
    open();
    ASSERT_EQ(create({contactB()}, 600s), QString());
    // These 200 s must be in the record when the sender ends: 600 minus 200 leaves the 400 s read
    // after the next load.
    pair->time.advance(200s);
    // Closed directly and not through close(), which would also drop the object that the next
    // calls need.
    run(sender->onClose());
    EXPECT_EQ(failure(sender->abandon(token('n'))), QStringLiteral("StateError: Arrival sender closed"));
    EXPECT_EQ(failure(sender->prepareHistoryErasure(std::nullopt, std::nullopt)),
              QStringLiteral("StateError: Arrival sender closed"));
    sender.reset();
    open();
    EXPECT_EQ(sender->current()->watch.remaining(pair->time.now()), 400s);
}

} // namespace
