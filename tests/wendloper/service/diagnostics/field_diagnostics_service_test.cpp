// The field test recorder on a manual clock: rows, caps, deliveries, samples and the CSV text.

#include "service/diagnostics/field_diagnostics_service.h"

#include "support/async_test_support.h"

#include "core/time_source.h"

#include <QStringList>

#include <gtest/gtest.h>

using namespace wendloper;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

class Recorder : public ::testing::Test {
protected:
    // The export has no line break after its last row, so the split gives the header and one entry
    // per row, with no empty entry at the end.
    QStringList lines() const { return recorder.exportCsv().split(QStringLiteral("\r\n")); }
    // The fields of the CSV line at `index` (0 is the header).
    QStringList fields(int index) const { return lines().value(index).split(QLatin1Char(',')); }
    // The clock moves between the two calls, so the measured latency is exactly `after`.
    void deliver(const QString &id, milliseconds after)
    {
        recorder.beginDelivery(id);
        clock.advance(after);
        recorder.completeDelivery(id);
    }

    wendl::ManualTimeSource clock;
    FieldDiagnosticsService recorder{clock};
};

TEST_F(Recorder, StartThenStopExportsTheHeaderAStartAndAStopRow)
{
    clock.advance(seconds(3)); // the test's clock starts at start, not at construction
    recorder.start();
    recorder.stop();
    const QString csv = recorder.exportCsv();
    EXPECT_FALSE(csv.endsWith(QStringLiteral("\r\n")));
    EXPECT_FALSE(csv.contains(QChar(0xFEFF)));
    const QStringList rows = lines();
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows[0], QString::fromLatin1(FieldDiagnosticsService::kHeader));
    EXPECT_EQ(fields(0).size(), FieldDiagnosticsService::kColumns);
    EXPECT_EQ(rows[1], QStringLiteral("0,start,,,0,0,0,0,,,,,,,,,4,0,0"));
    EXPECT_EQ(rows[2], QStringLiteral("0,stop,,,0,0,0,0,,,,,,,,,4,0,0"));
    EXPECT_FALSE(recorder.running());
    // The last test stays exportable while idle.
    EXPECT_EQ(recorder.rowCount(), 2);
}

// The start row and 2000 samples make 2001 rows, one over the cap, so exactly one row has to go.
TEST_F(Recorder, TheRowAfterTheCapEvictsTheOldest)
{
    recorder.start();
    for (int i = 0; i < FieldDiagnosticsService::kMaxRows; ++i) {
        TransportDiagnosticsSample sample;
        sample.queued = i;
        recorder.sample(sample);
    }
    EXPECT_EQ(recorder.rowCount(), FieldDiagnosticsService::kMaxRows);
    EXPECT_EQ(fields(1).value(1), QStringLiteral("sample")); // "start" went first
    EXPECT_EQ(fields(1).value(12), QStringLiteral("0"));
    // The header takes index 0, so the newest row stands at an index equal to the cap. Its queued
    // value is the last `i`, 2000 - 1 = 1999.
    EXPECT_EQ(fields(FieldDiagnosticsService::kMaxRows).value(12), QStringLiteral("1999"));
}

TEST_F(Recorder, SampleRowsCarryTheReadingAndEmptyColumnsForWhatIsNotReported)
{
    recorder.start();
    clock.advance(milliseconds(1500));
    TransportDiagnosticsSample full{2, 1, 3, 4, 5, 42, true, 3, 10, 2};
    recorder.sample(full);
    // Column 17 counts handshake starts from the first reading of the test: the 10 above is
    // written as 10 - 10 = 0 and the 12 here as 12 - 10 = 2.
    recorder.sample(TransportDiagnosticsSample{1, 0, 1, 0, 0, std::nullopt, std::nullopt, std::nullopt, 12, 1});
    TransportDiagnosticsSample discharging;
    discharging.charging = false;
    discharging.meshHandshakeStarts = 3; // the transport restarted: below the baseline
    recorder.sample(discharging);
    EXPECT_EQ(lines().value(2), QStringLiteral("1500,sample,,,0,0,0,0,2,1,3,4,5,42,1,3,4,0,2"));
    EXPECT_EQ(lines().value(3), QStringLiteral("1500,sample,,,0,0,0,0,1,0,1,0,0,,,,4,2,1"));
    // A charging state known to be false is written as 0; only an unset one leaves the column
    // empty, as in the row before.
    EXPECT_EQ(fields(4).value(14), QStringLiteral("0"));
    // 3 - 10 would be negative, so the column stays at 0.
    EXPECT_EQ(fields(4).value(17), QStringLiteral("0"));
}

TEST_F(Recorder, BluetoothPacketsMoveTheCountersOfLaterRows)
{
    recorder.blePacket(true, 100); // idle: not counted
    recorder.start();
    recorder.blePacket(true, 20);
    recorder.blePacket(true, 30);
    recorder.blePacket(false, 7);
    recorder.blePacket(false, 0);
    recorder.blePacket(true, -5);
    recorder.stop();
    // Columns 4 to 7 are bytes sent, bytes received, packets sent and packets received: 20 + 30 =
    // 50 in two packets, and 7 in one. The lengths 0 and -5 change neither the bytes nor the
    // packet counts.
    EXPECT_EQ(fields(2).mid(4, 4), (QStringList{"50", "7", "2", "1"}));
    EXPECT_EQ(recorder.bytesSent(), 50);
    EXPECT_EQ(recorder.bytesReceived(), 7);
}

TEST_F(Recorder, DeliveriesAreMeasuredOnceAndOnlyWhenBegunDuringTheTest)
{
    recorder.beginDelivery(QStringLiteral("idle")); // before the test: never measured
    recorder.start();
    recorder.completeDelivery(QStringLiteral("idle"));
    deliver(QStringLiteral("m1"), milliseconds(250));
    recorder.completeDelivery(QStringLiteral("m1")); // the read receipt after the delivered one
    recorder.beginDelivery(QStringLiteral("m1"));    // measured already: not restarted
    recorder.completeDelivery(QStringLiteral("m1"));
    recorder.beginDelivery(QStringLiteral("m2"));
    recorder.stop(); // forgets m2
    recorder.start();
    recorder.completeDelivery(QStringLiteral("m2"));

    // The second test begins with its start row: nothing of m2 was recorded.
    EXPECT_EQ(recorder.rowCount(), 1);
    EXPECT_EQ(recorder.deliveredCount(), 0);
    recorder.stop();
    recorder.start();
    deliver(QStringLiteral("m3"), milliseconds(40));
    // The header and the start row come first, so the delivery is at index 2; its last field is
    // the 40 ms that `deliver` let pass.
    EXPECT_EQ(fields(2).mid(1, 3), (QStringList{"delivered", "1", "40"}));
    EXPECT_EQ(recorder.deliveredCount(), 1);
}

// The expected value is the element at index size / 2 of the sorted latencies, with no averaging:
// 100, 101 gives 101, and 100, 101, 102, 300 gives 102. Without a latency there is no median.
TEST_F(Recorder, MedianOfTheLatencies)
{
    struct Case {
        std::vector<int> latencies;
        std::optional<std::int64_t> median;
    };
    const std::vector<Case> cases{
        {{}, std::nullopt}, {{100, 101}, 101}, {{100, 101, 300}, 101}, {{300, 100, 101, 102}, 102}, {{7}, 7}};
    for (const Case &c : cases) {
        // Each start forgets the latencies and ids of the case before, which is why the ids can
        // begin at m0 again.
        recorder.start();
        int index = 0;
        for (int latency : c.latencies) {
            deliver(QStringLiteral("m%1").arg(index++), milliseconds(latency));
        }
        EXPECT_EQ(recorder.medianMilliseconds(), c.median) << c.latencies.size() << " latencies";
        recorder.stop();
    }
}

TEST_F(Recorder, TheSamplerRunsAtStartAndEveryFifteenSecondsUntilStop)
{
    int calls = 0;
    bool failNext = false;
    // This lambda is a plain function that returns a task, so the error leaves the call itself,
    // before any task exists. The recorder has to cope with that as well as with a task that
    // fails.
    recorder.setSampler([&]() -> QCoro::Task<> {
        ++calls;
        if (failNext) {
            failNext = false;
            wendl::raise<wendl::StateError>("Sampler failed");
        }
        recorder.sample(TransportDiagnosticsSample{});
        return []() -> QCoro::Task<> { co_return; }();
    });
    recorder.start();
    // A step of zero lets the sample that is due at the start run before it is counted.
    clock.advance(milliseconds(0));
    EXPECT_EQ(calls, 1);
    failNext = true;
    clock.advance(seconds(15)); // a failing sampler adds no row and is tried again
    clock.advance(seconds(15));
    EXPECT_EQ(calls, 3);
    recorder.stop();
    clock.advance(seconds(60));
    EXPECT_EQ(calls, 3);
    QStringList events;
    for (int i = 1; i < lines().size(); ++i) {
        events << fields(i).value(1);
    }
    // Three calls leave two sample rows, since the one at 15 s failed. The stop row is last: the
    // 60 s after it added nothing.
    EXPECT_EQ(events, (QStringList{"start", "sample", "sample", "stop"}));
    wendl::test::run(recorder.sampleNow()); // idle: no call
    EXPECT_EQ(calls, 3);
}

TEST_F(Recorder, ASampleThatEndsAfterStopIsDroppedAndOverlappingTicksAreSkipped)
{
    wendl::Completer<void> gate;
    int calls = 0;
    recorder.setSampler([&]() -> QCoro::Task<> {
        ++calls;
        // The coroutine takes what it needs as parameters, which are kept in its frame. Captures
        // would belong to a temporary closure that is gone by the time the gate opens.
        return [](wendl::Future<void> open, FieldDiagnosticsService *target) -> QCoro::Task<> {
            co_await open;
            target->sample(TransportDiagnosticsSample{});
        }(gate.future(), &recorder);
    });
    recorder.start();
    // The ticks at 15, 30 and 45 s all fall into this step, and none may start a second sample.
    clock.advance(seconds(45)); // every tick finds the first sample still under way
    EXPECT_EQ(calls, 1);
    recorder.stop();
    // Only now does the sample go on and call `sample`, on a recorder that has stopped and so adds
    // no row.
    gate.complete();
    clock.advance(milliseconds(0));
    EXPECT_EQ(recorder.rowCount(), 2); // start and stop
}

TEST_F(Recorder, ResetDuringATestEmptiesTheRowsAndTheTestGoesOn)
{
    recorder.start();
    recorder.blePacket(true, 9);
    recorder.sample(TransportDiagnosticsSample{});
    recorder.clear();
    EXPECT_EQ(recorder.rowCount(), 0);
    EXPECT_TRUE(recorder.running());
    clock.advance(milliseconds(800));
    recorder.sample(TransportDiagnosticsSample{});
    ASSERT_EQ(lines().size(), 2);
    // The clearing also set the sent bytes back from 9 to 0, and no new start row was written: the
    // sample is the first row after the header.
    EXPECT_EQ(fields(1).mid(0, 5), (QStringList{"800", "sample", "", "", "0"}));
}

TEST_F(Recorder, CloseStopsTheTestAndIgnoresEverythingAfter)
{
    bool called = false;
    recorder.setSampler([&]() -> QCoro::Task<> {
        called = true;
        return []() -> QCoro::Task<> { co_return; }();
    });
    recorder.start();
    const int revision = recorder.revision();
    wendl::test::run(recorder.onClose());
    EXPECT_FALSE(recorder.running());
    // Closing has to move the revision even though it leaves no rows; by how much is left open.
    EXPECT_GT(recorder.revision(), revision);
    EXPECT_EQ(recorder.rowCount(), 0);
    // The first start may have called the sampler, so the flag is cleared to catch only calls made
    // after the close.
    called = false;
    recorder.start();
    recorder.sample(TransportDiagnosticsSample{});
    recorder.clear();
    // Two sampling intervals pass, enough for a start that was wrongly accepted to show itself.
    clock.advance(seconds(30));
    EXPECT_FALSE(recorder.running());
    EXPECT_EQ(recorder.rowCount(), 0);
    EXPECT_FALSE(called);
}

} // namespace
