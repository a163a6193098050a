// Writes the session vectors the browser client reproduces: `wendl_session_vectors <out.json>`.
// Two secure sessions on an in-memory link with fixed identities, hello keys and nonces (the
// visitor initiates and requires code comparison, the host responds); every frame each side
// wrote, the transcript hash, the code and the identity statement; codec maps and their bytes; a
// committed packet and its receipt; a receipt's record. The same bytes on every run.

#include "../support/async_test_support.h"
#include "../support/secure_session_harness.h"

#include "model/ack_message.h"
#include "session/session_wire.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdio>

namespace {

using namespace wendl;
using namespace wendl::test;

// Builds four independent groups of test data as JSON and writes them out as one object. The
// session group is the one that runs live objects: it joins two sessions over a recorded link,
// approves both, sends one message and then reads what the link recorded. The codec, channel and
// ack groups call the encoders directly on literal input. Seeds, nonces and generations are
// literals given once to the code and once to the output, so the two places have to be changed
// together.
Json hexList(const std::vector<QByteArray> &frames)
{
    Json list = Json::array();
    for (const QByteArray &frame : frames) {
        list.push_back(frame.toHex().toStdString());
    }
    return list;
}

std::string hex(const QByteArray &bytes)
{
    return bytes.toHex().toStdString();
}

// The second secret's fill byte is the seed plus one: 0x10 gives 32 bytes of 0x10 and 32 of 0x11.
// The four seeds in use lie 0x10 apart, so no two secrets coincide.
Json identityJson(const char seed)
{
    return {{"signingSeed", hex(QByteArray(32, seed))}, {"recipientSecret", hex(QByteArray(32, char(seed + 1)))}};
}

Json sessionVectors()
{
    SessionPairHarness pair(SessionIdentities(QStringLiteral("Visitor"), fixedIdentity(0x10), fixedIdentity(0x20)),
                            SessionIdentities(QStringLiteral("Host"), fixedIdentity(0x30), fixedIdentity(0x40)));
    // The hello key callback below keeps a reference to one of these, so they must exist for as
    // long as a session may ask for its key.
    const crypto::SecretBytes visitorHello{QByteArray(32, '\x71')};
    const crypto::SecretBytes hostHello{QByteArray(32, '\x72')};
    auto inject = [&](SecureSessionSetup &setup, int side) {
        const crypto::SecretBytes &key = side == 0 ? visitorHello : hostHello;
        setup.helloKey = [&key] { return crypto::X25519KeyPair::fromPrivateKey(key.view()); };
        // A request for 32 bytes gives 32 times 0x40 on side 0 and 32 times 0x41 on side 1, the
        // values reported below as helloNonce.
        setup.random = [side](qsizetype count) { return QByteArray(count, char(0x40 + side)); };
        setup.keepAlive = false;
    };
    // The two generations are repeated as literals in the returned JSON, and the visitor's 0 is
    // also the last argument of the identity statement.
    pair.a.generation = 0;
    pair.b.generation = 5;
    SecureSession &visitor = pair.make(0, [&](SecureSessionSetup &setup) {
        inject(setup, 0);
        setup.requireCodeApproval = true;
        setup.requestedByUser = true;
    });
    SecureSession &host = pair.make(1, [&](SecureSessionSetup &setup) { inject(setup, 1); });
    runDue(visitor.start(), pair.time);
    runDue(host.start(), pair.time);
    settle();
    // A missing code on either side fails here too, because an empty optional on the host differs
    // from the visitor's code.
    const std::optional<QString> code = visitor.verificationCode();
    if (!code || host.verificationCode() != code) {
        throw StateError(QStringLiteral("No common code"));
    }
    // The approvals run one after the other with a settle between them, which keeps the order in
    // which the two sides write fixed.
    runDue(visitor.approve(), pair.time);
    settle();
    runDue(host.approve(), pair.time);
    settle();
    if (visitor.state() != SessionState::connected || host.state() != SessionState::connected) {
        throw StateError(QStringLiteral("Sessions did not connect"));
    }
    // Sent before the frame lists are read, so that hostFrames includes application data as well
    // as the handshake.
    runDue(host.send(QByteArrayLiteral("hello visitor")), pair.time);
    settle();

    const QString profileText = json::writeString(pair.a.ids.privateProfile.toJson());
    const QString discoveryText = json::writeString(pair.a.ids.publicProfile.toJson());
    return {
        {"visitor", {{"private", identityJson(0x10)}, {"public", identityJson(0x20)}, {"name", "Visitor"},
                     {"helloSecret", hex(QByteArray(32, '\x71'))}, {"helloNonce", hex(QByteArray(32, '\x40'))},
                     {"generation", 0}}},
        {"host", {{"private", identityJson(0x30)}, {"public", identityJson(0x40)}, {"name", "Host"},
                  {"helloSecret", hex(QByteArray(32, '\x72'))}, {"helloNonce", hex(QByteArray(32, '\x41'))},
                  {"generation", 5}}},
        {"visitorFrames", hexList(pair.link.written(0))},
        {"hostFrames", hexList(pair.link.written(1))},
        {"transcriptHash", visitor.transcriptHash().toStdString()},
        {"code", code->toStdString()},
        {"statement", hex(IdentityContent::statement(visitor.transcriptHash(), profileText, discoveryText, 0))},
        {"hostData", "hello visitor"},
    };
}

Json codecVectors()
{
    Json maps = Json::array();
    auto add = [&](const Json &map) {
        maps.push_back({{"map", map}, {"bytes", hex(BinaryCodec::encodeMap(map))}});
    };
    add({{"id", std::string(64, 'a')}, {"signature", "AAEC/w=="}, {"note", "x"}});
    // Differs from the map above in its id of 63 characters instead of 64, and adds a negative
    // number and a fraction inside an array.
    add({{"data", "a-b_"}, {"nonce", "AAE"}, {"toDeviceId", std::string(63, 'f')}, {"unknownKey", {1, -2, 0.5}}});
    // A nested map with a false, a null and text outside ASCII, whose emoji takes four bytes in
    // UTF-8.
    add({{"type", "chat"}, {"payload", {{"uniqueId", "u1"}, {"message", "Grüße 👋"}, {"isRead", false},
                                        {"fileSize", nullptr}}}});
    Json frames = Json::array();
    // The type number is written by hand beside the enum value and does not follow it if the enum
    // changes.
    frames.push_back({{"type", 6}, {"payload", ""}, {"bytes", hex(BinaryCodec::frame(BinaryFrameType::application, {}))}});
    return {{"maps", maps}, {"frames", frames}};
}

Json channelVectors()
{
    const QString token = QStringLiteral("AAECAwQFBgcICQoLDA0ODxAR");
    Json packet = Json::object();
    packet["wendlCommitted"] = 1;
    packet["token"] = json::fromString(token);
    packet["data"] = bytesJson(QByteArrayLiteral("payload"));
    Json receipt = Json::object();
    receipt["wendlReceipt"] = json::fromString(token);
    // Packet and receipt share the frame type and the token; the key wendlCommitted or
    // wendlReceipt tells them apart.
    const QByteArray committed = BinaryCodec::frame(BinaryFrameType::committedChannel, BinaryCodec::encodeMap(packet));
    const QByteArray receiptFrame = BinaryCodec::frame(BinaryFrameType::committedChannel, BinaryCodec::encodeMap(receipt));
    return {{"token", token.toStdString()}, {"data", "payload"}, {"packet", hex(committed)},
            {"receipt", hex(receiptFrame)}};
}

Json ackVectors()
{
    const wendloper::AckMessage ack = wendloper::AckMessage::create(
        wendloper::AckType::read, QStringLiteral("a"), QStringLiteral("m1"), QStringLiteral("b"),
        Timestamp::fromMillis(1766000000123));
    return {{"ms", 1766000000123}, {"json", ack.toJson()}};
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: wendl_session_vectors <out.json>\n");
        return 2;
    }
    try {
        // Everything is built before the output is opened, so an exception leaves an existing file
        // as it was.
        const Json out = {{"session", sessionVectors()}, {"codec", codecVectors()}, {"channel", channelVectors()},
                          {"ack", ackVectors()}};
        QFile file(QString::fromLocal8Bit(argv[1]));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            std::fprintf(stderr, "cannot write %s\n", argv[1]);
            return 1;
        }
        file.write(QByteArray::fromStdString(out.dump(1) + "\n"));
    } catch (const std::exception &error) {
        std::fprintf(stderr, "session vectors failed: %s\n", error.what());
        return 1;
    }
    return 0;
}
