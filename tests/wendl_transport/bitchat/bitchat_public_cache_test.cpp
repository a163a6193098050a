/*
 * Checks a cache that records public frames already met and the keys that peers announced,
 * together with channels that look up keys in that same cache. Receiving a frame yields an event
 * but records nothing; remember() or rememberSent() does that, so an announcement has to be
 * remembered before its sender's messages pass. Key reads and events stay live after they are
 * handed out, and their current() can turn false, as when a leave is remembered or the cache
 * retires. Time is a field that the tests move by hand.
 */
#include "bitchat/bitchat_public_cache.h"

#include "bitchat_public_fixture.h"
#include "core/bytes.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/printers.h"
#include "support/vectors.h"

#include "core/json.h"

#include <gtest/gtest.h>

namespace wendl {
namespace {

using test::now;
using test::Person;

constexpr std::int64_t second = 1'000'000;

// A cache on a manual clock, and channels of `me` and of `peer` whose key lookup is that cache.
struct PublicCacheTest : ::testing::Test {
    // `now` counts milliseconds, hence the factor of 1000.
    Timestamp at = Timestamp::fromMicros(now * 1000);
    bool owned = true;
    // Initialisation follows declaration order: channelOf() copies this pointer and reads a
    // Person, so the cache and both persons must come before the two channels.
    std::shared_ptr<BitchatPublicCache> cache =
        BitchatPublicCache::create([this] { return at; }, [this] { return owned; });
    Person me = Person::make();
    Person peer = Person::make();
    std::shared_ptr<BitchatPublicChannel> mine = channelOf(me);
    std::shared_ptr<BitchatPublicChannel> peers = channelOf(peer);

    std::shared_ptr<BitchatPublicChannel> channelOf(const Person &person)
    {
        // The lookup lambda owns a reference of its own, so the channel keeps the cache alive.
        std::shared_ptr<BitchatPublicCache> keys = cache;
        return BitchatPublicChannel::create(
            [] { return true; }, [] { return true; },
            [keys](QByteArray id) -> QCoro::Task<BitchatPublicKeyReadPtr> { co_return keys->lookup(id); },
            person.snapshot, person.persona);
    }
    // Receives on the channel of `me` without remembering the event. No file guard is passed, so
    // files do not get through here.
    std::optional<BitchatPublicEvent> receive(const BitchatFrame &frame)
    {
        return test::run(mine->receive(frame, now, {}));
    }
};

TEST_F(PublicCacheTest, DuplicatesTheirCopiesAndTheOwnEcho)
{
    const BitchatFrame announce = peer.frame(1, peer.announcement());
    auto first = receive(announce);
    ASSERT_TRUE(first);
    // Receiving has recorded nothing yet, so the event is new until remember() is called.
    EXPECT_FALSE(cache->seen(*first));
    EXPECT_TRUE(cache->remember(*first));
    // A copy relayed with another hop count must keep the identity of the first, or the same
    // announcement would count as new at each relay.
    auto copy = receive(*BitchatFrame::tryDecode(announce.relayBytes(3)));
    ASSERT_TRUE(copy);
    EXPECT_EQ(BitchatPublicCache::identity(*copy), BitchatPublicCache::identity(*first));
    EXPECT_TRUE(cache->seen(*copy));
    EXPECT_FALSE(cache->remember(*copy));

    // A message of mine, recorded as sent, is seen when it comes back.
    const BitchatPreparedPublic sent = test::run(mine->_prepareMessage(QStringLiteral("hi"), now));
    EXPECT_TRUE(cache->rememberSent(sent));
    EXPECT_FALSE(cache->rememberSent(sent));
    EXPECT_FALSE(cache->rememberSent(test::run(mine->prepareAnnouncement(QStringLiteral("Me"), {}, std::nullopt, now))))
        << "only messages and files";
    // Both channels share one cache, and my own announcement has not been remembered in it, so
    // even the peer's channel cannot verify my frame.
    auto echo = test::run(peers->receive(*BitchatFrame::tryDecode(sent.frame.bytes()), now, {}));
    ASSERT_FALSE(echo) << "the peer does not know my keys yet";
    // From here on this local hides the fixture's channel of the same name.
    auto mine = test::run(peers->receive(me.frame(1, me.announcement()), now, {}));
    ASSERT_TRUE(mine);
    ASSERT_TRUE(cache->remember(*mine));
    echo = test::run(peers->receive(*BitchatFrame::tryDecode(sent.frame.relayBytes(2)), now, {}));
    ASSERT_TRUE(echo);
    // The identity recorded from the prepared frame must equal that of the received event, though
    // one was never received and the other came back relayed.
    EXPECT_TRUE(cache->seen(*echo));
    EXPECT_FALSE(cache->remember(*echo));
}

TEST_F(PublicCacheTest, AnnouncedKeysUntilTheLeave)
{
    const QByteArray id = peer.snapshot->peerId();
    BitchatPublicKeyReadPtr none = cache->lookup(id);
    EXPECT_FALSE(none->keys());
    // Having no keys is a valid answer as well: the read is current until an announcement
    // overtakes it.
    EXPECT_TRUE(none->current());
    EXPECT_FALSE(receive(peer.frame(2, "before"))) << "no keys yet";

    auto announce = receive(peer.frame(1, peer.announcement()));
    ASSERT_TRUE(announce);
    EXPECT_TRUE(announce->current());
    EXPECT_TRUE(cache->remember(*announce));
    EXPECT_FALSE(announce->current()) << "its keyless read ended once the cache recorded it";
    EXPECT_FALSE(none->current()) << "a keyless read ends at any announcement";
    EXPECT_EQ(cache->retainedHintAuthors(), QStringList{hexEncode(id)});

    BitchatPublicKeyReadPtr known = cache->lookup(id);
    ASSERT_TRUE(known->keys());
    EXPECT_EQ(known->keys()->signingKey(), peer.snapshot->signingPublicKey());
    auto message = receive(peer.frame(2, "after"));
    ASSERT_TRUE(message);
    EXPECT_EQ(message->text, QStringLiteral("after"));
    EXPECT_TRUE(cache->remember(*message));
    // Remembering a message does not touch the keys, so reads of them go on.
    EXPECT_TRUE(known->current());

    auto leave = receive(peer.frame(3, ""));
    ASSERT_TRUE(leave);
    EXPECT_TRUE(cache->remember(*leave));
    EXPECT_FALSE(known->current());
    // The message was verified with keys that the leave has withdrawn, so its event ends along
    // with the key read.
    EXPECT_FALSE(message->current());
    EXPECT_FALSE(cache->lookup(id)->keys());
    EXPECT_TRUE(cache->retainedHintAuthors().isEmpty());

    // Seven bytes are one short of a peer ID. That raises an error instead of giving a keyless
    // read.
    wendl::test::expectError<FormatError>([&] { cache->lookup(QByteArray(7, 'x')); },
                                          QStringLiteral("Invalid original Bitchat public peer ID"));
}

TEST_F(PublicCacheTest, EntriesLiveThreeHundredSeconds)
{
    auto announce = receive(peer.frame(1, peer.announcement()));
    ASSERT_TRUE(announce);
    ASSERT_TRUE(cache->remember(*announce));
    auto message = receive(peer.frame(2, "hi"));
    ASSERT_TRUE(message);
    ASSERT_TRUE(cache->remember(*message));
    // The lifetime is inclusive: at exactly 300 × 1,000,000 µs message and keys are still there,
    // and one microsecond later both are gone.
    at = at.plusMicros(300 * second);
    EXPECT_TRUE(cache->maintain());
    EXPECT_TRUE(cache->seen(*message));
    EXPECT_TRUE(cache->lookup(peer.snapshot->peerId())->keys());
    at = at.plusMicros(1);
    EXPECT_TRUE(cache->maintain());
    EXPECT_EQ(cache->entryCount(), 0);
    EXPECT_FALSE(cache->lookup(peer.snapshot->peerId())->keys());
}

TEST_F(PublicCacheTest, TheThousandAndFirstEntryTrimsTo750OldestFirst)
{
    std::vector<BitchatPreparedPublic> sent;
    for (int n = 0; n < 1001; ++n) {
        // The number as text makes the frames differ although they share one time; equal frames
        // would be refused as duplicates.
        sent.push_back(test::run(mine->_prepareMessage(QString::number(n), now)));
        ASSERT_TRUE(cache->rememberSent(sent.back()));
        // For n = 0 to 999 the count rises from 1 to 1000. At n = 1000 it would be 1001, and the
        // trim brings it down to 750.
        EXPECT_EQ(cache->entryCount(), n < 1000 ? n + 1 : 750);
    }
    EXPECT_FALSE(cache->rememberSent(sent[1000]));
    // 1001 − 750 = 251 entries went, numbers 0 to 250. So 251 is the oldest one kept and is
    // refused as known, while 250 is accepted again. That probe comes last because it adds an
    // entry.
    EXPECT_FALSE(cache->rememberSent(sent[251]));
    EXPECT_TRUE(cache->rememberSent(sent[250])) << "the oldest went";
}

TEST_F(PublicCacheTest, RetiresForGood)
{
    auto announce = receive(peer.frame(1, peer.announcement()));
    ASSERT_TRUE(announce);
    ASSERT_TRUE(cache->remember(*announce));
    BitchatPublicKeyReadPtr known = cache->lookup(peer.snapshot->peerId());
    at = at.plusMicros(-1);
    EXPECT_FALSE(cache->maintain()) << "the clock ran backwards";
    EXPECT_TRUE(cache->isRetired());
    // The clock is put right again to show that retirement does not depend on it any longer.
    at = at.plusMicros(1);
    EXPECT_FALSE(known->current());
    EXPECT_TRUE(cache->retainedHintAuthors().isEmpty());
    // The channel's own guards still answer true, so this refusal comes through the key read of
    // the retired cache.
    wendl::test::expectError<StateError>([&] { receive(peer.frame(3, "")); },
                                         QStringLiteral("Retired original Bitchat public purpose"));
    EXPECT_FALSE(cache->lookup(peer.snapshot->peerId())->current());

    // A guard that answers false, or that asks the cache again, retires another.
    auto other = BitchatPublicCache::create([this] { return at; }, [] { return false; });
    EXPECT_FALSE(other->maintain());
    EXPECT_TRUE(other->isRetired());
    std::shared_ptr<BitchatPublicCache> reentrant;
    // Captured by reference because the pointer is assigned after create() returns. If the inner
    // maintain() answers false, the negation makes the guard answer true, so the retirement is
    // then due to the nested call and not to the guard's answer.
    reentrant = BitchatPublicCache::create([this] { return at; }, [&] { return !reentrant->maintain(); });
    EXPECT_FALSE(reentrant->maintain());
    EXPECT_TRUE(reentrant->isRetired());
}

// The scripted peer's frames, packed by an independent encoder: accepted, remembered once, and their
// copies seen.
TEST_F(PublicCacheTest, TheScriptedPeersFrames)
{
    const Json v = json::parse(test::readVector(QStringLiteral("bitchat/public.json")));
    const auto frameOf = [&](const char *name) {
        return *BitchatFrame::tryDecode(QByteArray::fromHex(QByteArray::fromStdString(v[name]["frame"].get<std::string>())));
    };
    const std::int64_t time = v["time"].get<std::int64_t>();
    const QByteArray sender = QByteArray::fromHex(QByteArray::fromStdString(v["sender"].get<std::string>()));
    for (const char *name : {"announce", "message", "leave", "file"}) {
        // Comparing the signed bytes first shows a difference in layout here, where it would
        // otherwise appear as a frame that is not accepted.
        EXPECT_EQ(frameOf(name).signaturePreimage().toHex().toStdString(), v[name]["preimage"].get<std::string>()) << name;
    }
    // Hides the fixture's receive(): the clock follows the vector's time plus 1000 ms, and a file
    // guard is passed because the file frame needs one.
    const auto receive = [&](const char *name) {
        return test::run(mine->receive(frameOf(name), time + 1000, {}, [] { return true; }));
    };
    auto announce = receive("announce");
    ASSERT_TRUE(announce);
    ASSERT_EQ(announce->kind, BitchatPublicKind::announce);
    EXPECT_EQ(announce->announcement->nickname(), QString::fromStdString(v["nickname"].get<std::string>()));
    EXPECT_TRUE(cache->remember(*announce));
    EXPECT_EQ(cache->lookup(sender)->keys()->signingKey().toHex().toStdString(),
              v["signingPublicKey"].get<std::string>());

    auto message = receive("message");
    ASSERT_TRUE(message);
    EXPECT_EQ(message->text, QString::fromStdString(v["text"].get<std::string>()));
    EXPECT_TRUE(cache->remember(*message));
    auto copy = receive("messageTtl3");
    ASSERT_TRUE(copy);
    EXPECT_TRUE(cache->seen(*copy));
    EXPECT_FALSE(cache->remember(*copy));

    auto file = receive("file");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->filePacket->fileName(), QStringLiteral("pat.jpg"));
    // The leave has to come last, since remembering it removes the keys the other frames are
    // verified with.
    auto leave = receive("leave");
    ASSERT_TRUE(leave);
    EXPECT_EQ(leave->kind, BitchatPublicKind::leave);
    EXPECT_TRUE(cache->remember(*leave));
    EXPECT_FALSE(cache->lookup(sender)->keys());
}

} // namespace
} // namespace wendl
