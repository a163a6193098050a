/*
 * Checks the announcement a generation sends, and the frames it takes in, against a scripted peer
 * on the lab's air, with two Python scripts as outside readers of the bytes. Both tests publish
 * the peer, set the scope's clock to the time in the peer's vectors, start the node and then open
 * the peer as central. One link has room for the whole frame; the other forces fragments, which
 * pass through the peer's script first and then through the same signature reader. The helpers
 * exchange JSON with hex strings over standard input and output.
 */
#include "bitchat_air_lab.h"

#include "crypto/crypto.h"
#include "support/printers.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

using namespace wendloper;
using namespace wendloper::test;
using wendl::Json;

namespace {

// The fields of signed frames as the independent reader of the vectors sees them.
Json readIndependently(const QByteArray &publicKey, const std::vector<QByteArray> &frames)
{
    Json request = Json::object();
    request["publicKey"] = publicKey.toHex().toStdString();
    Json list = Json::array();
    for (const QByteArray &frame : frames) {
        list.push_back(frame.toHex().toStdString());
    }
    request["frames"] = list;
    QProcess python;
    // PATH is searched only when /usr/bin/python3 does not exist. The script is found from the
    // source directory compiled in, so the working directory of the test does not matter.
    python.start(QFile::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3")
                                                                  : QStringLiteral("python3"),
                 {QStringLiteral(WENDL_SOURCE_DIR "/tests/vectors/bitchat/verify_public.py")});
    // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot stand in a
    // function that returns Json.
    EXPECT_TRUE(python.waitForStarted());
    python.write(wendl::json::write(request));
    // Ends the script's input; a script that reads to the end of its input would otherwise run
    // into the timeout below.
    python.closeWriteChannel();
    EXPECT_TRUE(python.waitForFinished(60000));
    EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    return wendl::json::parse(python.readAllStandardOutput());
}

// A opens the scripted peer P as central: once ready, the link is in presence and A announces;
// P's frames come back through the generation to the room, and the announce and leave to presence.
TEST_F(BitchatAirLab, AnnouncesToAScriptedPeerAndTakesInItsFrames)
{
    ScriptedBitchatPeer peer(air, QStringLiteral("11:00:00:00:00:0E"));
    // Three bytes of an MTU go to the ATT write header, so 185 leaves packets of 182 bytes.
    peer.plugin.maxMtu = 185;
    drive(peer.publish());
    const QString p = peer.plugin.address();
    const std::int64_t sent = peer.vectors["time"].get<std::int64_t>();
    scope->at = wendl::Timestamp::fromMillis(sent);
    startNode();

    generation->open(p, BleRole::central);
    ASSERT_TRUE(runUntilTrue([&] { return !peer.writes().empty(); }));
    ASSERT_EQ(generation->readyLinks().size(), 1u);
    const std::vector<QByteArray> writes = peer.writes();
    ASSERT_EQ(writes.size(), 1u) << "the announcement fits the 182-byte packet whole";

    // The key comes from our own snapshot, so "valid" below means that the frame was signed by
    // this persona's key.
    const Json fields = readIndependently(me.snapshot->signingPublicKey(), writes);
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields[0]["type"].get<int>(), 1);
    EXPECT_EQ(fields[0]["ttl"].get<int>(), 7);
    // The sender id is the first 8 bytes of the SHA-256 of the noise public key, 16 hex digits
    // here.
    EXPECT_EQ(fields[0]["sender"].get<std::string>(),
              wendl::crypto::sha256(me.snapshot->noisePublicKey()).first(8).toHex().toStdString());
    EXPECT_TRUE(fields[0]["valid"].get<bool>());

    FakeBitchatPublicRoom &room = *scope->currentRoom;
    // Presence is read as soon as the room has the frame, without another wait, so it must be up
    // to date by then.
    drive(peer.notify(node->node.address(), peer.frame("announce")));
    ASSERT_TRUE(runUntilTrue([&] { return room.received.size() == 1; }));
    ASSERT_EQ(generation->presence().people().size(), 1);
    EXPECT_EQ(generation->presence().people()[0].nickname,
              QString::fromStdString(peer.vectors["cleanNickname"].get<std::string>()));
    EXPECT_EQ(generation->presence().people()[0].peerId,
              QString::fromStdString(peer.vectors["sender"].get<std::string>()));

    drive(peer.notify(node->node.address(), peer.frame("message")));
    drive(peer.notify(node->node.address(), peer.frame("leave")));
    ASSERT_TRUE(runUntilTrue([&] { return room.received.size() == 3; }));
    EXPECT_EQ(room.received[1].frame.type(), 2);
    EXPECT_EQ(room.received[2].frame.type(), 3);
    // A source is the link's role and the device address, here "central:11:00:00:00:00:0E".
    EXPECT_EQ(room.received[0].source, QStringLiteral("central:") + p);
    EXPECT_TRUE(generation->presence().people().isEmpty());
    EXPECT_TRUE(scope->failures.empty());
}

} // namespace

namespace {

// The scripted peer's own reassembly (tests/support/bitchat_peer.py) of the fragments it was written.
Json reassembleByScript(const std::vector<QByteArray> &pieces)
{
    Json request = Json::object();
    Json list = Json::array();
    for (const QByteArray &piece : pieces) {
        list.push_back(piece.toHex().toStdString());
    }
    request["reassemble"] = list;
    QProcess python;
    python.start(QFile::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3")
                                                                  : QStringLiteral("python3"),
                 {QStringLiteral(WENDL_SOURCE_DIR "/tests/support/bitchat_peer.py")});
    EXPECT_TRUE(python.waitForStarted());
    python.write(wendl::json::write(request) + "\n");
    python.closeWriteChannel();
    EXPECT_TRUE(python.waitForFinished(60000));
    EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    return wendl::json::parse(python.readAllStandardOutput().trimmed());
}

// A peer whose link takes 120-byte packets gets the announcement in fragments under one 8-byte id;
// its own reassembly gives a frame whose signature verifies.
TEST_F(BitchatAirLab, ASmallLinkGetsFragmentsThePeerReassembles)
{
    ScriptedBitchatPeer peer(air, QStringLiteral("11:00:00:00:00:0F"));
    // 123 less the 3 bytes of the ATT write header gives packets of 120 bytes, too few for the
    // signed announcement.
    peer.plugin.maxMtu = 123;
    drive(peer.publish());
    scope->at = wendl::Timestamp::fromMillis(peer.vectors["time"].get<std::int64_t>());
    startNode();
    generation->open(peer.plugin.address(), BleRole::central);
    ASSERT_TRUE(runUntilTrue([&] { return peer.writes().size() >= 2; }));
    // Every piece of the pass, then nothing more.
    runUntilTrue([] { return false; }, 500ms);
    // Read after the full 500 ms, since the condition above never holds. With a piece still to
    // come the script could not rebuild the frame.
    const std::vector<QByteArray> pieces = peer.writes();
    for (const QByteArray &piece : pieces) {
        EXPECT_LE(piece.size(), 120);
    }
    const Json rebuilt = reassembleByScript(pieces);
    ASSERT_FALSE(rebuilt.contains("error")) << rebuilt["error"].get<std::string>();
    EXPECT_EQ(rebuilt["ids"].size(), 1u);
    // 16 hex digits are the 8 bytes of the id, and one entry in the list means that the pieces
    // share it.
    EXPECT_EQ(rebuilt["ids"][0].get<std::string>().size(), 16u);
    EXPECT_EQ(rebuilt["inner"].get<int>(), 1);
    const QByteArray frame = QByteArray::fromHex(QByteArray::fromStdString(rebuilt["frame"].get<std::string>()));
    const Json fields = readIndependently(me.snapshot->signingPublicKey(), {frame});
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields[0]["type"].get<int>(), 1);
    EXPECT_TRUE(fields[0]["valid"].get<bool>());
}

} // namespace
