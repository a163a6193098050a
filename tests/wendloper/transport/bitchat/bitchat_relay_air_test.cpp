#include "bitchat_air_lab.h"

#include "testing/fake_bitchat_relay_host.h"
#include "transport/bitchat/bitchat_relay_owner.h"

#include "support/printers.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <algorithm>

using namespace wendloper;
using namespace wendloper::test;
using wendl::Json;

namespace {

// Whether the vectors' peer key verifies each frame, as the independent reader sees it.
std::vector<bool> verifiedIndependently(const QByteArray &publicKey, const std::vector<QByteArray> &frames)
{
    Json request = Json::object();
    request["publicKey"] = publicKey.toHex().toStdString();
    Json list = Json::array();
    for (const QByteArray &frame : frames) {
        list.push_back(frame.toHex().toStdString());
    }
    request["frames"] = list;
    QProcess python;
    python.start(QFile::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3")
                                                                  : QStringLiteral("python3"),
                 {QStringLiteral(WENDL_SOURCE_DIR "/tests/vectors/bitchat/verify_public.py")});
    EXPECT_TRUE(python.waitForStarted());
    python.write(wendl::json::write(request));
    python.closeWriteChannel();
    EXPECT_TRUE(python.waitForFinished(60000));
    std::vector<bool> out;
    for (const Json &fields : wendl::json::parse(python.readAllStandardOutput())) {
        out.push_back(fields["valid"].get<bool>());
    }
    return out;
}

// A version-1 broadcast fragment packed from the format table: header, sender, then the fragment
// id, index, total and inner type before the data.
QByteArray packedFragment(const QByteArray &sender, int index, int total, const QByteArray &data)
{
    QByteArray payload = QByteArray::fromHex("a0a1a2a3a4a5a6a7");
    payload.append(char(index >> 8)).append(char(index)).append(char(total >> 8)).append(char(total)).append(char(2));
    payload.append(data);
    QByteArray frame = QByteArray::fromHex("012007");
    frame.append(QByteArray::fromHex("0000018bcfe56800"));
    frame.append(char(0)).append(char(payload.size() >> 8)).append(char(payload.size()));
    return frame + sender + payload;
}

struct BitchatRelayAirLab : BitchatAirLab {
    std::shared_ptr<FakeBitchatRelayHost> host = std::make_shared<FakeBitchatRelayHost>(time);
    std::vector<std::shared_ptr<BitchatRelayOwner>> owners;
    std::vector<std::unique_ptr<ScriptedBitchatPeer>> peers;

    ScriptedBitchatPeer &peer(const char *address)
    {
        peers.push_back(std::make_unique<ScriptedBitchatPeer>(air, QString::fromLatin1(address)));
        peers.back()->plugin.maxMtu = 185;
        drive(peers.back()->publish());
        return *peers.back();
    }
    // Starts B relaying, with links to every peer, once their openings and announcements are done.
    void startRelaying()
    {
        scope->relaying = true;
        scope->relayMaker = [this](DiscoveryGeneration &made, BitchatGenerationRoomPtr room,
                                   BitchatGenerationRadioPtr radio) -> BitchatRelayPtr {
            auto owner =
                std::make_shared<BitchatRelayOwner>(made.shared_from_this(), std::move(room), std::move(radio), host);
            owners.push_back(owner);
            return owner;
        };
        startNode();
        for (const auto &one : peers) {
            generation->open(one->plugin.address(), BleRole::central);
        }
        ASSERT_TRUE(runUntilTrue([&] { return generation->readyLinks().size() == peers.size(); }));
        quiet();
        scope->at = time.now();
    }
    void hear(ScriptedBitchatPeer &from, const QByteArray &frame) { drive(from.notify(node->node.address(), frame)); }
    // The peer's signed frame, stamped with the air's time.
    QByteArray fresh(const ScriptedBitchatPeer &from, const char *name) const
    {
        return ScriptedBitchatPeer::stamped(from.frame(name), 7, time.now().millis());
    }
    // What the peer was written after the first `skip` writes.
    static std::vector<QByteArray> writesAfter(const ScriptedBitchatPeer &to, std::size_t skip)
    {
        const std::vector<QByteArray> all = to.writes();
        return {all.begin() + std::ptrdiff_t(std::min(skip, all.size())), all.end()};
    }
    // Moves the clock 1 ms at a time until `done` holds; the milliseconds it took.
    std::optional<int> millisecondsUntil(const std::function<bool()> &done, int limit = 1000)
    {
        for (int waited = 0; waited <= limit; ++waited) {
            wendl::test::settleRealWork();
            if (done()) {
                return waited;
            }
            time.advance(1ms);
        }
        return std::nullopt;
    }
    void quiet(wendl::Micros span = 1s) { runUntilTrue([] { return false; }, span); }
};

// B sits between P and Q, which do not hear each other: P's announcement, its signed message and
// a fragment stream reach Q with one TTL less, and nothing goes back to P or goes out twice.
TEST_F(BitchatRelayAirLab, PassesFramesOnBetweenTwoPeersOutOfRangeOfEachOther)
{
    ScriptedBitchatPeer &p = peer("11:00:00:00:00:1A");
    ScriptedBitchatPeer &q = peer("11:00:00:00:00:1B");
    startRelaying();
    const std::size_t toP = p.writes().size();
    const std::size_t toQ = q.writes().size();

    const QByteArray announce = fresh(p, "announce");
    hear(p, announce);
    ASSERT_TRUE(runUntilTrue([&] { return writesAfter(q, toQ).size() == 1; }));
    EXPECT_EQ(writesAfter(q, toQ)[0], ScriptedBitchatPeer::relayed(announce));

    // The message's relay waits 10 to 40 ms in B.
    const QByteArray message = fresh(p, "message");
    hear(p, message);
    const std::optional<int> scheduled = millisecondsUntil([&] { return !owners.back()->jobs().empty(); });
    ASSERT_TRUE(scheduled);
    const std::optional<int> delay = millisecondsUntil([&] { return owners.back()->jobs().empty(); });
    ASSERT_TRUE(delay);
    EXPECT_GE(*delay, 10);
    EXPECT_LE(*delay, 41);
    ASSERT_TRUE(runUntilTrue([&] { return writesAfter(q, toQ).size() == 2; }));
    const QByteArray relayed = writesAfter(q, toQ)[1];
    EXPECT_EQ(relayed, ScriptedBitchatPeer::relayed(message));
    EXPECT_EQ(int(std::uint8_t(relayed[2])), 6);
    const QByteArray signingKey =
        QByteArray::fromHex(QByteArray::fromStdString(p.vectors["signingPublicKey"].get<std::string>()));
    EXPECT_EQ(verifiedIndependently(signingKey, {relayed}), std::vector<bool>{true});

    // The same frame again, from either side, within 300 s: not passed on.
    hear(p, message);
    hear(q, ScriptedBitchatPeer::relayed(message));
    quiet();
    EXPECT_EQ(writesAfter(q, toQ).size(), 2u);

    const QByteArray sender = QByteArray::fromHex(QByteArray::fromStdString(p.vectors["sender"].get<std::string>()));
    std::vector<QByteArray> stream;
    for (int index = 0; index < 3; ++index) {
        stream.push_back(packedFragment(sender, index, 3, QByteArray(index < 2 ? 64 : 20, char('a' + index))));
        hear(p, stream.back());
    }
    ASSERT_TRUE(runUntilTrue([&] { return writesAfter(q, toQ).size() == 5; }));
    // Each fragment waits its own delay, so they may pass each other.
    std::vector<QByteArray> fragments = writesAfter(q, toQ + 2);
    std::vector<QByteArray> expected;
    for (const QByteArray &fragment : stream) {
        expected.push_back(ScriptedBitchatPeer::relayed(fragment));
    }
    std::sort(fragments.begin(), fragments.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(fragments, expected);
    EXPECT_EQ(host->claims.size(), 3u) << "announcement, message and one for the stream";

    quiet();
    EXPECT_EQ(p.writes().size(), toP) << "nothing goes back to its arrival link";
    EXPECT_EQ(writesAfter(q, toQ).size(), 5u);
    EXPECT_TRUE(scope->failures.empty());
    EXPECT_TRUE(scope->reported.empty());
}

// A copy heard from a third neighbour while B's relay waits cancels it; with two links the copy
// coming back is ignored and B's relay goes ahead.
TEST_F(BitchatRelayAirLab, ACopyFromAThirdNeighbourCancelsThePendingRelay)
{
    ScriptedBitchatPeer &p = peer("11:00:00:00:00:2A");
    ScriptedBitchatPeer &q = peer("11:00:00:00:00:2B");
    ScriptedBitchatPeer &r = peer("11:00:00:00:00:2C");
    startRelaying();
    hear(p, fresh(p, "announce"));
    quiet();
    const std::size_t toQ = q.writes().size();
    const std::size_t toR = r.writes().size();

    const QByteArray message = fresh(p, "message");
    hear(p, message);
    ASSERT_TRUE(millisecondsUntil([&] { return owners.back()->jobs().size() == 1; }, 9));
    hear(r, ScriptedBitchatPeer::relayed(message));
    quiet();
    EXPECT_EQ(q.writes().size(), toQ);
    EXPECT_EQ(r.writes().size(), toR);
    EXPECT_TRUE(owners.back()->jobs().empty());
}

TEST_F(BitchatRelayAirLab, WithTwoLinksACopyComingBackLeavesThePendingRelayAlone)
{
    ScriptedBitchatPeer &p = peer("11:00:00:00:00:3A");
    ScriptedBitchatPeer &q = peer("11:00:00:00:00:3B");
    startRelaying();
    hear(p, fresh(p, "announce"));
    quiet();
    const std::size_t toP = p.writes().size();
    const std::size_t toQ = q.writes().size();

    const QByteArray message = fresh(p, "message");
    hear(p, message);
    ASSERT_TRUE(millisecondsUntil([&] { return owners.back()->jobs().size() == 1; }, 9));
    hear(q, ScriptedBitchatPeer::relayed(message));
    EXPECT_EQ(owners.back()->jobs().size(), 1u);
    quiet();
    ASSERT_EQ(writesAfter(q, toQ).size(), 1u);
    EXPECT_EQ(writesAfter(q, toQ)[0], ScriptedBitchatPeer::relayed(message));
    EXPECT_EQ(p.writes().size(), toP);
}

} // namespace
