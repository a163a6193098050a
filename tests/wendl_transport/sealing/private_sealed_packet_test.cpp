/*
 * Tests sealed packets that carry a proof of who sent them, using two generated identities with
 * Alice sending and Bob receiving. The frame form finds the sender through a contact lookup, while
 * the tunnel form is given the expected sender and is tied to a route string. The tests change one
 * input at a time, such as the stored contact, the alias, the signer, the route or the size, and
 * check which refusal comes out. The error texts matter because they show at which stage a packet
 * was turned away.
 */
#include "codec/binary_codec.h"
#include "core/bytes.h"
#include "identity/mesh_identity.h"
#include "sealing/private_sealed_packet.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/printers.h"

#include <gtest/gtest.h>

#include <map>

using namespace wendl;

namespace {

// Shared by the refusals that concern the sender or the addressee, so the error doesn't reveal
// which check failed.
const QString unauthenticated = QStringLiteral("Unconsented or unauthenticated private sender");

PeerProfile profileOf(const MeshIdentity &identity, const char *name)
{
    PeerProfile profile;
    profile.id = identity.id();
    profile.name = QString::fromLatin1(name);
    profile.identity = identity.publicKeys();
    return profile;
}

// Two devices that know each other: Alice sends, Bob receives.
class PrivateSealedPacketTest : public ::testing::Test {
protected:
    // Members initialise in declaration order. The identities must come before the profiles, and
    // both before contacts, because each later initialiser reads the earlier ones.
    std::unique_ptr<MeshIdentity> alice = test::run(MeshIdentity::create());
    std::unique_ptr<MeshIdentity> bob = test::run(MeshIdentity::create());
    PeerProfile aliceProfile = profileOf(*alice, "Alice");
    PeerProfile bobProfile = profileOf(*bob, "Bob");
    // A valid alias is 64 lowercase hexadecimal characters.
    const QString aliceAlias = QString(64, u'a');
    const QString route = QStringLiteral("bitchat:0011223344556677:8899aabbccddeeff:1700:7");
    // Bob's contacts.
    std::map<QString, PeerProfile> contacts{{alice->id(), aliceProfile}};

    // The lambda captures the fixture and reads contacts when it is called, so a test can edit the
    // map between two opens and the next open sees the change.
    PrivateSealedPacket::ContactLookup lookup()
    {
        return [this](const QString &id) -> std::optional<PeerProfile> {
            const auto it = contacts.find(id);
            return it == contacts.end() ? std::nullopt : std::optional<PeerProfile>(it->second);
        };
    }
    QByteArray seal(const QByteArray &payload)
    {
        return test::run(PrivateSealedPacket::seal(*alice, payload, bobProfile, aliceProfile, aliceAlias));
    }
    PrivateSealedPacket::Opened open(const QByteArray &frame, const QString &alias)
    {
        return test::run(PrivateSealedPacket::open(lookup(), *bob, frame, bob->id(), alias));
    }
};

} // namespace

TEST_F(PrivateSealedPacketTest, ContactOpensWhatWasSealedForIt)
{
    // The stored name now differs from the "Alice" that seal puts in the packet, which makes it
    // visible which of the two open returns.
    contacts[alice->id()].name = QStringLiteral("Alice (stored)");
    const QByteArray frame = seal("application bytes");
    EXPECT_EQ(BinaryCodec::parse(frame).type, BinaryFrameType::privateSealed);
    const auto opened = open(frame, aliceAlias);
    EXPECT_EQ(opened.payload, "application bytes");
    // The stored contact comes back, not the profile the packet announced.
    EXPECT_EQ(opened.sender.name, QStringLiteral("Alice (stored)"));

    // The frame body is itself a map with text fields key and data; the sender's details aren't
    // needed to read this outer layer.
    const Json sealed = BinaryCodec::decodeMap(BinaryCodec::parse(frame).payload);
    EXPECT_TRUE(sealed["key"].is_string() && sealed["data"].is_string());
}

TEST_F(PrivateSealedPacketTest, UnauthenticatedSendersAreRefused)
{
    const QByteArray frame = seal("x");
    // The alias given when opening must equal the one used for sealing. The frame and the contact
    // are both fine here.
    test::expectError([&] { open(frame, QString(64, u'b')); }, unauthenticated);

    // Stores an altered copy of Alice's contact, expects the refusal, then puts the good contact
    // back so that the next case starts from the same state.
    const auto withContact = [&](auto change) {
        PeerProfile stored = aliceProfile;
        change(stored);
        contacts[alice->id()] = stored;
        test::expectError([&] { open(frame, aliceAlias); }, unauthenticated);
        contacts[alice->id()] = aliceProfile;
    };
    const auto other = test::run(MeshIdentity::create());
    // Signing key, recipient key and the presence of an identity are changed separately, because a
    // match on one key must not make up for the other.
    withContact([&](PeerProfile &p) { (*p.identity)["signing"] = other->publicKeys()["signing"]; });
    withContact([&](PeerProfile &p) { (*p.identity)["recipient"] = other->publicKeys()["recipient"]; });
    withContact([&](PeerProfile &p) { p.identity.reset(); });

    contacts.clear();
    // With an empty map the lookup returns no contact, and an unknown sender gets the same text as
    // a mismatched one.
    test::expectError([&] { open(frame, aliceAlias); }, unauthenticated);
    contacts[alice->id()] = aliceProfile;

    // Sealed for Bob's keys but addressed to someone else.
    PeerProfile misaddressed = bobProfile;
    // Only the id changes. Bob's keys still decrypt the packet, so the refusal has to come from
    // comparing the addressee inside with the id passed to open.
    misaddressed.id = QString(64, u'0');
    const QByteArray wrongTo = test::run(
        PrivateSealedPacket::seal(*alice, "x", misaddressed, aliceProfile, aliceAlias));
    test::expectError([&] { open(wrongTo, aliceAlias); }, unauthenticated);

    // Mallory announces Alice's profile but signs with her own key.
    const auto mallory = test::run(MeshIdentity::create());
    const QByteArray forged = test::run(
        PrivateSealedPacket::seal(*mallory, "x", bobProfile, aliceProfile, aliceAlias));
    test::expectError([&] { open(forged, aliceAlias); }, unauthenticated);

    // The very same frame opens once the contact is restored. The refusals above therefore came
    // from the changed inputs, and a failed attempt doesn't use the frame up.
    EXPECT_EQ(open(frame, aliceAlias).payload, "x");
}

TEST_F(PrivateSealedPacketTest, FramesAndProfilesOutsideTheFormFail)
{
    const QByteArray frame = seal("x");
    QByteArray asType8 = frame;
    // Changes one header byte and leaves the sealed body intact, so the frame is turned away by
    // its form before decryption.
    asType8[3] = 8;
    test::expectError([&] { open(asType8, aliceAlias); }, QStringLiteral("Invalid sealed private frame"));
    // Bytes with no frame header give the same error as a frame of another type.
    test::expectError([&] { open("{\"key\":1}", aliceAlias); }, QStringLiteral("Invalid sealed private frame"));

    PeerProfile keyless = aliceProfile;
    keyless.identity.reset();
    // The sender's own profile needs its public keys as well as the recipient's; either one
    // missing stops sealing with the same text.
    test::expectError(
        [&] { test::run(PrivateSealedPacket::seal(*alice, "x", bobProfile, keyless, aliceAlias)); },
        QStringLiteral("Missing private identity"));
    PeerProfile keylessRecipient = bobProfile;
    keylessRecipient.identity.reset();
    test::expectError(
        [&] { test::run(PrivateSealedPacket::seal(*alice, "x", keylessRecipient, aliceProfile, aliceAlias)); },
        QStringLiteral("Missing private identity"));

    // The signed map holds 16,384 bytes at most, so the payload limit sits below that.
    test::expectError<ArgumentError>([&] { seal(QByteArray(16384, 'p')); },
                                     QStringLiteral("Sealed packet too large"));
}

TEST_F(PrivateSealedPacketTest, TunnelFormIsBoundToItsRoute)
{
    // The tunnel form returns raw sealed bytes, without the frame header and text map, and the
    // route takes part in the sealing.
    const QByteArray tunnel = test::run(PrivateSealedPacket::sealForTunnel(
        route, *alice, "tunnel bytes", bobProfile, aliceProfile, aliceAlias));
    EXPECT_GE(tunnel.size(), 60);
    EXPECT_EQ(test::run(PrivateSealedPacket::openForTunnel(route, *bob, aliceProfile, tunnel, bob->id())),
              "tunnel bytes");

    test::expectError(
        [&] {
            // One added character turns the final 7 of the route into 78. Nothing else differs,
            // yet authentication fails.
            test::run(PrivateSealedPacket::openForTunnel(route + QStringLiteral("8"), *bob,
                                                         aliceProfile, tunnel, bob->id()));
        },
        QStringLiteral("Invalid sealed packet authentication"));
    // The frame form's keys do not open a tunnel packet either.
    const auto stranger = test::run(MeshIdentity::create());
    test::expectError(
        [&] {
            // Route and recipient are right, so decryption succeeds, and the failure comes later
            // when the sender inside doesn't match the expected profile. That is why the text
            // differs from the wrong-route case.
            test::run(PrivateSealedPacket::openForTunnel(route, *bob, profileOf(*stranger, "S"),
                                                         tunnel, bob->id()));
        },
        unauthenticated);

    // The accepted range is 60 to 16444 bytes: 60 of overhead plus a map of up to 16384. So 59 is
    // one short and 16445 is one over, and both fail before decryption.
    for (const qsizetype size : {qsizetype(59), qsizetype(16445), qsizetype(0)}) {
        SCOPED_TRACE(size);
        test::expectError(
            [&] {
                test::run(PrivateSealedPacket::openForTunnel(route, *bob, aliceProfile,
                                                             QByteArray(size, 't'), bob->id()));
            },
            QStringLiteral("Invalid private tunnel ciphertext"));
    }
    // 60 bytes is an empty sealed map: it passes the size check and fails to authenticate.
    test::expectError(
        [&] {
            test::run(PrivateSealedPacket::openForTunnel(route, *bob, aliceProfile,
                                                         QByteArray(60, 't'), bob->id()));
        },
        QStringLiteral("Invalid sealed packet authentication"));

    // Uppercase, one character short, and a letter outside a to f. The alias is checked while
    // sealing, so a bad one doesn't reach the peer.
    for (const QString &alias : {QString(64, u'A'), QString(63, u'a'), QString(64, u'g')}) {
        test::expectError(
            [&] {
                test::run(PrivateSealedPacket::sealForTunnel(route, *alice, "x", bobProfile,
                                                             aliceProfile, alias));
            },
            QStringLiteral("Invalid private discovery alias"));
    }
}
