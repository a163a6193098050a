/*
 * Drives the talkie floor and its start and end signals on a clock that the tests set by hand.
 * Signals are first checked alone, as JSON written and parsed back. After that receive() is fed
 * starts and ends of numbered tokens, and its answer says whether the intent was accepted. A floor
 * keeps speakers, held-off peers and remembered tokens side by side, so one refusal can have
 * several causes; the tests take a fresh token where a remembered one would blur the cause they
 * check.
 */
#include "codec/inventory_ids.h"
#include "core/errors.h"
#include "talkie/talkie_floor.h"
#include "support/expect_error.h"
#include "support/printers.h"

#include <gtest/gtest.h>

using namespace wendl;
using namespace std::chrono_literals;

namespace {

// Pads the number to 21 digits, so 7 gives "tok", twenty zeros and a 7. That makes 24 characters,
// a length the signal's constructor accepts, whereas it refuses "short".
QString token(int n)
{
    return QStringLiteral("tok%1").arg(n, 21, 10, QLatin1Char('0'));
}

TalkieFloorSignal start(int n)
{
    return TalkieFloorSignal(token(n), true);
}

TalkieFloorSignal end(int n)
{
    return TalkieFloorSignal(token(n), false);
}

class TalkieFloorTest : public ::testing::Test {
protected:
    Micros now{1'000'000'000};
    // The lambda reads now at each call, so assigning to now is all it takes to move time. now has
    // to stay declared above the floor, to be initialised before the floor could ask for it.
    TalkieFloor floor{16, [this] { return now; }};
};

} // namespace

TEST(TalkieFloorSignalTest, WritesFourKeysAndReadsThemBack)
{
    const TalkieFloorSignal signal = start(7);
    const Json map = signal.toJson();
    // The comparison is on bytes, so the order of the four keys counts as well as their values.
    EXPECT_EQ(json::write(map),
              QByteArray(R"({"kind":"talkieFloor","version":1,"packedIds":")")
                  + InventoryIds::pack({token(7)}).toUtf8() + R"(","state":true})");
    Json extended = map;
    extended["extra"] = "ignored";
    EXPECT_EQ(TalkieFloorSignal::parse(extended), signal);
    EXPECT_EQ(TalkieFloorSignal::parse(end(7).toJson()), end(7));
}

TEST(TalkieFloorSignalTest, OtherKindsAndVersionsAreIgnoredAndMalformedIntentsRefused)
{
    Json otherVersion = start(1).toJson();
    otherVersion["version"] = 2;
    Json otherKind = start(1).toJson();
    otherKind["kind"] = "talkieFloors";
    // A foreign kind, version or JSON type gives an empty result. Contents that are wrong under
    // the right kind and version throw instead, as the cases below show.
    for (const Json &ignored : {Json("talkieFloor"), Json::array(), otherVersion, otherKind}) {
        EXPECT_FALSE(TalkieFloorSignal::parse(ignored)) << ignored.dump();
    }

    Json twoIds = start(1).toJson();
    // Two ids unpack without trouble, so it is their number that is refused, under another message
    // than a list that cannot be unpacked.
    twoIds["packedIds"] = json::fromString(InventoryIds::pack({token(1), token(2)}));
    Json noIds = start(1).toJson();
    noIds["packedIds"] = "";
    Json textState = start(1).toJson();
    textState["state"] = "true";
    for (const Json &refused : {twoIds, noIds, textState}) {
        SCOPED_TRACE(refused.dump());
        test::expectError([&] { TalkieFloorSignal::parse(refused); }, QStringLiteral("Invalid speaking intent"));
    }
    Json missing = start(1).toJson();
    missing.erase("packedIds");
    test::expectError([&] { TalkieFloorSignal::parse(missing); }, QStringLiteral("Invalid packed inventory"));
    Json partial = start(1).toJson();
    partial["packedIds"] = "AAAA";
    test::expectError([&] { TalkieFloorSignal::parse(partial); }, QStringLiteral("Invalid packed inventory length"));
    test::expectError([] { TalkieFloorSignal(QStringLiteral("short"), true); }, QStringLiteral("Invalid inventory ID"));
}

TEST(TalkieFloorBoundsTest, SpeakerBoundMustLieWithinTheReplayTable)
{
    // 0 and 513 are the nearest values outside the range of 1 to 512.
    for (int bound : {0, 513}) {
        test::expectError<ArgumentError>([bound] { TalkieFloor(bound, [] { return Micros(0); }); },
                                         QStringLiteral("Invalid speaking observation bounds"));
    }
    EXPECT_EQ(TalkieFloor(512, [] { return Micros(0); }).maxSpeakers(), 512);
}

TEST_F(TalkieFloorTest, EndBeforeItsStartRefusesTheLateStart)
{
    // The end is accepted though nobody speaks, because its token is new. Remembering that token
    // is what turns the late start(1) away.
    EXPECT_TRUE(floor.receive("ana", end(1)));
    EXPECT_FALSE(floor.receive("ana", start(1)));
    EXPECT_FALSE(floor.busy());
    // The end did not hold the peer off: a new recording takes the floor.
    EXPECT_TRUE(floor.receive("ana", start(2)));
}

TEST_F(TalkieFloorTest, SecondCopyOrSecondTokenNeverMovesTheSpeaker)
{
    EXPECT_TRUE(floor.receive("ana", start(1)));
    EXPECT_FALSE(floor.receive("ana", start(1)));
    now += 2s;
    EXPECT_FALSE(floor.receive("ana", start(2)));
    // The expiry still counts from the first start, two seconds back: neither the copy nor the
    // second token prolonged it.
    EXPECT_EQ(floor.nextExpiry(), now - 2s + TalkieFloor::observationLifetime);

    EXPECT_TRUE(floor.receive("ana", end(1)));
    // The hold-off is over at this point, so only the memory of token 2, kept although it was
    // refused, can turn it away.
    now += TalkieFloor::holdOff;
    EXPECT_FALSE(floor.receive("ana", start(2))) << "the second token is still remembered";
    EXPECT_TRUE(floor.receive("ana", start(3)));
}

TEST_F(TalkieFloorTest, EndOfAnotherTokenLeavesTheSpeakerInPlace)
{
    ASSERT_TRUE(floor.receive("ana", start(1)));
    // Token 9 is new and so accepted, although it ends nobody; its copy is then refused.
    EXPECT_TRUE(floor.receive("ana", end(9)));
    EXPECT_EQ(floor.speakers(), QStringList{"ana"});
    EXPECT_FALSE(floor.receive("ana", end(9)));
}

TEST_F(TalkieFloorTest, NeverEndedSpeakerLapsesAndIsHeldOffFromTheLapse)
{
    const Micros first = now;
    ASSERT_TRUE(floor.receive("ana", start(1)));
    now = first + TalkieFloor::observationLifetime - 1us;
    EXPECT_TRUE(floor.busy());
    // Noticed only later: the hold-off still runs from 10.5 s.
    now = first + 12s;
    EXPECT_FALSE(floor.busy());
    // The lifetime of 10.5 s and a hold-off of 6 s make 16.5 s. Counted from the call at 12 s, the
    // hold-off would last until 18 s.
    now = first + 16'500'000us - 1us;
    EXPECT_FALSE(floor.receive("ana", start(2)));
    now = first + 16'500'000us;
    // Token 3, since token 2 was used up by the refusal one microsecond earlier.
    EXPECT_TRUE(floor.receive("ana", start(3)));
}

TEST_F(TalkieFloorTest, EndedPeerMayTakeTheFloorAgainAfterTheHoldOff)
{
    ASSERT_TRUE(floor.receive("ana", start(1)));
    now += 3s;
    ASSERT_TRUE(floor.receive("ana", end(1)));
    const Micros ended = now;
    now = ended + TalkieFloor::holdOff - 1us;
    EXPECT_FALSE(floor.receive("ana", start(2)));
    now = ended + TalkieFloor::holdOff;
    EXPECT_TRUE(floor.receive("ana", start(3)));
}

TEST_F(TalkieFloorTest, SpeakerBoundAndPeerIdLength)
{
    TalkieFloor single(1, [this] { return now; });
    EXPECT_TRUE(single.receive("ana", start(1)));
    EXPECT_FALSE(single.receive("ben", start(2)));

    EXPECT_TRUE(floor.receive(QString(256, u'p'), start(3)));
    EXPECT_FALSE(floor.receive(QString(257, u'q'), start(4)));
    EXPECT_FALSE(floor.receive(QString(), start(5)));
    EXPECT_EQ(floor.speakers(), QStringList{QString(256, u'p')});
}

TEST_F(TalkieFloorTest, FullReplayTableRefusesNewIntentsUntilTheOldestAreForgotten)
{
    TalkieFloor wide(512, [this] { return now; });
    const Micros first = now;
    // 256 starts and, a second later, 256 ends of other tokens fill all 512 places of the replay
    // table. With 256 speakers the speaker bound of 512 is not reached, so the table alone causes
    // the refusals.
    for (int i = 0; i < 256; ++i) {
        ASSERT_TRUE(wide.receive(QStringLiteral("peer%1").arg(i), start(i)));
    }
    now += 1s;
    for (int i = 256; i < 512; ++i) {
        ASSERT_TRUE(wide.receive(QStringLiteral("peer%1").arg(i), end(i)));
    }
    EXPECT_FALSE(wide.receive("late", start(600)));
    EXPECT_FALSE(wide.receive("late", end(601)));
    // Remembered intents still match: this end takes its speaker off the floor.
    EXPECT_TRUE(wide.receive("peer0", end(0)));
    EXPECT_FALSE(wide.speakers().contains("peer0"));

    now = first + TalkieFloor::replayLifetime - 1us;
    EXPECT_FALSE(wide.receive("late", start(602)));
    // Now the 256 starts reach their lifetime and make room, while the ends have another second to
    // go.
    now = first + TalkieFloor::replayLifetime;
    EXPECT_TRUE(wide.receive("late", start(603)));
}

TEST_F(TalkieFloorTest, RetainWhereHoldsNobodyOff)
{
    ASSERT_TRUE(floor.receive("ana", start(1)));
    ASSERT_TRUE(floor.receive("ben", start(2)));
    floor.retainWhere([](const QString &peer) { return peer != "ana"; });
    EXPECT_EQ(floor.speakers(), QStringList{"ben"});
    // The clock has not moved since ana was removed, so a hold-off would refuse this start.
    EXPECT_TRUE(floor.receive("ana", start(3)));
}

TEST_F(TalkieFloorTest, SpeakersAreSortedAndExpiryCountsOnlySpeakers)
{
    EXPECT_EQ(floor.nextExpiry(), std::nullopt);
    ASSERT_TRUE(floor.receive("zoe", start(1)));
    now += 1s;
    ASSERT_TRUE(floor.receive("Zed", start(2)));
    ASSERT_TRUE(floor.receive("amy", start(3)));
    // Capitals sort before small letters, which puts "Zed" ahead of "amy".
    EXPECT_EQ(floor.speakers(), (QStringList{"Zed", "amy", "zoe"}));
    // The earliest expiry counts, and that is zoe's, who started a second before the others.
    EXPECT_EQ(floor.nextExpiry(), now - 1s + TalkieFloor::observationLifetime);

    for (const char *peer : {"zoe", "Zed", "amy"}) {
        floor.retainWhere([peer](const QString &id) { return id != peer; });
    }
    ASSERT_TRUE(floor.receive("kim", start(4)));
    ASSERT_TRUE(floor.receive("kim", end(4)));
    EXPECT_FALSE(floor.busy());
    EXPECT_EQ(floor.nextExpiry(), std::nullopt) << "hold-off and replay entries do not count";
}

TEST_F(TalkieFloorTest, ClosedFloorAnswersFalseAndIsEmpty)
{
    ASSERT_TRUE(floor.receive("ana", start(1)));
    floor.close();
    EXPECT_TRUE(floor.speakers().isEmpty());
    EXPECT_FALSE(floor.receive("ben", start(2)));
    EXPECT_FALSE(floor.receive("ana", end(1)));
}
