// Later revisions of the own trip with the guards of notification gestures, the pause of a
// history erasure and the sender's erasure plan.
#include "arrival_sender_fixture.h"

#include "service/storage/database_service.h"

namespace {

using namespace arrivaltest;

// Each wrapper turns a sender call into a string: empty when it succeeded, otherwise the error
// type and message, such as "StateError: Trip changed". The tests compare that string and then
// read the trip back through update(). tap() describes a notification gesture, and erase() takes
// an erasure plan through its whole course.
struct ArrivalTripTest : ArrivalSenderTest {
    // Takes the trip id, and by default the revision, from the current trip, so it needs one to
    // exist. The result is a snapshot: a context built at revision 4 still says 4 after the trip
    // has moved on, which the repeated "confirm" below depends on.
    ArrivalGestureContext tap(const QString &gesture, std::optional<wendl::Timestamp> at = std::nullopt,
                              std::optional<std::int64_t> revision = std::nullopt)
    {
        const wendl::ArrivalCheckIn update = sender->current()->watch.update();
        return ArrivalGestureContext{at.value_or(pair->time.now()), update.id(), revision.value_or(update.revision()),
                                     gesture};
    }
    // Without a context no gesture field is set, and the call counts as one made from the page.
    QString extend(wendl::Micros extension, ArrivalGestureContext context = {})
    {
        return failure(sender->extend(extension, tripText, std::move(context)));
    }
    QString finish(wendl::ArrivalState state, ArrivalGestureContext context = {})
    {
        return failure(sender->finish(state, tripText, std::move(context)));
    }
    // Dereferences the current trip, so call it only while there is one; after an erasure that
    // drops the trip, test current() itself.
    wendl::ArrivalCheckIn update() const { return sender->current()->watch.update(); }

    // Applies the plan in one transaction, as a history delete does, and commits it.
    void erase(std::optional<QString> messageId, std::optional<QString> peerId)
    {
        // The plan's prepare step is not run here; the test that sets onHistoryErasure runs it by
        // hand.
        ArrivalErasurePlan plan = run(sender->prepareHistoryErasure(std::move(messageId), std::move(peerId)));
        run(store->transact([&](DatabaseTransaction &transaction, std::int64_t updated) {
            plan.apply(transaction, updated);
        }));
        // Must come after the transaction: commit() brings the sender's state in memory in line
        // with the records. If the transaction throws, this line is not reached and the sender
        // still holds what the database holds.
        plan.commit();
    }
};

TEST_F(ArrivalTripTest, ExtensionsCountFromTheTapAndStayWithinTheDay)
{
    open();
    ASSERT_EQ(create({contactC()}, 40min), QString());
    const wendl::Timestamp tapped = pair->time.now();
    // Built before the clock moves, so the gesture reaches the sender 30 minutes after it was
    // made.
    const ArrivalGestureContext context = tap(token('t'), tapped);
    pair->advance(30min, 1min);
    // 40 minutes left at the tap, plus 15, minus the 30 since.
    ASSERT_EQ(extend(15min, context), QString());
    EXPECT_EQ(update().remainingSeconds(), 1500);
    EXPECT_EQ(update().revision(), 1);
    EXPECT_EQ(sender->current()->notificationToken, token('t'));
    // The stored action names the kind of gesture and its length in seconds, 15 minutes being 900,
    // so that a repeat of the token can be compared with what it did the first time.
    EXPECT_EQ(sender->current()->notificationAction, QStringLiteral("extend:900"));
    // The activity was recorded at the tap.
    EXPECT_EQ(transport.localActivity.back().second, tapped);
    EXPECT_EQ(to(contactC())->created(), tapped);
    EXPECT_EQ(sender->deliveries().size(), 1) << "revision 0 is superseded";

    // Overdue by an hour: from the page the time left is zero, so 15 minutes remain.
    pair->advance(85min, 5min);
    // 25 minutes were left and 85 have passed. Without a tap the extension counts from now, and
    // the negative hour is taken as zero instead of being subtracted from the 15 minutes.
    ASSERT_EQ(extend(15min), QString());
    EXPECT_EQ(update().remainingSeconds(), 900);
    // A change made without a gesture clears the token instead of leaving the one of the earlier
    // tap.
    EXPECT_EQ(sender->current()->notificationToken, std::nullopt);

    // From a tap made while overdue, an extension that does not reach now is refused.
    pair->advance(30min, 5min);
    // The last revision gave 15 minutes and 30 have passed since. At the tap, 20 minutes ago, 5
    // were left; 5 plus 15 minus 20 is exactly zero, and zero already counts as expired.
    EXPECT_EQ(extend(15min, tap(token('u'), pair->time.now().plusMicros(-std::chrono::microseconds(20min).count()))),
              QStringLiteral("StateError: Arrival extension expired"));
    // Being overdue did not stop the 15 minutes from the page above, so what differs here is the
    // length. The refusal has the same text as the one for a missing trip.
    EXPECT_EQ(extend(20min), QStringLiteral("StateError: No active arrival to extend"));
}

TEST_F(ArrivalTripTest, AnExtensionBeyondTheDayLeavesTheTripUnchanged)
{
    open();
    // 23:50 plus 15 minutes is 24:05, five minutes over the limit of a day.
    ASSERT_EQ(create({contactC()}, 23h + 50min), QString());
    // A copy, not a reference: it is compared with the trip after the refused call, which would
    // prove nothing if both were the same object.
    const OutgoingArrival before = *sender->current();
    const QList<ArrivalDelivery> deliveries = sender->deliveries();
    EXPECT_EQ(extend(15min), QStringLiteral("ArgumentError: Invalid arrival check-in"));
    EXPECT_EQ(sender->current(), before);
    EXPECT_EQ(sender->deliveries(), deliveries);
}

TEST_F(ArrivalTripTest, NotificationGesturesAreAppliedOnceAndOnlyToTheTripTheyShowed)
{
    open();
    EXPECT_EQ(finish(wendl::ArrivalState::confirmed), QStringLiteral("StateError: No active arrival to finish"));
    ASSERT_EQ(create({contactC()}, 1h), QString());
    // Four extensions bring the trip to revision 4, so that a stale revision (3) and the current
    // one can both be tried below.
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(extend(15min), QString());
    }
    ASSERT_EQ(update().revision(), 4);
    const QString tripId = update().id();
    const wendl::Timestamp now = pair->time.now();
    const std::int64_t day = std::chrono::microseconds(24h).count();

    // The notification showed revision 3 while the trip is at 4, so the tap no longer refers to
    // what the user would be changing.
    EXPECT_EQ(extend(15min, tap(token('s'), now, 3)), QStringLiteral("StateError: Trip changed"));
    // The revision matches but the trip id does not; both have to.
    EXPECT_EQ(extend(15min, ArrivalGestureContext{now, QStringLiteral("other"), 4, token('s')}),
              QStringLiteral("StateError: Trip changed"));
    // The age limit excludes its end: a tap exactly 24 hours old is refused.
    EXPECT_EQ(extend(15min, tap(token('s'), now.plusMicros(-day))),
              QStringLiteral("ArgumentError: Invalid notification context"));
    // A tap may not lie in the future, not even by a microsecond. A tap at the present moment is
    // accepted, as "confirm" below shows.
    EXPECT_EQ(extend(15min, tap(token('s'), now.plusMicros(1))),
              QStringLiteral("ArgumentError: Invalid notification context"));
    EXPECT_EQ(extend(15min, tap(QStringLiteral("short"))), QStringLiteral("ArgumentError: Invalid notification context"));
    // The four fields go together: a missing token spoils the context even though time, trip and
    // revision are right.
    EXPECT_EQ(extend(15min, ArrivalGestureContext{now, tripId, 4, std::nullopt}),
              QStringLiteral("ArgumentError: Incomplete notification context"));
    // A single field is enough to make it a gesture with parts missing; it is not treated as a
    // call from the page.
    EXPECT_EQ(extend(15min, ArrivalGestureContext{std::nullopt, std::nullopt, 4, std::nullopt}),
              QStringLiteral("ArgumentError: Incomplete notification context"));
    // The context itself is valid here. A notification can confirm the arrival but not cancel the
    // trip, which is accepted only without a gesture.
    EXPECT_EQ(finish(wendl::ArrivalState::cancelled, tap(token('s'))),
              QStringLiteral("ArgumentError: Invalid notification finish"));
    // "active" is no final state, and it is refused with the same message as a finish without a
    // trip.
    EXPECT_EQ(finish(wendl::ArrivalState::active), QStringLiteral("StateError: No active arrival to finish"));
    // None of the refusals above has used up a revision.
    EXPECT_EQ(update().revision(), 4);

    // "confirm" tapped twice: staged once.
    const ArrivalGestureContext confirm = tap(token('c'));
    ASSERT_EQ(finish(wendl::ArrivalState::confirmed, confirm), QString());
    EXPECT_EQ(update().revision(), 5);
    EXPECT_EQ(update().state(), wendl::ArrivalState::confirmed);
    EXPECT_EQ(update().remainingSeconds(), 0);
    EXPECT_EQ(sender->current()->notificationAction, QStringLiteral("confirm"));
    const QList<ArrivalDelivery> staged = sender->deliveries();
    // The context still says revision 4 while the trip is at 5 and no longer active, so both of
    // those guards would refuse it. It succeeds because a known token with the same action is
    // recognised before they are asked. For the same reason the extension below, with this token
    // but another action, reports changed content and not a missing trip.
    ASSERT_EQ(finish(wendl::ArrivalState::confirmed, confirm), QString());
    EXPECT_EQ(sender->deliveries(), staged);
    EXPECT_EQ(update().revision(), 5);
    // The same token for an extension is another gesture.
    EXPECT_EQ(extend(15min, confirm), QStringLiteral("StateError: Notification content changed"));
    EXPECT_EQ(extend(15min), QStringLiteral("StateError: No active arrival to extend"));
    EXPECT_EQ(finish(wendl::ArrivalState::cancelled), QStringLiteral("StateError: No active arrival to finish"));

    // The stored trip keeps the gesture across a restart.
    reopen();
    EXPECT_EQ(sender->current()->notificationToken, token('c'));
    // The repeat is recognised from the stored record, so a tap delivered again after a restart
    // does not stage a second confirmation.
    ASSERT_EQ(finish(wendl::ArrivalState::confirmed, confirm), QString());
    EXPECT_EQ(update().revision(), 5);
}

TEST_F(ArrivalTripTest, EachRevisionReachesTheContactAsTheNextRevision)
{
    open();
    // This contact is the real peer of the pair, so the messages can be read back from its own
    // database.
    ASSERT_EQ(create({contactB()}, 1h), QString());
    ASSERT_EQ(extend(30min), QString());
    ASSERT_EQ(finish(wendl::ArrivalState::cancelled), QString());
    ASSERT_TRUE(pair->waitFor([&] {
        pair->waitForDeliveries();
        return to(contactB())->state() == ArrivalDeliveryState::delivered;
    }));
    std::vector<std::int64_t> revisions;
    for (const Message &message : run(b.database().getMessagesForChat(a.id, b.id, 100))) {
        if (message.arrival) {
            revisions.push_back(message.arrival->revision());
            // The revisions arrive as separate messages that share one trip id.
            EXPECT_EQ(message.arrival->id(), update().id());
        }
    }
    // The order in which the query returns the messages is not under test. Sorted, the list shows
    // that no revision is lost and none arrives twice.
    std::sort(revisions.begin(), revisions.end());
    EXPECT_EQ(revisions, (std::vector<std::int64_t>{0, 1, 2}));
}

// ---- pausing and erasing -------------------------------------------------------------------

TEST_F(ArrivalTripTest, DuringAPauseOnlyTheErasureAndAbandonRunAndAPassFollowsItsEnd)
{
    // Both records exist before the sender opens: one is due at once, the other has already
    // failed. With communication off, the first pass holds the due one back as unavailable.
    putDelivery(delivery(token('p'), contactC(), pair->time.now()));
    putDelivery(delivery(token('q'), contactC(), pair->time.now(), ArrivalDeliveryState::failed, std::nullopt, 1));
    communication = false;
    open();
    ASSERT_EQ(held(token('p'))->issue(), ArrivalDeliveryIssue::unavailable);
    // Communication is back before the pause begins, so from here on only the pause can keep the
    // delivery pending.
    communication = true;
    QStringList seen;
    run(sender->pauseWhile([&]() -> QCoro::Task<> {
        EXPECT_EQ(sender->pauseDepth(), 1);
        // Results are collected in a list and compared after the pause, where the order of the
        // entries shows which call gave which answer.
        seen.append(failure(sender->create(600s, QString(), {contactB()}, tripText)));
        seen.append(failure(sender->retry(token('q'))));
        seen.append(failure(sender->extend(15min, tripText)));
        // Asking for a pass during the pause returns without sending: the delivery is still
        // pending afterwards.
        co_await sender->resume();
        seen.append(name(held(token('p'))->state()));
        co_await sender->abandon(token('q'));
        // Preparing an erasure has to work inside the pause, since that is where a history delete
        // calls it. An unknown peer yields a plan with nothing to delete.
        const ArrivalErasurePlan plan = co_await sender->prepareHistoryErasure(std::nullopt, QStringLiteral("nobody"));
        seen.append(QString::number(plan.deletions.size()));
    }));
    const QString cleared = QStringLiteral("StateError: Arrival history is being cleared");
    EXPECT_EQ(seen, (QStringList{cleared, cleared, cleared, QStringLiteral("pending"), QStringLiteral("0")}));
    EXPECT_EQ(held(token('q'))->state(), ArrivalDeliveryState::abandoned);
    EXPECT_EQ(sender->pauseDepth(), 0);
    // The test asks for no pass here; the end of the pause starts one, or the delivery would stay
    // pending.
    EXPECT_TRUE(pair->waitFor([&] { return held(token('p'))->state() == ArrivalDeliveryState::queued; }));
    // The action's result and error pass through.
    EXPECT_EQ(run(sender->pauseWhile<int>([]() -> QCoro::Task<int> { co_return 7; })), 7);
    EXPECT_EQ(failure(sender->pauseWhile([]() -> QCoro::Task<> {
                  wendl::raise<wendl::StateError>("Erase failed");
                  // Never reached, but it makes the lambda a coroutine, so the error travels
                  // through the task instead of being thrown by the call itself.
                  co_return;
              })),
              QStringLiteral("StateError: Erase failed"));
    // A failed erasure must end the pause as well, otherwise new trips would stay refused.
    EXPECT_EQ(sender->pauseDepth(), 0);
}

TEST_F(ArrivalTripTest, ErasingAContactKeepsTheTripForItsOtherTargets)
{
    transport.addGroup(QStringLiteral("g1"), QStringLiteral("Hikers"), 2, {QStringLiteral("m1")});
    const PrivateTarget group{QStringLiteral("g1"), QStringLiteral("Hikers"), 2};
    open();
    ASSERT_EQ(create({contactC(), group}), QString());
    const QString toC = to(contactC())->token();
    bool cancelled = false;
    // Stands in for the work to be done before the records go; the flag shows when it ran.
    sender->onHistoryErasure = [&]() -> QCoro::Task<> {
        cancelled = true;
        co_return;
    };
    ArrivalErasurePlan plan = run(sender->prepareHistoryErasure(std::nullopt, QStringLiteral("peer-c")));
    // The step may be absent, so it is tested before it is called.
    ASSERT_TRUE(plan.prepare);
    run(plan.prepare());
    EXPECT_TRUE(cancelled);
    // Only the delivery to the erased contact is listed; the group's is left alone.
    EXPECT_EQ(plan.deletions, QStringList{toC});
    EXPECT_EQ(sender->current()->targets.size(), 2) << "nothing changes before the commit";
    run(store->transact([&](DatabaseTransaction &transaction, std::int64_t updated) { plan.apply(transaction, updated); }));
    plan.commit();
    EXPECT_EQ(sender->current()->targets, QList<PrivateTarget>{group});
    EXPECT_FALSE(held(toC));
    EXPECT_FALSE(ids().contains(toC));
    reopen();
    // Reading the trip again from the store shows that the transaction rewrote its record and that
    // commit() did not just change memory.
    EXPECT_EQ(sender->current()->targets, QList<PrivateTarget>{group});

    // Erasing the message of the group's current revision drops the group, and with it the trip.
    const ArrivalDelivery toGroup = *to(group);
    // A group message is named by "group:", the group id and the message id, while a message to a
    // contact goes by its bare id.
    erase(QStringLiteral("group:g1:") + *toGroup.messageId(), std::nullopt);
    EXPECT_FALSE(sender->current());
    EXPECT_FALSE(ids().contains(QStringLiteral("plan")));
    EXPECT_TRUE(sender->deliveries().isEmpty());
}

TEST_F(ArrivalTripTest, ErasingTheMessageOfTheCurrentRevisionDropsThatContact)
{
    const PrivateTarget d = contact(QStringLiteral("peer-d"));
    transport.addContact(d.id, d.name);
    open();
    ASSERT_EQ(create({contactC(), d}), QString());
    // Only the message id is given, so the plan has to find the contact through the delivery that
    // carries it.
    erase(to(d)->messageId(), std::nullopt);
    EXPECT_EQ(sender->current()->targets, QList<PrivateTarget>{contactC()});
    // Its only target's history gone, the trip and its record go too.
    erase(std::nullopt, QStringLiteral("peer-c"));
    EXPECT_FALSE(sender->current());
    EXPECT_FALSE(ids().contains(QStringLiteral("plan")));
}

TEST_F(ArrivalTripTest, UnreadableRecordsGoOnlyWithAllHistory)
{
    // The record names another owner, so it is counted as unreadable. Nobody can tell which
    // contact or message it belongs to.
    put(token('u'), Json{{"owner", "someone-else"}, {"delivery", Json::object()}});
    open();
    ASSERT_EQ(sender->unreadable(), 1);
    ASSERT_EQ(create({contactC()}), QString());
    // A partial erasure could leave behind something about this contact in the unreadable record,
    // so it is refused as a whole rather than reported as done.
    EXPECT_EQ(failure(sender->prepareHistoryErasure(std::nullopt, QStringLiteral("peer-c"))),
              QStringLiteral("StateError: Some arrival records require recovery"));
    EXPECT_EQ(failure(sender->prepareHistoryErasure(token('m'), std::nullopt)),
              QStringLiteral("StateError: Some arrival records require recovery"));
    // With neither a message nor a peer given, everything goes, and there is no need to know what
    // a record contains.
    erase(std::nullopt, std::nullopt);
    EXPECT_EQ(sender->unreadable(), 0);
    EXPECT_FALSE(sender->current());
    EXPECT_TRUE(sender->deliveries().isEmpty());
    EXPECT_TRUE(ids().isEmpty());
    // An unreadable plan that blocked new trips is gone too.
    close();
    put(QStringLiteral("plan"), Json{{"owner", str(a.id)}});
    open();
    // The trip record has an owner but no trip in it, and a new trip must not silently replace it.
    ASSERT_FALSE(create({contactC()}).isEmpty());
    erase(std::nullopt, std::nullopt);
    EXPECT_EQ(create({contactC()}), QString());
}

} // namespace
