/*
 * Feeds frames made by generated persons through a real `BitchatPublicChannel` and hands the
 * resulting events to a `BitchatPresence`, then reads the people list back. The tests share a
 * hand-moved clock `at`, a flag `valid` and the key table `known`, all read through lambdas, so a
 * changed value counts from the next call on. A sender's keys go into `known` before its frame is
 * received.
 */
#include "transport/bitchat/bitchat_presence.h"

#include "transport/ble/ble_bitchat_link.h"

#include "core/bytes.h"
#include "support/async_test_support.h"
#include "support/printers.h"
#include "wendl_transport/bitchat/bitchat_public_fixture.h"

#include <gtest/gtest.h>

using namespace wendloper;
using wendl::test::Person;
using wendl::test::now;

namespace {

// In microseconds, the unit `plusMicros` takes.
constexpr std::int64_t second = 1'000'000;

// A presence on a manual clock with one attached link, fed through a channel that knows every
// announcer's keys once announced.
struct PresenceTest : ::testing::Test {
    // `now` is in milliseconds. The channel keeps getting this fixed `now`, so moving `at` ages
    // people in the presence but not frames in the channel.
    wendl::Timestamp at = wendl::Timestamp::fromMicros(now * 1000);
    bool valid = true;
    BitchatPresence presence{[this] { return at; }, [this] { return valid; }};
    Person me = Person::make();
    std::map<QByteArray, wendl::BitchatPublicKeysPtr> known;
    // Declared after `known` and `me`, which it uses. An unknown id yields a read that holds null
    // keys.
    std::shared_ptr<wendl::BitchatPublicChannel> channel = wendl::BitchatPublicChannel::create(
        [] { return true; }, [] { return true; },
        [this](QByteArray id) -> QCoro::Task<wendl::BitchatPublicKeyReadPtr> {
            auto found = known.find(id);
            co_return std::make_shared<wendl::BitchatPublicKeyRead>(found == known.end() ? nullptr : found->second,
                                                                    [] { return true; });
        },
        me.snapshot, me.persona);
    // Has no host; here it serves as the identity that `attach` and `detach` work with.
    std::shared_ptr<BleBitchatLink> link = std::make_shared<BleBitchatLink>(
        std::weak_ptr<BleBitchatHost>(), QStringLiteral("d1"), BleRole::central, nullptr, nullptr, nullptr);

    void SetUp() override { ASSERT_TRUE(presence.attach(link)); }

    // The payload types used here are 1 for an announcement, 2 for a message and 3 for a leave.
    wendl::BitchatPublicEvent event(const Person &from, int type, const QByteArray &payload)
    {
        auto received = wendl::test::run(channel->receive(from.frame(type, payload), now, {}));
        EXPECT_TRUE(received);
        return *received;
    }
    // Returns what `remember` says: false when the list is full or the presence has retired.
    bool announce(const Person &from, const QString &nickname = QStringLiteral("Ann"))
    {
        known[from.snapshot->peerId()] = std::make_shared<wendl::BitchatPublicKeys>(
            [] { return true; }, from.snapshot->noisePublicKey(), from.snapshot->signingPublicKey());
        return presence.remember(event(from, 1, from.announcement(nickname)));
    }
    QStringList ids()
    {
        QStringList out;
        for (const BitchatPerson &person : presence.people()) {
            out << person.peerId;
        }
        return out;
    }
};

TEST_F(PresenceTest, AnnouncersMessagesAndLeaves)
{
    const Person ann = Person::make();
    const Person bob = Person::make();
    // Bob's keys are entered by hand, without an announcement, so his message passes the channel
    // and the refusal comes from the presence.
    known[bob.snapshot->peerId()] = std::make_shared<wendl::BitchatPublicKeys>(
        [] { return true; }, bob.snapshot->noisePublicKey(), bob.snapshot->signingPublicKey());
    EXPECT_FALSE(presence.remember(event(bob, 2, "hello"))) << "a sender who never announced";
    EXPECT_TRUE(presence.people().isEmpty());

    // The zero-width space is dropped, the ends are trimmed and the inner run of spaces becomes
    // one.
    ASSERT_TRUE(announce(ann, QStringLiteral("  Ann\u200b  Lee ")));
    const auto people = presence.people();
    ASSERT_EQ(people.size(), 1);
    EXPECT_EQ(people[0].peerId, wendl::hexEncode(ann.snapshot->peerId()));
    EXPECT_EQ(people[0].nickname, QStringLiteral("Ann Lee"));
    EXPECT_EQ(people[0].lastHeard, at);

    at = at.plusMicros(10 * second);
    EXPECT_TRUE(presence.remember(event(ann, 2, "hi")));
    EXPECT_EQ(presence.people().at(0).lastHeard, at);

    // Detaching hides people without forgetting them: Ann is back after `attach` with no new
    // announcement.
    presence.detach(link);
    EXPECT_TRUE(presence.people().isEmpty()) << "no link attached";
    ASSERT_TRUE(presence.attach(link));
    EXPECT_EQ(presence.people().size(), 1);

    EXPECT_TRUE(presence.remember(event(ann, 3, "")));
    EXPECT_TRUE(presence.people().isEmpty());
    EXPECT_FALSE(presence.remember(event(ann, 3, ""))) << "already gone";
}

TEST_F(PresenceTest, AtMost256PeopleUntilOneFallsSilentOrLeaves)
{
    std::vector<Person> people;
    // 256 to fill the list and two newcomers, 256 and 257.
    for (int n = 0; n < 258; ++n) {
        people.push_back(Person::make());
    }
    for (int n = 0; n < 256; ++n) {
        ASSERT_TRUE(announce(people[n]));
        // With T as the start, person 0 is heard at T and the others at T + 1 µs. The next step of
        // 45 s - 1 µs therefore lands on T + 45 s exactly.
        if (n == 0) {
            at = at.plusMicros(1); // the first is heard a moment before the others
        }
    }
    EXPECT_FALSE(announce(people[256])) << "the 257th is ignored";
    EXPECT_EQ(presence.people().size(), 256);

    // The first has been silent exactly 45 s: it stays, the newcomer is still ignored.
    at = at.plusMicros(45 * second - 1);
    EXPECT_FALSE(announce(people[256]));
    // Starts at 1 so that person 0 stays silent; the other 255 are now heard at T + 45 s.
    for (int n = 1; n < 256; ++n) {
        ASSERT_TRUE(presence.remember(event(people[n], 2, "still here")));
    }
    // One microsecond more: the first is pruned and makes room.
    at = at.plusMicros(1);
    // Person 0 has now been silent for 45,000,001 µs, past the limit, and the announcement itself
    // triggers the pruning.
    EXPECT_TRUE(announce(people[256]));
    EXPECT_EQ(ids().size(), 256);
    EXPECT_FALSE(ids().contains(wendl::hexEncode(people[0].snapshot->peerId())));
    EXPECT_EQ(ids().last(), wendl::hexEncode(people[256].snapshot->peerId()));

    // A leave also makes room.
    EXPECT_FALSE(announce(people[257]));
    // The clock stands still here, so the place comes from the leave and not from silence.
    EXPECT_TRUE(presence.remember(event(people[5], 3, "")));
    EXPECT_TRUE(announce(people[257]));
}

TEST_F(PresenceTest, RetiresOnABackwardsClockOrAFailedTest)
{
    const Person ann = Person::make();
    ASSERT_TRUE(announce(ann));
    // One microsecond back is enough. Retirement is final: with the clock restored below,
    // announcing and attaching still fail.
    at = at.plusMicros(-1);
    EXPECT_TRUE(presence.people().isEmpty());
    EXPECT_TRUE(presence.isRetired());
    at = at.plusMicros(1);
    EXPECT_FALSE(announce(ann));
    EXPECT_FALSE(presence.attach(link));

    // The validity test calls `current()` on the presence being checked. The inner call answers
    // false, the lambda turns that into true, and the outer check passes instead of recursing
    // forever.
    BitchatPresence other{[this] { return at; }, [&] { return !other.current(); }};
    EXPECT_TRUE(other.current()) << "a nested check answers false without retiring";
    // Already false before `failing` is built, so its first `attach` runs into the failed test and
    // retires it.
    valid = false;
    BitchatPresence failing{[this] { return at; }, [this] { return valid; }};
    EXPECT_FALSE(failing.attach(link));
    EXPECT_TRUE(failing.isRetired());
}

} // namespace
