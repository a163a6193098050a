// The outgoing ring requests on a real SQLite file: queueing rings and stops, acknowledgements,
// lifetimes across restarts, capacity, and rows edited behind the outbox's back.
#include "service/finding/finding_ring_outbox.h"

#include "finding_ring_lab.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using Entry = FindingRingOutbox::Entry;
using test::alice;
using test::bob;
using test::grantOne;
using test::grantTwo;
using test::RingLab;
using test::fingerprintOf;
using test::findingOwner;
using wendl::FindingControl;
using wendl::FindingMethod;
using wendl::Json;
using wendl::test::expectError;
using wendl::test::run;
using namespace std::chrono_literals;

// An entry with fixed times: 1,700,000,000,123 ms is 2023-11-14T22:13:20.123 UTC, and the deadline
// lies exactly one day later. The expected strings below depend on these values.
QueuedFindingRing sampleEntry()
{
    FindingControl::Options options;
    options.grant = grantOne;
    options.sequence = 4;
    const wendl::Timestamp at = wendl::Timestamp::fromMillis(1'700'000'000'123);
    return QueuedFindingRing(findingOwner, alice, fingerprintOf('1'),
                             FindingControl(grantTwo, FindingMethod::ring, 2, options), at,
                             at.plusMicros(86'400'000'000LL), 86'400'000);
}

// Pins the JSON text itself, then the time arithmetic, then the error for each broken field. Rows
// outlive a restart, so a changed key or time format would make entries already on file
// unreadable.
TEST(QueuedFindingRing, StoredFormKeepsItsKeysAndRefusesBrokenFields)
{
    const QueuedFindingRing entry = sampleEntry();
    const QString text = wendl::json::writeString(entry.toJson());
    // Compares the text and not the parsed object, so the order of the keys counts as well.
    EXPECT_TRUE(text.startsWith(QStringLiteral(R"({"version":1,"owner":"%1","peer":"alice","fingerprint":"%2","control":{)")
                                    .arg(findingOwner, fingerprintOf('1'))))
        << text.toStdString();
    EXPECT_TRUE(text.endsWith(QStringLiteral(
        R"("checkpoint":"2023-11-14T22:13:20.123000Z","until":"2023-11-15T22:13:20.123000Z","remainingMs":86400000})")))
        << text.toStdString();
    // Reading back what was written must give the same operation.
    EXPECT_TRUE(QueuedFindingRing::_parse(entry.toJson()).sameOperation(entry));

    // Measuring: nothing before the checkpoint, the time to `until` after it.
    const wendl::Timestamp at = entry.checkpointTime();
    // One microsecond before the checkpoint means the clock went back, and the entry then counts
    // as having no time left.
    EXPECT_EQ(entry.remaining(at.plusMicros(-1)), 0);
    // 1.5 ms after the checkpoint, 86,399,998.5 ms are left, rounded down to whole milliseconds.
    EXPECT_EQ(entry.remaining(at.plusMicros(1'500)), 86'399'998);
    // Past the deadline the result stays at 0 and doesn't turn negative.
    EXPECT_EQ(entry.remaining(at.plusMicros(86'400'000'001LL)), 0);
    // An hour is 3,600,000 ms, so 82,800,000 of the 86,400,000 remain. The checkpoint moves
    // forward by that hour while the deadline stays put.
    const Json later = entry.checkpoint(at.plusMicros(3'600'000'000LL));
    EXPECT_EQ(later["remainingMs"], 82'800'000);
    EXPECT_EQ(later["checkpoint"], "2023-11-14T23:13:20.123000Z");
    EXPECT_EQ(later["until"], "2023-11-15T22:13:20.123000Z");

    struct Case {
        const char *key;
        Json value;
        const char *error;
    };
    // A well-formed control of another method, to show that the method is checked and not just the
    // shape.
    const Json permission = FindingControl(grantOne, FindingMethod::permission, 1, {.state = true}).toJson();
    // Each case breaks one field of a valid entry. The numbers sit right at the limits: 86,400,001
    // is a millisecond over a day, and the two deadlines ending in .122 and .124 fall a
    // millisecond before the checkpoint and a millisecond beyond its day. Times without a Z are
    // refused, even with the equal offset +00:00.
    const std::vector<Case> cases{
        {"version", 2, "Invalid queued finding ring"},
        {"remainingMs", "5", "Invalid queued finding ring"},
        {"fingerprint", fingerprintOf('A').toStdString(), "Invalid finding ring owner"},
        {"peer", "", "Invalid finding ring owner"},
        {"remainingMs", 1.5, "Invalid finding ring checkpoint"},
        {"remainingMs", -1, "Invalid finding ring checkpoint"},
        {"remainingMs", 86'400'001, "Invalid finding ring checkpoint"},
        {"until", "2023-11-14T22:13:20.122Z", "Invalid finding ring deadline"},
        {"until", "2023-11-15T22:13:20.124Z", "Invalid finding ring deadline"},
        {"until", "2023-11-15T22:13:20.123", "Invalid finding ring deadline"},
        {"checkpoint", "2023-11-14T22:13:20.123+00:00", "Invalid finding ring deadline"},
        {"control", permission, "Invalid finding ring control"},
        {"control", Json::object(), "Invalid finding ring control"},
    };
    for (const Case &item : cases) {
        // A fresh copy for each case, so the breaks don't add up.
        Json broken = entry.toJson();
        broken[item.key] = item.value;
        SCOPED_TRACE(item.key);
        expectError<wendl::FormatError>([&] { QueuedFindingRing::_parse(broken); }, QString::fromLatin1(item.error));
    }
    Json whole = entry.toJson();
    // A number written as 5.0 is accepted because it is whole, where 1.5 above was not. The
    // remaining time may also be shorter than the span from checkpoint to deadline.
    whole["remainingMs"] = 5.0;
    EXPECT_EQ(QueuedFindingRing::_parse(whole).remainingMs(), 5);
}

// Follows one contact through repeated rings, acknowledgements and changes of grant and revision,
// then through requests that must leave the file as it was.
TEST_F(RingLab, RingingTwiceGivesTheSameEntryAndTheCounterNumbersLaterRings)
{
    // The empty callbacks do no harm, as the owner is refused while the outbox is being
    // constructed.
    expectError<wendl::ArgumentError>(
        [&] { FindingRingOutbox([] { return true; }, *service, {}, {}, QStringLiteral("A")); },
        QStringLiteral("Invalid finding outbox owner"));
    run(outbox->ready());
    // Moves the clock off its starting value, so the stored queue time below can't match by
    // accident.
    time.advance(5ms);
    const Entry first = ring(alice);
    EXPECT_EQ(first->control().method(), FindingMethod::ring);
    EXPECT_EQ(first->control().sequence(), 0);
    EXPECT_EQ(first->control().grant(), grantOne);
    // updated is the queue time in milliseconds; the counter carries 0.
    const QString key = FindingRingOutbox::_key(alice);
    EXPECT_EQ(rowsOf(outboxSpace()),
              QStringList{key + QLatin1Char('|') + dataOf(outboxSpace(), alice) + QLatin1Char('|') +
                          QString::number(time.now().millis())});
    EXPECT_TRUE(rowsOf(sourceSpace()).value(0).endsWith(QStringLiteral("|0")));
    EXPECT_EQ(dataOf(outboxSpace(), alice), wendl::json::writeString(first->toJson()));

    // A snapshot of both namespaces. With the clock moved on a second, a repeated ring that
    // rewrote its row would show in the update time.
    const QStringList before = rowsOf(outboxSpace()) + rowsOf(sourceSpace());
    time.advance(1s);
    const Entry again = ring(alice);
    EXPECT_TRUE(again->sameOperation(*first));
    EXPECT_EQ(rowsOf(outboxSpace()) + rowsOf(sourceSpace()), before);
    EXPECT_EQ(pendingPeers(), QStringList{alice});

    ASSERT_TRUE(acknowledge(first));
    EXPECT_TRUE(outbox->pending().isEmpty());
    EXPECT_TRUE(rowsOf(outboxSpace()).isEmpty());
    // The acknowledgement deletes the queued entry but keeps the counter row, and from that row
    // the next ring takes sequence 1 after 0.
    EXPECT_EQ(rowsOf(sourceSpace()).size(), 1);
    const Entry second = ring(alice);
    EXPECT_NE(second->control().id(), first->control().id());
    EXPECT_EQ(second->control().sequence(), 1);

    ASSERT_TRUE(acknowledge(second));
    // A new grant starts its count at 0 again, and so does a new revision of the same grant two
    // lines on. Each earlier ring is acknowledged first.
    EXPECT_EQ(ring(alice, grantTwo)->control().sequence(), 0);
    ASSERT_TRUE(acknowledge(outbox->pending().value(0)));
    EXPECT_EQ(ring(alice, grantTwo, 2)->control().sequence(), 0);

    // Malformed requests are refused before anything is read.
    FindingContactPort unverified = port(alice);
    // What a port looks like for a contact without a standing fingerprint.
    unverified.fingerprint.clear();
    expectError<wendl::FormatError>([&] { run(outbox->ring(unverified, grantOne, 1, [] { return true; })); },
                                    QStringLiteral("Invalid finding ring owner"));
    expectError<wendl::FormatError>([&] { ring(alice, QStringLiteral("short")); }, QStringLiteral("Invalid inventory ID"));
    expectError<wendl::FormatError>([&] { ring(alice, grantOne, FindingControl::maxCounter + 1); },
                                    QStringLiteral("Invalid finding counter"));
    // A caller that no longer wants it, or a port no longer allowed, writes nothing.
    const QStringList settled = rowsOf(outboxSpace());
    // Here the caller withdraws while the port is allowed; the second attempt turns that round.
    // Either refusal alone is enough to cancel.
    EXPECT_THROW(run(outbox->ring(port(bob), grantOne, 1, [] { return false; })), FeatureAdmissionCancelled);
    FindingContactPort closed = port(bob);
    closed.allowed = [] { return false; };
    EXPECT_THROW(run(outbox->ring(closed, grantOne, 1, [] { return true; })), FeatureAdmissionCancelled);
    EXPECT_EQ(rowsOf(outboxSpace()), settled);
}

TEST_F(RingLab, StopsReplaceTheirRingAndEndOnceAcknowledged)
{
    run(outbox->ready());
    const Entry ringing = ring(alice);
    // The stop takes over the ring's id and the next sequence, here 1 after 0, so both can be told
    // apart as steps of one operation.
    const Entry stopping = stop(ringing);
    ASSERT_TRUE(stopping);
    EXPECT_EQ(stopping->control().method(), FindingMethod::ringStop);
    EXPECT_EQ(stopping->control().id(), ringing->control().id());
    EXPECT_EQ(stopping->control().sequence(), ringing->control().sequence() + 1);
    // Stopping the same ring again returns the stop already queued and uses up no further number.
    EXPECT_TRUE(stop(ringing)->sameOperation(*stopping));
    // No ring over a live stop.
    EXPECT_THROW(ring(alice), FindingRingOutboxFull);
    EXPECT_TRUE(outbox->available());

    // The queue now holds the stop with sequence 1, so an answer for the ring's sequence 0 matches
    // nothing and removes nothing.
    EXPECT_FALSE(acknowledge(ringing));
    ASSERT_TRUE(acknowledge(stopping));
    // The stop has been delivered, so asking once more gives null instead of a new entry.
    EXPECT_EQ(stop(ringing), nullptr);
    EXPECT_TRUE(rowsOf(outboxSpace()).isEmpty());

    // A stop after its ring was acknowledged goes out on its own.
    const Entry next = ring(alice);
    ASSERT_TRUE(acknowledge(next));
    // The ring's entry is gone, but its counter row is still there to give the stop its number.
    const Entry late = stop(next);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->control().method(), FindingMethod::ringStop);
    EXPECT_EQ(late->control().sequence(), next->control().sequence() + 1);
    EXPECT_EQ(pendingPeers(), QStringList{alice});
    // A stop named for another contact's ring is refused.
    EXPECT_THROW(run(outbox->stop(late, port(bob), [] { return true; })), FeatureAdmissionCancelled);
}

TEST_F(RingLab, AcknowledgementsMatchTheQueuedControlWhateverTheirState)
{
    run(outbox->ready());
    const Entry ringing = ring(alice);
    // The ring has sequence 0 and this answer names 1.
    EXPECT_FALSE(acknowledge(ringing, true, 1));
    // The ring's own control agrees in id, grant and sequence, but it isn't a ringAck.
    EXPECT_FALSE(run(outbox->acknowledge(port(alice), ringing->control())));
    EXPECT_EQ(pendingPeers(), QStringList{alice});
    // An answer with a false state also ends the entry: it says the request arrived, and the
    // outbox has nothing more to send.
    EXPECT_TRUE(acknowledge(ringing, false));
    EXPECT_TRUE(outbox->pending().isEmpty());
    EXPECT_TRUE(rowsOf(outboxSpace()).isEmpty());

    // Retiring drops the entry at once and from the file; a later ring brings the contact back.
    const Entry again = ring(alice);
    // Unlike an acknowledgement, this needs no control. An entry still held by a caller can no
    // longer be sent.
    run(outbox->retirePeer(alice));
    EXPECT_TRUE(outbox->pending().isEmpty());
    EXPECT_FALSE(outbox->canSend(*again, port(alice)));
    EXPECT_TRUE(rowsOf(outboxSpace()).isEmpty());
    const Entry back = ring(alice);
    // Retiring leaves the counter alone, so the numbering goes on where it was.
    EXPECT_EQ(back->control().sequence(), again->control().sequence() + 1);
    EXPECT_TRUE(outbox->canSend(*back, port(alice)));
}

TEST_F(RingLab, LifetimesOutlastRestartsForADayAndNoLonger)
{
    run(outbox->ready());
    ring(alice);
    time.advance(1h);
    ring(bob);
    // Alice was queued at hour 0 and bob at hour 1. It is now hour 23, so both are within their
    // day.
    time.advance(22h);
    restart();
    EXPECT_EQ(pendingPeers(), (QStringList{alice, bob}));
    // Each load measures again: alice has an hour left, bob two.
    EXPECT_EQ(outbox->pending().value(0)->remainingMs(), 3'600'000);
    // Hour 24: alice has exactly nothing left and is dropped, while bob still has an hour.
    time.advance(1h);
    restart();
    EXPECT_EQ(pendingPeers(), QStringList{bob});
    EXPECT_EQ(rowsOf(outboxSpace()).size(), 1);

    // A clock that went back drops the entry from what may be sent, and the next load deletes it.
    time.setWallClock(time.now().plusMicros(-60'000'000));
    EXPECT_TRUE(outbox->pending().isEmpty());
    restart();
    EXPECT_TRUE(rowsOf(outboxSpace()).isEmpty());

    // A changed fingerprint drops out of what may be sent at once and from the file at the next load.
    ring(alice);
    // The queued ring stays bound to the old fingerprint and is held back as soon as the lookup
    // gives another.
    standing.insert(alice, fingerprintOf('9'));
    EXPECT_TRUE(outbox->pending().isEmpty());
    restart();
    EXPECT_TRUE(rowsOf(outboxSpace()).isEmpty());
}

// Stores one entry more than the outbox holds, then checks what waits, what is refused and what
// moves up.
TEST_F(RingLab, ThousandEntriesFillTheOutboxAndTheOldestBeyondComeInAfterAnAcknowledgement)
{
    storeMany(1001);
    run(outbox->ready());
    EXPECT_EQ(outbox->pending().size(), 1000);
    // c1000 has the highest queue time of the 1,001, so it is the one left waiting in the file.
    EXPECT_FALSE(pendingPeers().contains(QStringLiteral("c1000")));
    // Alice has no entry yet and would need a place of her own.
    EXPECT_THROW(ring(alice), FindingRingOutboxFull);
    // An existing contact's entry can still be replaced.
    const Entry first = outbox->pending().value(0);
    // A stop takes the place of its ring, so a full outbox still accepts it.
    const Entry stopping = stop(first);
    ASSERT_TRUE(stopping);

    // The acknowledgement leaves 999 entries, and c1000 comes in from the file to make 1,000 again
    // without a restart.
    ASSERT_TRUE(acknowledge(stopping));
    EXPECT_EQ(outbox->pending().size(), 1000);
    EXPECT_TRUE(pendingPeers().contains(QStringLiteral("c1000")));
}

TEST_F(RingLab, RowsEditedBehindItsBackAreRefusedOrDeleted)
{
    run(outbox->ready());
    const Entry ringing = ring(alice);
    const Json counter = wendl::json::parse(dataOf(sourceSpace(), alice));
    const Json queued = wendl::json::parse(dataOf(outboxSpace(), alice));

    Json skewed = counter;
    // The queued ring has sequence 0, so a counter at 7 can't belong to it.
    skewed["control"]["sequence"] = 7;
    setData(sourceSpace(), alice, skewed);
    expectError<wendl::FormatError>([&] { stop(ringing); }, QStringLiteral("Inconsistent finding source counter"));
    // A row that contradicts the queue makes the outbox unavailable, unlike the plain refusals in
    // the tests above. Awaiting ready() again brings it back.
    EXPECT_FALSE(outbox->available());
    run(outbox->ready());
    setData(sourceSpace(), alice, counter);

    Json foreign = queued;
    foreign["owner"] = fingerprintOf('b').toStdString();
    setData(outboxSpace(), alice, foreign);
    expectError<wendl::FormatError>([&] { ring(alice); }, QStringLiteral("Foreign finding source intent"));
    // The good row is put back before loading again, because a load deletes rows it can't accept.
    setData(outboxSpace(), alice, queued);
    run(outbox->ready());

    // A stop under another grant than its expired ring's has no counter to continue.
    time.advance(25h);
    FindingControl::Options options;
    options.grant = grantTwo;
    // Built by hand, as the outbox itself issued no such entry: the ring's id is right, but the
    // grant differs from the one in the counter row.
    const auto otherGrant = std::make_shared<const QueuedFindingRing>(
        findingOwner, alice, fingerprintOf('1'),
        FindingControl(ringing->control().id(), FindingMethod::ring, 1, options), time.now(),
        time.now().plusMicros(1000), 1);
    expectError<wendl::FormatError>([&] { stop(otherGrant); }, QStringLiteral("Unbound finding source counter"));

}

// Breaks three rows in three ways: a deadline without its Z, text that isn't JSON, and a valid
// entry under the wrong key. Each must be reported with its own error and deleted, without
// stopping the load.
TEST_F(RingLab, UnreadableRowsAreDeletedByTheNextLoadAndReported)
{
    const QString carol = QStringLiteral("carol");
    standing.insert(carol, fingerprintOf('4'));
    run(outbox->ready());
    const Entry first = ring(alice);
    ring(bob);
    ring(carol);
    Json broken = wendl::json::parse(dataOf(outboxSpace(), alice));
    broken["until"] = "2023-11-15T22:13:20";
    setData(outboxSpace(), alice, broken);
    const std::unique_ptr<SqliteConnection> connection = raw();
    connection->run(QStringLiteral("UPDATE feature_records SET data = '{' WHERE namespace = ? AND id = ?"),
                    {outboxSpace(), FindingRingOutbox::_key(bob)});
    // Carol's entry under another contact's key.
    connection->run(QStringLiteral("UPDATE feature_records SET id = ? WHERE namespace = ? AND id = ?"),
                    {FindingRingOutbox::_key(QStringLiteral("dave")), outboxSpace(), FindingRingOutbox::_key(carol)});

    // The restart helper isn't used here, because it would finish loading before the spy could be
    // attached and the signals would be missed.
    outbox = make();
    QSignalSpy discarded(outbox.get(), &FindingRingOutbox::recordDiscarded);
    run(outbox->ready());
    QStringList errors;
    for (const QList<QVariant> &arguments : discarded) {
        errors.append(arguments.value(0).toString());
    }
    // Sorted because the order in which the load meets the rows isn't part of what is tested.
    errors.sort();
    EXPECT_EQ(errors, (QStringList{QStringLiteral("Foreign finding outbox record"),
                                   QStringLiteral("Invalid finding ring deadline"),
                                   QStringLiteral("Invalid queued finding ring")}));
    EXPECT_TRUE(rowsOf(outboxSpace()).isEmpty());
    // Discarding bad rows leaves the outbox usable, unlike a contradiction found during a stop.
    EXPECT_TRUE(outbox->available());
    // The counters stay, so the next ring continues them.
    EXPECT_EQ(ring(alice)->control().sequence(), first->control().sequence() + 1);
}

} // namespace
} // namespace wendloper
