/*
 * Checks the channel that turns public frames into verified events and prepares signed frames of
 * its own. The fixture serves as its key source, can hold a lookup at a gate, and collects the
 * reasons for refusal that the channel reports. Guards passed in as lambdas keep their say after a
 * call has returned, so an event or a prepared frame can stop being current later. Receiving and
 * preparing are separate lanes with one operation at a time, where a second one fails at once and
 * an SOS waits its turn.
 */
#include "bitchat/bitchat_public_channel.h"

#include "bitchat_public_fixture.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/printers.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace wendl {
namespace {

using test::Person;
using test::now;

// The channel of `me`, whose key lookup answers from `known` and whose rejections are recorded.
struct PublicChannelTest : ::testing::Test {
    Person me = Person::make();
    Person peer = Person::make();
    std::map<QByteArray, BitchatPublicKeysPtr> known;
    std::vector<BitchatIngressRejection> rejected;
    // Empty lets lookups answer straight away; once set, a receive hangs at its key lookup until
    // the gate completes.
    std::optional<Completer<void>> lookupGate;
    bool publishing = true;
    // Declared last because it needs `me`, and because its lambdas point back into the fixture:
    // the members they read are set up before it and destroyed after it.
    std::shared_ptr<BitchatPublicChannel> channel = BitchatPublicChannel::create(
        [] { return true; }, [this] { return publishing; },
        [this](QByteArray id) -> QCoro::Task<BitchatPublicKeyReadPtr> {
            if (lookupGate) {
                co_await lookupGate->future();
            }
            auto found = known.find(id);
            // An unknown sender gets a read without keys, not a null pointer.
            co_return std::make_shared<BitchatPublicKeyRead>(found == known.end() ? nullptr : found->second,
                                                             [] { return true; });
        },
        me.snapshot, me.persona, [this](BitchatIngressRejection reason) { rejected.push_back(reason); });

    // Puts the keys straight into the lookup, so a test can send messages without announcing the
    // person first.
    void know(const Person &person)
    {
        known[person.snapshot->peerId()] = std::make_shared<BitchatPublicKeys>(
            [] { return true; }, person.snapshot->noisePublicKey(), person.snapshot->signingPublicKey());
    }
    // The file guard here always agrees, so a file is judged by its frame and the clock alone.
    // `at` is the receiver's clock in milliseconds.
    std::optional<BitchatPublicEvent> receive(const BitchatFrame &frame, std::int64_t at = now)
    {
        return test::run(channel->receive(frame, at, {}, [] { return true; }));
    }
};

TEST_F(PublicChannelTest, ReceivedFramesAndWhatIsReported)
{
    know(peer);
    const Person stranger = Person::make();
    Person impostor = Person::make();
    // Pairs the peer's Noise key, from which its ID comes, with somebody else's signing key. The
    // ID alone looks right, so the refusal must come from the signing key.
    const auto mismatched = BitchatAnnouncement::local(QStringLiteral("Eve"), peer.snapshot->noisePublicKey(),
                                                       std::nullopt, impostor.snapshot->signingPublicKey())
                                .encode();
    QByteArray forged = peer.file().byteArray();
    // Flips the lowest bit of the first byte after the payload. The frame still decodes, but its
    // signature no longer holds.
    forged[peer.file().payloadEnd()] = char(forged[peer.file().payloadEnd()] ^ 1);

    struct Case {
        const char *what;
        BitchatFrame frame;
        std::int64_t at;
        // Empty means that no event is expected.
        std::optional<BitchatPublicKind> kind;
        std::vector<BitchatIngressRejection> reported;
    };
    using R = BitchatIngressRejection;
    // The time window is inclusive: 120,000 ms either way passes and 120,001 does not. Where a
    // reason is reported, the frame is a file from someone else; refused texts, leaves and
    // announcements, and my own unsigned file, leave the list empty. A frame time of -1 reads as
    // 2^64 − 1 when unsigned, so it must not pass for a time just before zero.
    const std::vector<Case> cases = {
        {"own message", me.frame(2, "hi"), now, {}, {}},
        {"own unsigned file", me.file(now, false), now, {}, {}},
        {"message 120000 ms ahead", peer.frame(2, "hi", now + 120'000), now, BitchatPublicKind::message, {}},
        {"message 120000 ms behind", peer.frame(2, "hi", now - 120'000), now, BitchatPublicKind::message, {}},
        {"file 120001 ms ahead", peer.file(now + 120'001), now, {}, {R::timestamp}},
        {"message 120001 ms behind", peer.frame(2, "hi", now - 120'001), now, {}, {}},
        {"a negative receiver clock", peer.file(), -1, {}, {R::timestamp}},
        {"a frame time near 2^64", peer.frame(2, "hi", -1), now, {}, {}},
        {"unsigned file", peer.file(now, false), now, {}, {R::signatureMissing}},
        {"unsigned text", peer.frame(2, "hi", now, false), now, {}, {}},
        {"to one recipient", peer.frame(2, "hi", now, true, {QByteArray(8, 'r'), false}), now, {}, {}},
        {"a source route request", peer.frame(2, "hi", now, true, {std::nullopt, true}), now, {}, {}},
        {"another type", peer.frame(4, "hi"), now, {}, {}},
        {"stranger's announcement", stranger.frame(1, stranger.announcement()), now, BitchatPublicKind::announce, {}},
        {"stranger's message", stranger.frame(2, "hi"), now, {}, {}},
        {"stranger's file", stranger.file(), now, {}, {R::senderKeyMissing}},
        {"known peer, other signing key", peer.frame(1, mismatched), now, {}, {}},
        {"forged signature", *BitchatFrame::tryDecode(forged), now, {}, {R::signatureInvalid}},
        {"file", peer.file(), now, BitchatPublicKind::file, {}},
        {"leave", peer.frame(3, ""), now, BitchatPublicKind::leave, {}},
        {"leave with a payload", peer.frame(3, "x"), now, {}, {}},
        {"malformed text", peer.frame(2, "\xff"), now, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture appends to this list, so reasons from the case before would be counted
        // again.
        rejected.clear();
        const auto event = receive(c.frame, c.at);
        ASSERT_EQ(event.has_value(), c.kind.has_value());
        if (event) {
            EXPECT_EQ(event->kind, *c.kind);
            EXPECT_TRUE(event->current());
        }
        EXPECT_EQ(rejected, c.reported);
    }
    // The accented letter takes two bytes in UTF-8, which shows that the payload is decoded and
    // not copied byte by byte.
    const auto message = receive(peer.frame(2, "héllo"));
    ASSERT_TRUE(message);
    EXPECT_EQ(message->text, QStringLiteral("héllo"));
}

TEST_F(PublicChannelTest, FilesNeedTheCallersFileGuard)
{
    know(peer);
    // The same file passes below, so the missing file guard is the sole ground for this refusal.
    EXPECT_FALSE(test::run(channel->receive(peer.file(), now, {})));
    EXPECT_EQ(rejected, std::vector<BitchatIngressRejection>{BitchatIngressRejection::mediaPurpose});
    bool fileValid = true;
    auto event = test::run(channel->receive(peer.file(), now, {}, [&] { return fileValid; }));
    ASSERT_TRUE(event);
    ASSERT_TRUE(event->filePacket);
    // The event keeps asking the guard, so a file already delivered ends when the guard turns
    // false.
    fileValid = false;
    EXPECT_FALSE(event->current());
}

TEST_F(PublicChannelTest, LanesOneReceiveAndOnePrepareAtATime)
{
    know(peer);
    lookupGate.emplace();
    Future<std::optional<BitchatPublicEvent>> first = share(channel->receive(peer.frame(2, "hi"), now, {}));
    // Lets the first receive get as far as the gate; without this the second one might not find
    // the lane taken.
    test::settle();
    ASSERT_FALSE(first.isReady());
    test::expectError<StateError>([&] { test::run(channel->receive(peer.frame(2, "hi"), now, {})); },
                                  QStringLiteral("Bitchat public operation unavailable"));
    // The receive still hangs at its lookup, so the success of this prepare shows that the lanes
    // do not block each other.
    const auto packet = BitchatFilePacket::local("photo", QStringLiteral("a.jpg"), QStringLiteral("image/jpeg"));
    const BitchatPreparedPublic file = test::run(channel->prepareFile(packet, {}, now));
    EXPECT_EQ(file.frame.type(), 34);
    lookupGate->complete();
    EXPECT_TRUE(test::run(first));

    // Two prepares: the second fails at once, an SOS copy waits for its turn. The others start
    // from inside the first one's purpose, while it is in flight.
    std::optional<Future<BitchatPreparedPublic>> second, sos, retired;
    const auto purpose = [&] {
        // A purpose may be asked more than once in one prepare. This test makes sure the three
        // extra operations are started a single time.
        if (!second) {
            second = share(channel->_prepareMessage(QStringLiteral("b"), now));
            sos = share(channel->prepareSosMessage(QStringLiteral("SOS"), [] { return true; }, 3, now));
            // Its own guard answers false, so this copy fails with the SOS message instead of the
            // one for a busy lane.
            retired = share(channel->prepareSosMessage(QStringLiteral("SOS"), [] { return false; }, 3, now));
        }
        return true;
    };
    test::run(channel->_prepareMessage(QStringLiteral("a"), now, 7, purpose));
    test::expectError<StateError>([&] { test::run(*second); }, QStringLiteral("Bitchat public operation unavailable"));
    test::expectError<StateError>([&] { test::run(*retired); }, QStringLiteral("Original SOS retired"));
    EXPECT_EQ(test::run(*sos).frame.ttl(), 3);
}

TEST_F(PublicChannelTest, PreparedFramesAndTheirBounds)
{
    const BitchatPreparedPublic announce =
        test::run(channel->prepareAnnouncement(QStringLiteral("Me"), {}, std::nullopt, now));
    EXPECT_EQ(announce.frame.type(), 1);
    EXPECT_EQ(announce.frame.ttl(), 7);
    EXPECT_EQ(announce.frame.sender(), me.snapshot->peerId());
    EXPECT_TRUE(BitchatSigning::verifyNow(announce.frame, me.snapshot->signingPublicKey()));
    EXPECT_TRUE(announce.scope->current());

    // 99 bytes is the longest text that passes; the table below starts with 100.
    EXPECT_EQ(test::run(channel->_prepareMessage(QString(99, u'a'), now)).frame.payloadSection().size(), 99);
    // The hop budget runs from 0 to 7, so 0 is a valid value and not a request for the default.
    EXPECT_EQ(test::run(channel->_prepareMessage(QStringLiteral("x"), now, 0)).frame.ttl(), 0);
    struct Case {
        // A function and not a task, so that each operation starts inside expectError and after
        // the case before it has ended.
        std::function<QCoro::Task<BitchatPreparedPublic>()> prepare;
        const char *message;
    };
    // Fifty é are 100 bytes in UTF-8 though just 50 characters, and they are refused with another
    // message than 100 plain letters. 0xd800 is half of a surrogate pair and has no UTF-8 form by
    // itself.
    const std::vector<Case> cases = {
        {[&] { return channel->_prepareMessage(QString(100, u'a'), now); }, "Bitchat public part exceeds its byte bound"},
        {[&] { return channel->_prepareMessage(QString(50, u'é'), now); }, "Invalid exact Bitchat public text"},
        {[&] { return channel->_prepareMessage(QString(1, QChar(0xd800)), now); }, "Invalid exact Bitchat public text"},
        {[&] { return channel->prepareAnnouncement(QString(26, u'n'), {}, std::nullopt, now); },
         "Bitchat nickname exceeds its byte bound"},
        {[&] { return channel->_prepareMessage(QStringLiteral("x"), now, 8); }, "Invalid original Bitchat hop budget"},
        {[&] { return channel->_prepareMessage(QStringLiteral("x"), now, -1); }, "Invalid original Bitchat hop budget"},
    };
    for (const Case &c : cases) {
        test::expectError<FormatError>([&] { test::run(c.prepare()); }, QString::fromLatin1(c.message));
    }
    // The first key is one byte short of 32, and the constructor itself refuses it.
    test::expectError<FormatError>([] { BitchatPublicKeys([] { return true; }, QByteArray(31, 'k'), QByteArray(32, 'k')); },
                                   QStringLiteral("Invalid Bitchat public key"));

    // A channel that may not publish (the room's ingress) only receives.
    publishing = false;
    // The frame was prepared earlier, but its scope still follows the publishing guard.
    EXPECT_FALSE(announce.scope->current());
    test::expectError<StateError>([&] { test::run(channel->_prepareMessage(QStringLiteral("x"), now)); },
                                  QStringLiteral("Retired original Bitchat public purpose"));
    know(peer);
    // Receiving does not depend on the publishing guard, which is false here.
    EXPECT_TRUE(receive(peer.frame(2, "hi")));
}

TEST_F(PublicChannelTest, ARotatedPersonaEndsTheChannelAndItsEvents)
{
    // The peer is not in `known`: an announcement brings its own keys, so it passes without an
    // entry there.
    auto event = receive(peer.frame(1, peer.announcement()));
    ASSERT_TRUE(event);
    // Closes the persona behind the channel's back. The channel has to find out through the
    // persona, and the event falls with it.
    test::run(toTask(me.persona->close()));
    EXPECT_FALSE(channel->current());
    EXPECT_TRUE(channel->isClosed());
    EXPECT_FALSE(event->current());
    // Closing a channel that has already ended must still complete without an error.
    test::run(toTask(channel->close()));
    test::expectError<StateError>([&] { test::run(channel->receive(peer.frame(2, "hi"), now, {})); },
                                  QStringLiteral("Bitchat public operation unavailable"));
}

TEST_F(PublicChannelTest, AnEventEndsWithItsKeyRead)
{
    bool readValid = true;
    // A channel of its own is needed because the fixture's lookup hands out reads that stay
    // current for good.
    auto keyless = BitchatPublicChannel::create(
        [] { return true; }, [] { return true; },
        [&](QByteArray) -> QCoro::Task<BitchatPublicKeyReadPtr> {
            co_return std::make_shared<BitchatPublicKeyRead>(nullptr, [&] { return readValid; });
        },
        me.snapshot, me.persona);
    auto event = test::run(keyless->receive(peer.frame(1, peer.announcement()), now, {}));
    ASSERT_TRUE(event);
    EXPECT_TRUE(event->current());
    // Nothing else changes here, neither guards nor persona nor frame, so the event can end just
    // through its key read.
    readValid = false;
    EXPECT_FALSE(event->current());
}

} // namespace
} // namespace wendl
