/*
 * Drives public posts and area flags through verifyEnvelope() and checks what comes out for the
 * own mesh. A test makes a body with post() or flag(), frame() wraps it in a mesh frame and an
 * envelope, and verify() returns a packet or null. Two clocks are in play: kWallMs is compared
 * with the frame's timestamp, while the manual clock `now` runs against the deadline counted from
 * `arrival`. Packets keep reading `now` after verification, so a test moves time by assigning to
 * it.
 */
#include "bitchat/bitchat_public_envelope.h"
#include "bitchat/bitchat_public_tunnel_packet.h"

#include "safety/area_flag.h"
#include "support/async_test_support.h"
#include "support/mesh_frames.h"

#include <gtest/gtest.h>

using namespace wendl;

namespace {

// Wall-clock arrival time handed to verify() and also the default timestamp of frames, so the two
// differ by zero unless a test shifts the frame.
constexpr std::int64_t kWallMs = 1'700'000'000'000;
const QByteArray kSender = QByteArray::fromHex("0102030405060708");

// A public post or area flag of one author, carried in an envelope frame, verified on a manual
// protocol clock that starts at the arrival time.
struct PublicTunnelPacketTest : ::testing::Test {
    // GoogleTest builds a new fixture for each test, so each one gets its own author and a clock
    // set back to the arrival.
    std::unique_ptr<MeshIdentity> author = test::run(MeshIdentity::create());
    Timestamp arrival = Timestamp::fromMillis(5'000'000);
    Timestamp now = arrival;

    Json post(Json fields = Json::object(), std::int64_t lifetimeMs = 60'000) const
    {
        Json all = {{"text", "hello"}, {"alert", false}, {"reach", 3}};
        // Given fields replace the defaults of the same name or are added to them, so
        // post({{"reach", 2}}) changes the reach and keeps the text.
        for (auto it = fields.begin(); it != fields.end(); ++it) {
            all[it.key()] = it.value();
        }
        return test::meshBody(*author, QStringLiteral("public"), QStringLiteral("post-1"), all, lifetimeMs);
    }
    Json flag(std::int64_t lifetimeMs = 60'000, std::optional<Json> profile = std::nullopt) const
    {
        const QString ack = QStringLiteral("post-1");
        std::int64_t nonce = 0;
        // Searches upwards from 0 for the first nonce that counts as work. The result depends on
        // both the ack and the author's id, so it cannot be a constant while authors are created
        // afresh.
        while (!AreaFlag::validWork(ack, author->id(), nonce)) {
            ++nonce;
        }
        return test::meshBody(*author, QStringLiteral("areaFlag"), QStringLiteral("flag-1"),
                              {{"ack", ack.toStdString()}, {"nonce", nonce}, {"reach", 3}}, lifetimeMs, profile);
    }
    BitchatFrame frame(const Json &body, const test::MeshOuter &outer = {}, int ttl = 7,
                       std::int64_t timeMs = kWallMs) const
    {
        const QByteArray opaque = test::meshFrame(*author, body, outer);
        return BitchatPublicEnvelope::v1(512, opaque, ttl, kSender, std::uint64_t(timeMs)).frame();
    }
    std::shared_ptr<BitchatPublicTunnelPacket> verify(const BitchatFrame &frame,
                                                      std::function<bool()> check = [] { return true; })
    {
        // The clock lambda captures the fixture and reads `now` at each call, so the returned
        // packet must not be used after the fixture is gone.
        return test::run(BitchatPublicTunnelPacket::verifyEnvelope(std::move(check), kWallMs, frame,
                                                                   [this] { return now; }, arrival));
    }
    static Json admitted(const BitchatPublicTunnelPacket &packet)
    {
        const std::optional<QByteArray> bytes = packet.admissionBytes();
        // A missing result is recorded as a failure and gives a null Json, so the caller's
        // comparisons fail too instead of dereferencing an empty optional.
        EXPECT_TRUE(bytes);
        return bytes ? MeshWire::decode(*bytes) : Json();
    }
};

TEST_F(PublicTunnelPacketTest, AVerifiedPostKeepsItsKeyAndIsAdmittedWithTheHopsAndTimeItHasLeft)
{
    // Built apart from the frame but from the same arguments. The key and body comparisons below
    // hold only if both builds produce the same body and the same signature.
    const Json envelope = test::meshEnvelope(*author, post(), {.hops = 1, .hopLimit = 7, .remainingMs = 50'000});
    const auto packet = verify(frame(post(), {.hops = 1, .hopLimit = 7, .remainingMs = 50'000}));
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->id(), QStringLiteral("post-1"));
    EXPECT_EQ(packet->key(),
              json::toQString(envelope["_canonicalBody"]) + u'.' + json::toQString(envelope["signature"]));
    EXPECT_FALSE(packet->sos());
    // Reach 3 less the 1 hop already made leaves 2, which is below the TTL of 7.
    EXPECT_EQ(packet->hopBudget(), 2);
    // The deadline counts from the arrival with the remaining 50 s, not with the lifetime of 60 s
    // in the signed body.
    EXPECT_EQ(packet->deadline(), arrival.plusMicros(50'000'000));

    // 10 s later the own mesh gets it with 10 s less, the same signed body and a valid signature.
    now = arrival.plusMicros(10'000'000);
    const Json copy = admitted(*packet);
    EXPECT_EQ(copy["remainingMs"], 40'000);
    EXPECT_EQ(copy["hopLimit"], 3);
    EXPECT_EQ(copy["hops"], 1);
    EXPECT_EQ(copy["body"], envelope["body"]);
    EXPECT_TRUE(MeshWire::verifyNow(copy, author->publicKeys()));
    EXPECT_EQ(packet->expiry(), packet->deadline());
}

TEST_F(PublicTunnelPacketTest, TheHopBudgetIsTheReachLeftCappedByTheFrameTtl)
{
    // The admitted limit is the smaller of reach 3 and the hop limit; the budget is that limit
    // less the hops, capped by the TTL. The admitted hops are then the limit less the budget: with
    // 1 hop, limit 7 and TTL 1 the budget falls from 2 to 1, so the copy says 2 hops of 3. A
    // budget of 0 refuses the packet, and a limit of 8 or a negative hop count is refused rather
    // than clamped.
    const struct {
        std::int64_t hops;
        std::optional<std::int64_t> hopLimit;
        int ttl;
        int budget; // 0: refused
        std::int64_t admittedHops;
        std::int64_t admittedLimit;
    } cases[] = {
        {1, 7, 7, 2, 1, 3},           {1, 7, 1, 1, 2, 3},           {0, std::nullopt, 7, 3, 0, 3},
        {0, 2, 7, 2, 0, 2},           {3, 7, 7, 0, 0, 0},           {2, 2, 7, 0, 0, 0},
        {0, 7, 0, 0, 0, 0},           {0, 8, 7, 0, 0, 0},           {0, 0, 7, 0, 0, 0},
        {-1, 7, 7, 0, 0, 0},
    };
    for (const auto &one : cases) {
        SCOPED_TRACE(testing::Message() << "hops " << one.hops << ", limit " << one.hopLimit.value_or(-1) << ", TTL "
                                        << one.ttl);
        const auto packet = verify(frame(post(), {.hops = one.hops, .hopLimit = one.hopLimit}, one.ttl));
        if (one.budget == 0) {
            EXPECT_FALSE(packet);
            continue;
        }
        ASSERT_TRUE(packet);
        EXPECT_EQ(packet->hopBudget(), one.budget);
        const Json copy = admitted(*packet);
        EXPECT_EQ(copy["hops"], one.admittedHops);
        EXPECT_EQ(copy["hopLimit"], one.admittedLimit);
    }
}

TEST_F(PublicTunnelPacketTest, MessagesOutsideTheRulesAreRefused)
{
    const std::unique_ptr<MeshIdentity> other = test::run(MeshIdentity::create());
    // This profile agrees with itself, id and keys both being the other person's, but not with the
    // author. The mismatched one joins the other's id to the author's keys. The two therefore fail
    // for different reasons.
    Json foreignProfile = {{"id", other->id().toStdString()}, {"name", "Wendloper"}, {"identity", other->publicKeys()}};
    Json mismatched = foreignProfile;
    mismatched["identity"] = author->publicKeys();
    // Accepted rows sit beside the refused ones to mark the borders: remainingMs may equal
    // lifetimeMs but not exceed it, an id may have 128 characters but not 129, and null voice
    // fields or a false bulk count as absent. An ordinary post needs reach 3, while the sos row is
    // admitted with reach 7.
    const struct {
        const char *name;
        Json body;
        test::MeshOuter outer;
        bool admitted;
    } cases[] = {
        {"plain post", post(), {}, true},
        {"bulk false", post({{"bulk", false}}), {}, true},
        {"null voice fields", post({{"areaVoice", nullptr}, {"voiceFastReach", nullptr}}), {}, true},
        {"remainingMs 0", post(), {.remainingMs = 0}, false},
        {"remainingMs above lifetimeMs", post(), {.remainingMs = 60'001}, false},
        {"remainingMs equal to lifetimeMs", post(), {.remainingMs = 60'000}, true},
        {"bulk", post({{"bulk", true}}), {}, false},
        {"large", post({{"large", true}}), {}, false},
        {"directOnly", post({{"directOnly", true}}), {}, false},
        {"voice descriptor", post({{"areaVoice", Json::object({{"clip", "x"}})}}), {}, false},
        {"voice fast reach", post({{"voiceFastReach", 3}}), {}, false},
        {"version 3", [&] { Json b = post(); b["version"] = 3; return b; }(), {}, false},
        {"reach 2", post({{"reach", 2}}), {}, false},
        {"empty id", [&] { Json b = post(); b["id"] = ""; return b; }(), {}, false},
        {"id of 129 characters", [&] { Json b = post(); b["id"] = std::string(129, 'i'); return b; }(), {}, false},
        {"id of 128 characters", [&] { Json b = post(); b["id"] = std::string(128, 'i'); return b; }(), {}, true},
        {"lifetimeMs 0", post({}, 0), {.remainingMs = 1}, false},
        {"another kind", [&] { Json b = post(); b["kind"] = "note"; return b; }(), {}, false},
        {"profile of another id", [&] { Json b = post(); b["profile"] = mismatched; return b; }(), {}, false},
        {"profile of another signer", [&] { Json b = post(); b["profile"] = foreignProfile; return b; }(), {}, false},
        {"sos", post({{"sos", true}, {"alert", true}, {"reach", 7}}), {}, true},
    };
    for (const auto &one : cases) {
        SCOPED_TRACE(one.name);
        const auto packet = verify(frame(one.body, one.outer));
        EXPECT_EQ(bool(packet), one.admitted);
        if (packet) {
            // The std::string makes this a comparison of text; two const char pointers would be
            // compared by address.
            EXPECT_EQ(packet->sos(), std::string(one.name) == "sos");
        }
    }
}

TEST_F(PublicTunnelPacketTest, AFlagIsAdmittedOnlyFromTheAnonymousFlaggerWithValidWorkForAtMostSixHours)
{
    // Taken from a generated flag, so the variants below differ from the accepted profile in just
    // one key.
    const Json anonymous = flag()["profile"];
    Json fourth = anonymous;
    fourth["age"] = 30;
    Json named = anonymous;
    named["name"] = "Ana";
    Json noWork = flag();
    noWork["nonce"] = noWork["nonce"].get<std::int64_t>() + 1;
    // The next nonce may happen to be valid work as well, so the search goes on until one is
    // certainly not.
    while (AreaFlag::validWork(QStringLiteral("post-1"), author->id(), noWork["nonce"].get<std::int64_t>())) {
        noWork["nonce"] = noWork["nonce"].get<std::int64_t>() + 1;
    }
    Json negative = flag();
    negative["nonce"] = -1;
    Json longAck = flag();
    longAck["ack"] = std::string(129, 'a');
    // Six hours are 6 × 3,600,000 = 21,600,000 ms; that lifetime is still admitted, and one
    // millisecond more is not.
    const struct {
        const char *name;
        Json body;
        bool admitted;
    } cases[] = {
        {"flag", flag(), true},
        {"six hours", flag(21'600'000), true},
        {"six hours and 1 ms", flag(21'600'001), false},
        {"profile with a fourth key", flag(60'000, fourth), false},
        {"profile of another name", flag(60'000, named), false},
        {"nonce without the work", noWork, false},
        {"negative nonce", negative, false},
        {"ack of 129 characters", longAck, false},
    };
    for (const auto &one : cases) {
        SCOPED_TRACE(one.name);
        const auto packet = verify(frame(one.body));
        EXPECT_EQ(bool(packet), one.admitted);
        if (packet) {
            EXPECT_FALSE(packet->sos());
        }
    }
}

TEST_F(PublicTunnelPacketTest, AFrameStampedMoreThan120SecondsFromArrivalIsRefused)
{
    // The window is closed at both ends: 120,000 ms early or late passes, and 120,001 ms does not.
    for (const std::int64_t offset : {-121'000, -120'001, 120'001, 121'000}) {
        EXPECT_FALSE(verify(frame(post(), {}, 7, kWallMs + offset))) << offset;
    }
    for (const std::int64_t offset : {-120'000, 120'000}) {
        EXPECT_TRUE(verify(frame(post(), {}, 7, kWallMs + offset))) << offset;
    }
    // Opaque bytes that are no mesh frame, and envelopes that do not decode, refuse too.
    EXPECT_FALSE(verify(BitchatPublicEnvelope::v1(512, QByteArray(40, 'x'), 7, kSender, kWallMs).frame()));
    // This one has the envelope's type but not its magic, so it fails a step earlier than the
    // frame above, whose envelope decodes.
    EXPECT_FALSE(verify(BitchatFrame::v1(QByteArray(40, 'x'), kSender, kWallMs, 7, 160)));
}

TEST_F(PublicTunnelPacketTest, APacketPastItsDeadlineOrBehindItsLastObservationStaysStale)
{
    const BitchatFrame carried = frame(post(), {.remainingMs = 30'000});
    {
        const auto packet = verify(carried);
        ASSERT_TRUE(packet);
        // One microsecond before the deadline the packet is still current, yet the time left
        // rounds down to 0 ms. At the deadline itself it is stale.
        now = arrival.plusMicros(30'000'000 - 1);
        EXPECT_TRUE(packet->current());
        EXPECT_EQ(admitted(*packet)["remainingMs"], 0);
        now = arrival.plusMicros(30'000'000);
        EXPECT_FALSE(packet->current());
        // Turning the clock back to a time that was valid does not revive the packet.
        now = arrival;
        EXPECT_FALSE(packet->current());
        EXPECT_FALSE(packet->admissionBytes());
    }
    now = arrival;
    {
        const auto packet = verify(carried);
        ASSERT_TRUE(packet);
        now = arrival.plusMicros(5'000'000);
        EXPECT_TRUE(packet->current());
        // One microsecond behind the last observation is enough to retire the packet, although the
        // time is still after the arrival and well before the deadline. Moving on to 6 s does not
        // bring it back.
        now = arrival.plusMicros(5'000'000 - 1);
        EXPECT_FALSE(packet->current());
        now = arrival.plusMicros(6'000'000);
        EXPECT_FALSE(packet->current());
        EXPECT_TRUE(packet->purpose()->retired());
    }
}

TEST_F(PublicTunnelPacketTest, ThePurposeIsAskedEachTimeAndRetiresForGood)
{
    const BitchatFrame carried = frame(post());
    EXPECT_FALSE(verify(carried, [] { return false; }));
    // An exception from the check counts as a refusal and does not escape from verify().
    EXPECT_FALSE(verify(carried, []() -> bool { throw std::runtime_error("gone"); }));

    // Captured by reference and declared before the packet, so both variables outlive the check
    // that the packet holds.
    bool holds = true;
    int asked = 0;
    const auto packet = verify(carried, [&] {
        ++asked;
        return holds;
    });
    ASSERT_TRUE(packet);
    EXPECT_GE(asked, 3); // before reading, before and after the signature check
    EXPECT_TRUE(packet->current());
    holds = false;
    EXPECT_FALSE(packet->current());
    // A single false answer is final: the check would say yes again, but the packet stays stale.
    holds = true;
    EXPECT_FALSE(packet->current());
    EXPECT_FALSE(packet->admissionBytes());

    // A check that asks its own purpose retires it.
    std::shared_ptr<PublicTunnelPurpose> purpose;
    // Captured by reference because the pointer is still null while the lambda is being made. A
    // copy would stay null, and a copy of the finished pointer would make the purpose own itself.
    purpose = std::make_shared<PublicTunnelPurpose>([&] { return purpose->current(); });
    EXPECT_FALSE(purpose->current());
    EXPECT_TRUE(purpose->retired());
}

} // namespace

