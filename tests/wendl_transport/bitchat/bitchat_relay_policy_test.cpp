/*
 * Tests the two halves of relaying: whether, with what TTL and after what delay a frame goes on,
 * and whether it is authentic enough to do so. The first half calls BitchatRelayPolicy::decide()
 * on a table of link counts, types and addresses. The second runs
 * BitchatRelayAuthenticationPolicy::verify() on signed vector frames, with KeyWorld answering its
 * key lookups. A verified frame yields an authentication that can still lapse later, so some tests
 * go on to ask current() after their inputs change.
 */
#include "bitchat/bitchat_relay_policy.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/vectors.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace wendl {
namespace {

using test::expectError;

// The relaying device's own id. Frames sent from it or addressed to it are not relayed in the
// table below.
const QByteArray local = QByteArray::fromHex("0102030405060708");
const QByteArray other = QByteArray::fromHex("1112131415161718");
const QByteArray someone = QByteArray::fromHex("a1a2a3a4a5a6a7a8");
// Eight FF bytes as recipient are treated as a broadcast, just like no recipient at all.
const QByteArray everyone(8, char(0xFF));

struct DecideCase {
    const char *name;
    int degree;
    int type;
    int ttl;
    std::optional<QByteArray> recipient;
    QByteArray sender;
    bool relay;
    // The outgoing TTL if the frame is relayed, otherwise the incoming one after its clamp to 7.
    int expectedTtl;
    // Bounds of the delay in milliseconds; both are 0 when the frame is not relayed.
    int minimum;
    int maximum;
};

TEST(BitchatRelayPolicy, DecidesByTypeTtlDegreeAndAddress)
{
    // The TTL is first clamped to 7, then capped by link count and type, then lowered by one. A
    // message with TTL 7 goes out as 6 with 2 links, 5 with 4 and 4 with 7, while an announcement
    // keeps 6 at 4 links. A TTL of 1 or 0 is not relayed. Delays grow with the link count for
    // ordinary broadcasts, but handshakes, directed frames of types 17 and 32 and broadcast
    // fragments have ranges of their own.
    const DecideCase cases[] = {
        {"announcement, 2 links", 2, 1, 7, {}, other, true, 6, 10, 40},
        {"announcement, 4 links keeps cap 7", 4, 1, 7, {}, other, true, 6, 60, 150},
        {"message, 4 links", 4, 2, 7, {}, other, true, 5, 60, 150},
        {"message, 7 links", 7, 2, 7, {}, other, true, 4, 80, 180},
        {"message, 12 links", 12, 2, 7, {}, other, true, 4, 100, 220},
        {"message, no link at all", 0, 2, 3, {}, other, true, 2, 10, 40},
        {"TTL 200 counts as 7", 2, 2, 200, {}, other, true, 6, 10, 40},
        {"TTL 2 still relays at 1", 12, 2, 2, {}, other, true, 1, 100, 220},
        {"TTL 1", 2, 2, 1, {}, other, false, 1, 0, 0},
        {"TTL 0", 2, 2, 0, {}, other, false, 0, 0, 0},
        {"TTL 200 kept as 7 when not relayed", 2, 33, 200, {}, other, false, 7, 0, 0},
        {"type 33", 2, 33, 7, {}, other, false, 7, 0, 0},
        {"type 160", 2, 160, 7, {}, other, false, 7, 0, 0},
        {"handshake, any degree", 12, 16, 7, someone, other, true, 6, 10, 35},
        {"broadcast handshake", 1, 16, 4, {}, other, true, 3, 10, 35},
        {"directed 17", 12, 17, 7, someone, other, true, 6, 20, 60},
        {"directed fragment", 12, 32, 7, someone, other, true, 6, 20, 60},
        {"broadcast 17 under the table", 7, 17, 7, {}, other, true, 4, 80, 180},
        {"17 to FF x8 is broadcast", 4, 17, 7, everyone, other, true, 5, 60, 150},
        {"broadcast fragment, 5 links", 5, 32, 7, {}, other, true, 6, 8, 25},
        {"broadcast fragment, 6 links", 6, 32, 7, {}, other, true, 4, 8, 25},
        {"type 41, 12 links", 12, 41, 3, {}, other, true, 2, 8, 25},
        {"own sender", 2, 2, 7, {}, local, false, 7, 0, 0},
        {"own sender of a handshake", 2, 16, 7, someone, local, false, 7, 0, 0},
        {"addressed to us", 2, 17, 7, local, other, false, 7, 0, 0},
        {"handshake addressed to us", 2, 16, 7, local, other, false, 7, 0, 0},
        {"directed 2 to someone else under the table", 4, 2, 7, someone, other, true, 5, 60, 150},
    };
    for (const DecideCase &c : cases) {
        SCOPED_TRACE(c.name);
        BitchatFrame::Options options;
        options.recipient = c.recipient;
        const BitchatFrame frame = BitchatFrame::v1("payload", c.sender, 1'700'000'000'000ULL, c.ttl, c.type, options);
        const BitchatRelayDecision decision = BitchatRelayPolicy::decide(c.degree, frame, local);
        EXPECT_EQ(decision.relay(), c.relay);
        EXPECT_EQ(decision.ttl(), c.expectedTtl);
        EXPECT_EQ(decision.minimumDelayMilliseconds(), c.minimum);
        EXPECT_EQ(decision.maximumDelayMilliseconds(), c.maximum);
        const std::optional<QByteArray> bytes = decision.bytes();
        // Fatal, and it ends the whole test: the bytes must be there exactly when the decision is
        // to relay.
        ASSERT_EQ(bytes.has_value(), c.relay);
        if (bytes) {
            // Only the TTL byte changes.
            QByteArray expected = frame.byteArray();
            // The TTL is at offset 2 of the frame; each other byte has to arrive as it came.
            expected[2] = char(c.expectedTtl);
            EXPECT_EQ(*bytes, expected);
        }
    }
}

TEST(BitchatRelayPolicy, RefusesABadContext)
{
    const BitchatFrame frame = BitchatFrame::v1("payload", other, 1, 7, 2);
    // A negative link count or an own id that is not 8 bytes long throws, instead of giving a
    // decision not to relay. Zero links is valid, as the table above shows.
    expectError([&] { BitchatRelayPolicy::decide(-1, frame, local); },
                QStringLiteral("Invalid original Bitchat relay context"));
    expectError([&] { BitchatRelayPolicy::decide(2, frame, local.left(7)); },
                QStringLiteral("Invalid original Bitchat relay context"));
    expectError([&] { BitchatRelayPolicy::decide(2, frame, local + "x"); },
                QStringLiteral("Invalid original Bitchat relay context"));
}

} // namespace
} // namespace wendl

// --- authentication ------------------------------------------------------------------------------

namespace wendl {
namespace {

const QJsonObject &relayVectors()
{
    static const QJsonObject vectors =
        QJsonDocument::fromJson(test::readVector(QStringLiteral("bitchat/relay.json"))).object();
    return vectors;
}

QByteArray vectorBytes(const char *key)
{
    // A missing key gives empty bytes, not an error.
    return QByteArray::fromHex(relayVectors().value(QLatin1String(key)).toString().toLatin1());
}

BitchatFrame vectorFrame(const char *name)
{
    const QByteArray bytes = QByteArray::fromHex(
        relayVectors().value(QLatin1String("frames")).toObject().value(QLatin1String(name)).toString().toLatin1());
    const auto frame = BitchatFrame::tryDecode(bytes);
    EXPECT_TRUE(frame) << name;
    // The failure is already recorded under the frame's name; the empty frame only lets the caller
    // run on.
    return frame ? *frame : BitchatFrame::v1({}, other, 0, 0, 2);
}

// Set during static initialisation. Going through relayVectors() is what makes this work, since
// its local static is built on that first call.
const std::int64_t vectorTime = std::int64_t(relayVectors().value(QLatin1String("time")).toDouble());

// The key lookups of one sender: the keys known for it (or none) and whether the reads hold.
struct KeyWorld {
    // The Noise public key first, the signing public key second; empty for an unknown sender.
    std::optional<std::pair<QByteArray, QByteArray>> known;
    // Both flags are read at each check and not copied, so a test can let a read lapse after
    // verify() has returned. The KeyWorld must therefore outlive the authentication.
    bool lookedCurrent = true;
    bool privateCurrent = true;
    int lookups = 0;
    std::function<void()> duringLookup;

    BitchatPublicKeyLookup lookup()
    {
        // The sender id is ignored and the same keys are given for anyone. As a coroutine, the
        // lambda reaches its captures through the closure, so the returned function has to live
        // until the task ends.
        return [this](QByteArray) -> QCoro::Task<BitchatPublicKeyReadPtr> {
            ++lookups;
            // Runs in the middle of a verification, which lets a test change the world between the
            // check before the lookup and the one after it.
            if (duringLookup) {
                duringLookup();
            }
            BitchatPublicKeysPtr keys;
            if (known) {
                keys = std::make_shared<BitchatPublicKeys>([] { return true; }, known->first, known->second);
            }
            // An unknown sender still gets a read, only with null keys in it.
            co_return std::make_shared<BitchatPublicKeyRead>(keys, [this] { return lookedCurrent; });
        };
    }
    BitchatPublicKeyLookup privateRead()
    {
        return [this](QByteArray) -> QCoro::Task<BitchatPublicKeyReadPtr> {
            // Carries no keys, only the question whether the private state still holds.
            co_return std::make_shared<BitchatPublicKeyRead>(nullptr, [this] { return privateCurrent; });
        };
    }
    void knowThePeer() { known = std::pair{vectorBytes("noisePublicKey"), vectorBytes("signingPublicKey")}; }
};

// Reduces the authentication to a yes or no and drops it; tests of later lapses have to call
// verify() themselves.
bool passes(KeyWorld &world, const BitchatFrame &frame, std::int64_t now, BitchatGuard purpose = [] { return true; })
{
    return test::run(BitchatRelayAuthenticationPolicy::verify(std::move(purpose), world.lookup(), frame,
                                                              world.privateRead(), now))
           != nullptr;
}

BitchatFrame fragmentCarrying(int innerType, int payloadBytes = 64)
{
    // Eight leading bytes, four for index and count, then the inner type at offset 12 and the data
    // after it.
    QByteArray payload = QByteArray::fromHex("f0e1d2c3b4a59687");
    // Index 0 of 3, then the inner type.
    payload.append(QByteArray::fromHex("00000003")).append(char(innerType));
    payload.append(QByteArray(payloadBytes, 'd'));
    return BitchatFrame::v1(payload, other, 1, 7, 32);
}

TEST(BitchatRelayAuthentication, ChecksTheSignedTimeWindows)
{
    struct Case {
        const char *frame;
        // Positive when the frame is older than the clock, negative when it comes from ahead of
        // it.
        std::int64_t nowMinusFrame;
        bool passes;
    };
    // A message may be up to 120 s off in either direction. The ephemeral frame may be 29 s old
    // but not 31 s, yet it passes when 60 s ahead, so its shorter limit applies to age alone. The
    // directed one is refused even with no offset.
    const Case cases[] = {
        {"message", 0, true},
        {"message", 120'000, true},
        {"message", -120'000, true},
        {"message", 121'000, false},
        {"message", -121'000, false},
        {"ephemeral", 29'000, true},
        {"ephemeral", 31'000, false},
        {"ephemeral", -60'000, true},
        {"ephemeralDirected", 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.frame) + " at " + std::to_string(c.nowMinusFrame));
        KeyWorld world;
        world.knowThePeer();
        EXPECT_EQ(passes(world, vectorFrame(c.frame), vectorTime + c.nowMinusFrame), c.passes);
    }
    KeyWorld world;
    world.knowThePeer();
    // A negative current time is refused whatever the frame says.
    EXPECT_FALSE(passes(world, vectorFrame("message"), -1));
}

TEST(BitchatRelayAuthentication, TakesTheKeysOfTheSenderOrOfItsOwnAnnouncement)
{
    struct Case {
        const char *name;
        const char *frame;
        bool peerKnown;
        bool passes;
    };
    // An announcement brings its own keys, so an unknown sender can pass with it, but those keys
    // must fit the sender id and agree with the keys already known. Other signed frames depend on
    // the lookup.
    const Case cases[] = {
        {"known sender", "message", true, true},
        {"unknown sender", "message", false, false},
        {"signed by another key", "messageByOtherKey", true, false},
        {"unsigned", "messageUnsigned", true, false},
        {"announcement of an unknown sender verifies with its own keys", "announce", false, true},
        {"announcement agreeing with the known keys", "announce", true, true},
        {"announcement under another sender id", "announceWrongSender", false, false},
        {"announcement of other keys than the known ones", "announceOtherKey", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        KeyWorld world;
        if (c.peerKnown) {
            world.knowThePeer();
        }
        EXPECT_EQ(passes(world, vectorFrame(c.frame), vectorTime), c.passes);
    }

    // Known keys whose Noise key is not the sender's own are no keys of it.
    KeyWorld wrongNoise;
    // The signing key is the right one, so the signature alone would fit; the foreign Noise key is
    // what makes the frame fail.
    wrongNoise.known = std::pair{QByteArray(32, 'n'), vectorBytes("signingPublicKey")};
    EXPECT_FALSE(passes(wrongNoise, vectorFrame("message"), vectorTime));
}

TEST(BitchatRelayAuthentication, PassesFragmentsUncheckedButNotTheNeverRelayedTypes)
{
    struct Case {
        int innerType;
        bool passes;
    };
    // Types 33 and 160 are the ones decide() does not relay either, so a fragment must not carry
    // them past it; 32 would be a fragment inside a fragment. The frames are stamped 1, far from
    // vectorTime, which shows that no time window applies to them.
    for (const Case c : {Case{2, true}, Case{1, true}, Case{17, true}, Case{32, false}, Case{33, false},
                         Case{160, false}}) {
        SCOPED_TRACE(c.innerType);
        KeyWorld world;
        EXPECT_EQ(passes(world, fragmentCarrying(c.innerType), vectorTime), c.passes);
        // Fragments are judged from their payload alone, without asking for keys.
        EXPECT_EQ(world.lookups, 0);
    }
    KeyWorld world;
    // Five bytes end before offset 12, so there is no inner type to judge and the fragment is
    // refused.
    EXPECT_FALSE(passes(world, BitchatFrame::v1("short", other, 1, 7, 32), vectorTime));
    // Unsigned kinds pass without a key.
    EXPECT_TRUE(passes(world, BitchatFrame::v1("hello", other, 1, 7, 17), vectorTime));
    EXPECT_EQ(world.lookups, 0);
}

TEST(BitchatRelayAuthentication, RefusesOnceThePurposeOrAKeyReadLapses)
{
    KeyWorld world;
    world.knowThePeer();
    EXPECT_FALSE(passes(world, vectorFrame("message"), vectorTime, [] { return false; }));
    // A fragment needs no key, but it still needs the purpose to hold.
    EXPECT_FALSE(passes(world, fragmentCarrying(2), vectorTime, [] { return false; }));

    bool purpose = true;
    // The purpose holds at the start and lapses during the lookup, so this passes only if it is
    // asked again after the keys have come back.
    world.duringLookup = [&] { purpose = false; };
    EXPECT_FALSE(passes(world, vectorFrame("message"), vectorTime, [&] { return purpose; }));

    KeyWorld staleLookup;
    staleLookup.knowThePeer();
    // The right keys are returned, but the read that brought them no longer holds.
    staleLookup.lookedCurrent = false;
    EXPECT_FALSE(passes(staleLookup, vectorFrame("message"), vectorTime));

    KeyWorld stalePrivate;
    stalePrivate.knowThePeer();
    stalePrivate.privateCurrent = false;
    EXPECT_FALSE(passes(stalePrivate, vectorFrame("message"), vectorTime));

    // The authentication of a signed frame lasts while the private read does.
    KeyWorld lasting;
    lasting.knowThePeer();
    // Called directly, as passes() would discard the authentication that is watched here.
    const BitchatRelayAuthenticationPtr authentication = test::run(BitchatRelayAuthenticationPolicy::verify(
        [] { return true; }, lasting.lookup(), vectorFrame("message"), lasting.privateRead(), vectorTime));
    ASSERT_TRUE(authentication);
    EXPECT_TRUE(authentication->current());
    lasting.privateCurrent = false;
    EXPECT_FALSE(authentication->current());
    // Once seen as lapsed, it stays so even though the read holds again.
    lasting.privateCurrent = true;
    EXPECT_FALSE(authentication->current());
}

TEST(BitchatRelayAuthentication, StaysRetiredAfterItsCheckThrewOnce)
{
    int calls = 0;
    BitchatRelayAuthentication authentication([&] {
        // The second call throws, and current() turns that into false. The third answer comes
        // without asking the check again, which is why the count ends at 2.
        if (++calls == 2) {
            throw std::runtime_error("gone");
        }
        return true;
    });
    EXPECT_TRUE(authentication.current());
    EXPECT_FALSE(authentication.current());
    EXPECT_FALSE(authentication.current());
    EXPECT_TRUE(authentication.isRetired());
    EXPECT_EQ(calls, 2);
}

TEST(BitchatRelayAuthentication, VerifiesBoardRecords)
{
    const QJsonObject boards = relayVectors().value(QLatin1String("boards")).toObject();
    // Without records the loop below would pass without testing anything.
    ASSERT_FALSE(boards.isEmpty());
    for (auto it = boards.begin(); it != boards.end(); ++it) {
        SCOPED_TRACE(it.key().toStdString());
        const QJsonObject board = it.value().toObject();
        const QByteArray record = QByteArray::fromHex(board.value(QLatin1String("record")).toString().toLatin1());
        EXPECT_EQ(test::run(BitchatRelayAuthenticationPolicy::_verifyBoard(record)),
                  board.value(QLatin1String("valid")).toBool());
    }
    // Cut anywhere inside, a record never verifies, and nothing throws.
    const QByteArray post =
        QByteArray::fromHex(boards.value(QLatin1String("post")).toObject().value(QLatin1String("record"))
                                .toString()
                                .toLatin1());
    // Tries each length from 0, the empty record, to three bytes short of the whole. The signed
    // qsizetype keeps a very short record from wrapping round to a huge bound.
    for (qsizetype length = 0; length < post.size() - 2; ++length) {
        EXPECT_FALSE(BitchatRelayAuthenticationPolicy::_verifyBoardNow(post.left(length))) << length;
    }

    // No keys are known here, so a board frame has to pass on what its own record proves.
    KeyWorld world;
    EXPECT_TRUE(passes(world, vectorFrame("board"), vectorTime));
    EXPECT_FALSE(passes(world, vectorFrame("boardTampered"), vectorTime));
    // An empty payload of type 35 is refused, not let through like the unsigned kinds.
    EXPECT_FALSE(passes(world, BitchatFrame::v1({}, other, 1, 7, 35), vectorTime));
}

} // namespace
} // namespace wendl
