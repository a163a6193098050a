// The receive pipeline: admission, duplicates, relaying, unknown kinds, rate claims, local
// delivery of data and the delivery tokens. Frames are handed to the receiving router as a link
// would; the hub carries what it floods.

#include "codec/binary_codec.h"
#include "core/bytes.h"
#include "core/labels.h"
#include "crypto/random.h"
#include "identity/mesh_identity.h"
#include "mesh/mesh_router.h"
#include "mesh/mesh_wire.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/mesh_link_hub.h"
#include "support/mesh_memory_node.h"
#include "support/mesh_router_access.h"

#include <gtest/gtest.h>

using namespace wendl;
using Access = MeshRouterTestAccess;
using Node = test::MeshMemoryNode;

namespace {

// The envelope fields that frame() adds after signing. They lie outside the signature, so copies
// of one packet can differ in hops and remaining time while their signed body stays valid.
struct Outer {
    std::int64_t hops = 0;
    // Unset leaves the field out of the envelope altogether, which the router treats as a limit of
    // 7.
    std::optional<std::int64_t> hopLimit;
    // None: the body's lifetime.
    std::optional<std::int64_t> remainingMs;
};

// Lets a case spell out its envelope in one expression. Passing {} for an optional leaves it
// unset, so outer(6, {}, {}) is six hops with the default limit and the body's full lifetime.
Outer outer(std::int64_t hops, std::optional<std::int64_t> hopLimit, std::optional<std::int64_t> remainingMs)
{
    Outer result;
    result.hops = hops;
    result.hopLimit = hopLimit;
    result.remainingMs = remainingMs;
    return result;
}

Json profileJson(const MeshIdentity &identity)
{
    return test::meshProfileOf(identity).toJson();
}

// Copied with an explicit length, so the constant need not end in a zero byte. It is the first
// part of the associated data in dataBody().
QByteArray label()
{
    return QByteArray(labels::meshData.data(), qsizetype(labels::meshData.size()));
}

// Three routers in a row: A and B share "lan:1", B and C share "lan:2". A and C have no link of
// their own, so whatever passes between them has to be relayed by B, the router most tests look
// at. Time is manual: no deadline, rate window or presence runs out unless a test advances the
// clock.
class MeshRouterReceiveTest : public ::testing::Test {
protected:
    // Declared first because the nodes and the hub are constructed with it. Members are destroyed
    // in reverse order, so the clock outlives them all.
    ManualTimeSource time;
    Node a{time};
    Node b{time};
    Node c{time};
    MeshLinkHub hub{time};
    int packets = 0;

    void SetUp() override
    {
        test::run(hub.connect(*a, *b, QStringLiteral("lan:1")));
        test::run(hub.connect(*b, *c, QStringLiteral("lan:2")));
    }

    // Ids are unique within a test, which matters because a reused id from the same signer would
    // be taken for a copy. Tests that want a copy keep the id and pass it again.
    QString nextId() { return QStringLiteral("packet-%1").arg(++packets); }

    // A body of `kind` from `signer` with its profile; `extra` fields come before "lifetimeMs".
    Json body(const MeshIdentity &signer, const QString &kind, const QString &id, Json extra = Json::object(),
              std::int64_t lifetimeMs = 60'000)
    {
        Json out = Json::object();
        out["version"] = 4;
        out["kind"] = json::fromString(kind);
        out["id"] = json::fromString(id);
        out["profile"] = profileJson(signer);
        // Fields are set by key, so an extra can replace any field set above, but never
        // "lifetimeMs", which is written afterwards.
        for (auto it = extra.begin(); it != extra.end(); ++it) {
            out[it.key()] = it.value();
        }
        out["lifetimeMs"] = lifetimeMs;
        return out;
    }

    // The sealed data body for `recipient` under `id`.
    Json dataBody(const MeshIdentity &signer, const MeshIdentity &recipient, const QString &id, QByteArray payload,
                  Json extra = Json::object())
    {
        // A new key pair for each call, so two bodies made under one id differ in key, nonce and
        // ciphertext. The recipient derives the same secret from the public half sent as "key".
        const crypto::X25519KeyPair fresh = crypto::X25519KeyPair::generate();
        const crypto::SecretBytes key =
            test::run(Access::recipientSecret(fresh, recipient.recipientPublicKey(), id));
        const QByteArray nonce = crypto::randomBytes(crypto::kChaChaNonceLength);
        // Ties the ciphertext to the label, packet id, signer and recipient. Opening succeeds only
        // if the receiver rebuilds exactly these bytes, separators included.
        const QByteArray aad = label() + ':' + id.toUtf8() + ':' + signer.id().toUtf8() + ':' + recipient.id().toUtf8();
        // Added to the by-value copy of `extra`, so the recipient takes its place among the extra
        // fields and the caller's object is unchanged.
        extra["to"] = json::fromString(recipient.id());
        Json out = body(signer, "data", id, extra);
        // Set after body() has merged the extras, so a "bulk" or "large" passed in `extra` has no
        // effect here. Tests that need "large" build their content with body() directly.
        out["bulk"] = false;
        out["large"] = false;
        out["key"] = json::fromString(base64Encode(fresh.publicKey()));
        // The nonce goes in front of the sealed bytes, whose last 16 are the tag. With a 12-byte
        // nonce, an empty payload still gives 12 + 16 = 28 bytes.
        out["data"] = json::fromString(base64Encode(nonce + crypto::chachaPolySeal(key.view(), nonce, payload, aad)));
        return out;
    }

    // Signs the serialized content first and adds the outer fields to the finished envelope.
    // Changes to a body therefore have to be made before this call, and a test that alters one
    // still gets a validly signed frame.
    QByteArray frame(const MeshIdentity &signer, const Json &content, Outer outer = {})
    {
        Json envelope = test::run(MeshWire::sign(json::writeString(content), signer));
        envelope["hops"] = outer.hops;
        if (outer.hopLimit) {
            envelope["hopLimit"] = *outer.hopLimit;
        }
        // The fallback is evaluated even when remainingMs is set, so the content must always hold
        // an integer "lifetimeMs".
        envelope["remainingMs"] = outer.remainingMs.value_or(content["lifetimeMs"].get<std::int64_t>());
        return MeshWire::encode(envelope);
    }

    // An unknown-kind frame from a padded to exactly `size` bytes.
    QByteArray frameOfSize(qsizetype size, const QString &id)
    {
        // A first guess at the space taken by everything but the padding. It only works for sizes
        // above 400, since a negative pad cannot be a string length.
        qsizetype pad = size - 400;
        for (int round = 0; round < 8; ++round) {
            const QByteArray bytes = frame(*a.identity, body(*a.identity, "future", id, {{"pad", std::string(pad, 'p')}}));
            if (bytes.size() == size) {
                return bytes;
            }
            // Corrects the padding by the miss: a frame 30 bytes too long gets 30 fewer characters
            // next time. Several rounds are allowed because the overhead may itself change with
            // the length.
            pad += size - bytes.size();
        }
        ADD_FAILURE() << "no frame of " << size << " bytes";
        return {};
    }

    // Runs the reception to its end, so an error it raises comes out of this call, where
    // expectError can catch it. Tests that must look at the router in the middle of a delivery
    // call Access::receive themselves and keep the future.
    void receive(Node &node, const QString &link, const QByteArray &bytes)
    {
        test::run(Access::receive(*node, link, bytes));
    }

    // Returns the ids in the order written, one entry per write. A packet sent twice is listed
    // twice, and the tests count on that to see retries and repeated receipts.
    std::vector<QString> idsOn(const QString &link, const Node &from, const char *kind)
    {
        std::vector<QString> out;
        for (const auto &entry : hub.writtenOn(link, from.router.get())) {
            // An entry with a null frame has no body to look into.
            if (entry.frame.is_null()) {
                continue;
            }
            // The body travels as serialized text inside the envelope, so it needs a parse of its
            // own.
            const Json content = json::parse(json::toQString(entry.frame.at("body")));
            if (json::textField(content, "kind") == QLatin1String(kind)) {
                out.push_back(json::textField(content, "id").value_or(QString()));
            }
        }
        return out;
    }

    // The hop counts of the copies of `id` that `from` wrote on `link`, in order.
    std::vector<std::int64_t> hopsOn(const QString &link, const Node &from, const QString &id)
    {
        std::vector<std::int64_t> hops;
        for (const auto &entry : hub.writtenOn(link, from.router.get())) {
            if (!entry.frame.is_null() &&
                json::textField(json::parse(json::toQString(entry.frame.at("body"))), "id") == id) {
                hops.push_back(entry.frame["hops"].get<std::int64_t>());
            }
        }
        return hops;
    }

    // A reference to the router's live tables, not a snapshot: values to be compared across a step
    // must be copied out first.
    RouterState &state(Node &node) { return Access::state(*node); }
};

} // namespace

// Sends one frame per limit, mostly in pairs on either side of it, and reads admission from the
// growth of B's seen table. The unknown kind "future" keeps the cases clear of the rules for data
// and control packets.
TEST_F(MeshRouterReceiveTest, AdmissionBoundaries)
{
    struct Case {
        const char *name;
        // Builds the frame when the case runs, from the id drawn for it. The two id-length cases
        // ignore that id and use their own, with different letters so that they cannot collide.
        std::function<QByteArray(const QString &id)> make;
        QString link;
        bool admitted;
    };
    auto plain = [&](Outer outer, std::int64_t lifetimeMs = 60'000) {
        // Captures by copy because `outer` and `lifetimeMs` are parameters of the enclosing lambda
        // and are gone by the time the case runs.
        return [=, this](const QString &id) {
            return frame(*a.identity, body(*a.identity, "future", id, Json::object(), lifetimeMs), outer);
        };
    };
    // The hop count must be below the limit: 6 passes under the default 7, while 3 of 3 is
    // refused. The remaining time must lie above 0 and may equal the signed lifetime, so 60'000
    // passes and 60'001 does not.
    const std::vector<Case> cases{
        {"exactly the largest frame", [&](const QString &id) { return frameOfSize(MeshRouter::maxFrameBytes, id); },
         "lan:1", true},
        {"one byte more", [&](const QString &id) { return frameOfSize(MeshRouter::maxFrameBytes + 1, id); }, "lan:1",
         false},
        {"no hop limit means 7", plain(outer(6, {}, {})), "lan:1", true},
        {"hop limit 0", plain(outer(0, 0, {})), "lan:1", false},
        {"hop limit 8", plain(outer(0, 8, {})), "lan:1", false},
        {"hops at the hop limit", plain(outer(3, 3, {})), "lan:1", false},
        {"remaining equal to the lifetime", plain(outer(0, {}, 60'000)), "lan:1", true},
        {"remaining 0", plain(outer(0, {}, 0)), "lan:1", false},
        {"remaining over the lifetime", plain(outer(0, {}, 60'001)), "lan:1", false},
        {"128-character id", [&](const QString &) { return plain({})(QString(128, u'i')); }, "lan:1", true},
        {"129-character id", [&](const QString &) { return plain({})(QString(129, u'j')); }, "lan:1", false},
        {"unregistered link", plain({}), "lan:9", false},
        {"large on a low link", [&](const QString &id) {
             return frame(*a.identity, body(*a.identity, "future", id, {{"large", true}}));
         }, "ble:low", false},
    };
    // Registered before the loop, so the "large" case is refused for the link's low bandwidth and
    // not because the link is unknown.
    test::run(hub.connect(*a, *b, QStringLiteral("ble:low"), MeshLinkMedium::bluetooth, LinkBandwidth::low));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString id = nextId();
        const QByteArray bytes = c.make(id);
        // Counted rather than looked up by id, since the id-length cases do not use the id drawn
        // here.
        const std::size_t seen = state(b)._seen.size();
        receive(b, c.link, bytes);
        EXPECT_EQ(state(b)._seen.size() == seen + 1, c.admitted);
        EXPECT_TRUE(state(b)._ingressInFlight.empty());
    }
}

TEST_F(MeshRouterReceiveTest, CheapRefusalsComeBeforeTheProfileAndSignature)
{
    // A profile that does not parse raises only once the cheap checks have passed.
    auto withProfile = [&](const QString &id, Json extra) {
        Json content = body(*a.identity, "future", id, extra);
        // Replaced before frame() signs the content, so the profile is the only thing wrong with
        // the packet.
        content["profile"] = 5;
        return content;
    };
    // Shows that the broken profile does raise when nothing else is wrong. Without this, the quiet
    // refusals below would prove nothing about the order of the checks.
    test::expectError<FormatError>([&] { receive(b, "lan:1", frame(*a.identity, withProfile(nextId(), {}))); },
                                   "Invalid peer profile");
    test::run(hub.connect(*a, *b, QStringLiteral("ble:low"), MeshLinkMedium::bluetooth, LinkBandwidth::low));
    // These three return without an error. Were the profile parsed first, each would raise
    // "Invalid peer profile" and fail the test.
    receive(b, "lan:1", frame(*a.identity, withProfile(QString(129, u'x'), {})));
    receive(b, "lan:9", frame(*a.identity, withProfile(nextId(), {})));
    receive(b, "ble:low", frame(*a.identity, withProfile(nextId(), {{"large", true}})));
    EXPECT_TRUE(state(b)._ingressInFlight.empty());
}

TEST_F(MeshRouterReceiveTest, FormatErrorsReachTheCallerAndLeaveNoTrace)
{
    // Decodes as a binary frame with a map inside, but the map has none of an envelope's fields.
    const QByteArray wrongType = BinaryCodec::frame(static_cast<BinaryFrameType>(1), BinaryCodec::encodeMap({{"a", 1}}));
    test::expectError<FormatError>([&] { receive(b, "lan:1", wrongType); }, "Invalid mesh envelope");
    const QString id = nextId();
    // The remaining 1000 ms are well within the lifetime, so it is the signed lifetime of 90'001
    // ms that is refused.
    test::expectError<FormatError>([&] {
        receive(b, "lan:1", frame(*a.identity, body(*a.identity, "presence", id, Json::object(), 90'001),
                                  outer(0, {}, 1000)));
    }, "Invalid control lifetime");
    // A leftover entry would make a later, valid packet under this id look like a copy.
    EXPECT_FALSE(state(b)._seen.contains(id));
    EXPECT_FALSE(state(b)._deadlines.contains(id));
    EXPECT_TRUE(state(b)._ingressInFlight.empty());
}

TEST_F(MeshRouterReceiveTest, CopiesInFlightDropAndLaterCopiesKeepTheFirstDeadline)
{
    Completer<void> hold;
    b.holdDelivery = hold.future();
    const QString id = nextId();
    const Json content = dataBody(*a.identity, *b.identity, id, "once");
    // Started but not run to its end, because the delivery waits for `hold`. The packet stays in
    // ingress until that is completed.
    Future<void> first = share(Access::receive(*b, "lan:1", frame(*a.identity, content, outer(0, {}, 30'000))));
    test::settle();
    const Timestamp deadline = state(b)._deadlines.at(id);
    // Taken from the envelope's remaining 30'000 ms, which is 30'000'000 microseconds, and not
    // from the body's 60'000 ms lifetime.
    EXPECT_EQ(deadline, time.now().plusMicros(30'000'000));
    // Arrives on another link while the first copy is still being delivered. It claims 50 seconds,
    // yet must neither deliver again nor extend the deadline, and the same holds for the copy sent
    // after the delivery.
    receive(b, "lan:2", frame(*a.identity, content, outer(1, {}, 50'000)));
    hold.complete();
    test::run(first);
    receive(b, "lan:2", frame(*a.identity, content, outer(1, {}, 50'000)));
    ASSERT_EQ(b.deliveries.size(), 1u);
    EXPECT_EQ(b.deliveries[0].payload, "once");
    EXPECT_EQ(state(b)._deadlines.at(id), deadline);
    EXPECT_TRUE(state(b)._ingressInFlight.empty());
}

// A receipt's flood used to be awaited by the delivery: a stalled link kept the packet in
// ingress until the write timed out, and a copy arriving meanwhile got no receipt.
TEST_F(MeshRouterReceiveTest, AStalledLinkHoldsNeitherTheDeliveryNorTheReceiptsOfItsCopies)
{
    hub.knobs("lan:2", *b).blocking = MeshLinkHub::Blocking::forever;
    const QString id = nextId();
    const QByteArray bytes = frame(*a.identity, dataBody(*a.identity, *b.identity, id, "once"));
    Future<void> first = share(Access::receive(*b, "lan:1", bytes));
    test::settle();
    // Checked before running the future, so a delivery held by the stalled link is reported here
    // instead of being waited for.
    ASSERT_TRUE(first.isReady()) << "the delivery waits on the stalled link";
    test::run(first);
    EXPECT_TRUE(state(b)._ingressInFlight.empty());
    EXPECT_EQ(idsOn("lan:1", b, "receipt").size(), 1u);

    // One second is short of the link's write timeout, so "lan:2" is still registered and still
    // stalled when the copy arrives.
    time.advance(std::chrono::seconds(1));
    receive(b, "lan:1", bytes);
    EXPECT_EQ(b.deliveries.size(), 1u);
    EXPECT_EQ(idsOn("lan:1", b, "receipt").size(), 2u) << "the copy gets its receipt";
    EXPECT_TRUE(b->hasLink("lan:2")) << "within the link's timeout";
}

TEST_F(MeshRouterReceiveTest, DataForAnotherNodeIsQueuedAndFloodedWhileHopsRemain)
{
    hub.knobs("lan:2", *c).drop = true; // C's receipts are lost, so B keeps the packet
    const QString relayed = nextId();
    // Five hops become six on the way through B, still below the default limit of 7, so the packet
    // is queued and passed on.
    receive(b, "lan:1", frame(*a.identity, dataBody(*a.identity, *c.identity, relayed, "x"), outer(5, {}, {})));
    ASSERT_TRUE(state(b)._queue.contains(relayed));
    EXPECT_EQ(state(b)._queue.at(relayed)["hops"], 6);
    // The persisted record must carry the raised hop count as well as the queue in memory,
    // together with the local deadline.
    const Json stored = json::parse(b.queue.records().at(relayed));
    EXPECT_EQ(stored["hops"], 6);
    EXPECT_TRUE(stored.contains("_localDeadline"));
    test::settle();
    EXPECT_EQ(idsOn("lan:2", b, "data"), std::vector<QString>{relayed});
    EXPECT_TRUE(idsOn("lan:1", b, "data").empty()) << "never back where it came from";
    const auto written = hub.writtenOn("lan:2", b.router.get());
    EXPECT_EQ(written.back().frame["hops"], 6);
    EXPECT_EQ(c.deliveries.size(), 1u);

    const QString exhausted = nextId();
    // One more hop would make 7, which is the limit, so B neither queues nor floods it. It was
    // admitted all the same and is recorded as seen.
    receive(b, "lan:1", frame(*a.identity, dataBody(*a.identity, *c.identity, exhausted, "x"),
                              outer(6, 7, {})));
    test::settle();
    EXPECT_FALSE(state(b)._queue.contains(exhausted));
    EXPECT_EQ(idsOn("lan:2", b, "data").size(), 1u);
    EXPECT_TRUE(state(b)._seen.contains(exhausted));

    // The node's own packet echoed back is dropped without a trace.
    const QString echo = nextId();
    receive(b, "lan:1", frame(*b.identity, dataBody(*b.identity, *c.identity, echo, "x"), outer(1, {}, {})));
    EXPECT_FALSE(state(b)._seen.contains(echo));
    EXPECT_FALSE(state(b)._queue.contains(echo));
}

TEST_F(MeshRouterReceiveTest, ACopyThatCameAShorterWayIsRelayedOnWithItsFewerHops)
{
    hub.knobs("lan:2", *c).drop = true; // C's receipts are lost, so B keeps the packets
    const auto hopsOnLan2 = [&](const QString &id) { return hopsOn("lan:2", b, id); };
    const auto copy = [&](const QString &id, std::int64_t hops) {
        // Each copy is sealed and signed anew, so the bytes differ. Signer and id are what make it
        // the same packet.
        receive(b, "lan:1", frame(*a.identity, dataBody(*a.identity, *c.identity, id, "x"), outer(hops, {}, {})));
        test::settle();
    };

    // The first copy came the long way round with its hops used up and went nowhere; the copy
    // that came the short way is queued and relayed as a first one would be.
    const QString exhausted = nextId();
    // 6 + 1 reaches the default limit of 7.
    copy(exhausted, 6);
    EXPECT_TRUE(hopsOnLan2(exhausted).empty());
    EXPECT_FALSE(state(b)._queue.contains(exhausted));
    copy(exhausted, 1);
    EXPECT_EQ(hopsOnLan2(exhausted), std::vector<std::int64_t>{2});
    ASSERT_TRUE(state(b)._queue.contains(exhausted));
    EXPECT_EQ(state(b)._queue.at(exhausted)["hops"], 2);

    // Relayed with many hops, then a shorter copy: it goes on again, and the retries carry the
    // fewer hops; copies with as many hops or more go nowhere.
    const QString longWay = nextId();
    copy(longWay, 4);
    EXPECT_EQ(hopsOnLan2(longWay), std::vector<std::int64_t>{5});
    copy(longWay, 2);
    copy(longWay, 2);
    copy(longWay, 3);
    // 4 + 1 and 2 + 1. The second copy with 2 hops and the one with 3 add no write.
    EXPECT_EQ(hopsOnLan2(longWay), (std::vector<std::int64_t>{5, 3}));
    EXPECT_EQ(state(b)._queue.at(longWay)["hops"], 3);
    // The forced pass resends what the queue holds, so it shows which hop count was kept there.
    test::run((*b).retryPending(true));
    EXPECT_EQ(hopsOnLan2(longWay).back(), 3);
}

TEST_F(MeshRouterReceiveTest, AShorterCopyFollowsTheLongerOneStillWaitingOnALink)
{
    // B's writes on lan:2 wait, as on a busy paced link: the first copy's write is still waiting
    // when the one that came the short way arrives. C's receipts are lost, so B keeps the packet.
    hub.knobs("lan:2", *b).blocking = MeshLinkHub::Blocking::untilReleased;
    hub.knobs("lan:2", *c).drop = true;
    const auto hopsOnLan2 = [&](const QString &id) { return hopsOn("lan:2", b, id); };
    const QString id = nextId();
    const auto copy = [&](std::int64_t hops) {
        receive(b, "lan:1", frame(*a.identity, dataBody(*a.identity, *c.identity, id, "x"), outer(hops, {}, {})));
        test::settle();
    };
    copy(4);
    // The hub lists the write although it is still blocked, which is how the test can tell that it
    // has started.
    ASSERT_EQ(hopsOnLan2(id), std::vector<std::int64_t>{5});
    // Copied now to check below that the shorter copy of a packet already relayed adds no further
    // deposit.
    const auto deposits = state(b)._relayDeposits.size();
    copy(2);
    copy(3); // no fewer than the best so far: goes nowhere
    // Never twice at once on one link: the shorter copy waits for the longer one's write.
    EXPECT_EQ(hopsOnLan2(id), std::vector<std::int64_t>{5});
    // The queue already holds the fewer hops (2 + 1) while the write with 5 is still waiting.
    EXPECT_EQ(state(b)._queue.at(id)["hops"], 3);
    EXPECT_EQ(state(b)._relayDeposits.size(), deposits);

    // Once that write has left, the shorter copy goes out at once, not at the next retry.
    hub.knobs("lan:2", *b).blocking = MeshLinkHub::Blocking::none;
    // Blocking is switched off before the release, so the write that follows the freed one is not
    // held up in turn.
    hub.release("lan:2");
    test::settle();
    EXPECT_EQ(hopsOnLan2(id), (std::vector<std::int64_t>{5, 3}));
}

TEST_F(MeshRouterReceiveTest, ARelayedFrameGoesBackToItsOriginOnlyAfterTheLinkIsReplaced)
{
    hub.knobs("lan:2", *c).drop = true; // C's receipts are lost, so B keeps the packet
    const QString id = nextId();
    receive(b, "lan:1", frame(*a.identity, dataBody(*a.identity, *c.identity, id, "x")));
    test::settle();
    // A forced retry sends the packet on "lan:2" a second time but still skips the link it came
    // from.
    test::run((*b).retryPending(true));
    EXPECT_TRUE(idsOn("lan:1", b, "data").empty());
    EXPECT_EQ(idsOn("lan:2", b, "data").size(), 2u);
    // Connecting under the same name replaces the registration. The bar on sending back belongs to
    // the old registration and not to the name, so A now gets its packet.
    test::run(hub.connect(*a, *b, QStringLiteral("lan:1")));
    EXPECT_EQ(idsOn("lan:1", b, "data"), std::vector<QString>{id}) << "the forced pass of the new registration";
}

TEST_F(MeshRouterReceiveTest, UnknownKindsAreFloodedEightTimesPerMinutePerLink)
{
    std::vector<QString> ids;
    for (int i = 0; i < 9; ++i) {
        ids.push_back(nextId());
        receive(b, "lan:1", frame(*a.identity, body(*a.identity, "future", ids.back())));
    }
    test::settle();
    const std::vector<QString> flooded = idsOn("lan:2", b, "future");
    // The ninth frame within the minute is recorded as seen but not flooded.
    EXPECT_EQ(flooded, std::vector<QString>(ids.begin(), ids.begin() + 8));
    EXPECT_TRUE(state(b)._seen.contains(ids[8]));
    // Seen stays seen: its next copy is a duplicate even once the window has passed.
    time.advance(std::chrono::seconds(60));
    receive(b, "lan:1", frame(*a.identity, body(*a.identity, "future", ids[8])));
    const QString fresh = nextId();
    receive(b, "lan:1", frame(*a.identity, body(*a.identity, "future", fresh)));
    test::settle();
    EXPECT_EQ(idsOn("lan:2", b, "future").back(), fresh);
    // Eight from the first window and the fresh one from the second. The repeated ninth packet
    // adds nothing.
    EXPECT_EQ(idsOn("lan:2", b, "future").size(), 9u);
}

TEST_F(MeshRouterReceiveTest, RateTablesStayBoundedAndKeepTheClaimedKey)
{
    // Uses up all three claims of the window for this key.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(Access::claimRate(*b, "busy", 3));
    }
    for (int i = 0; i < 2000; ++i) {
        // Refused on every round while other keys crowd the table. If "busy" were evicted to make
        // room, its count would start again and the claim would succeed.
        EXPECT_FALSE(Access::claimRate(*b, "busy", 3)) << i;
        Access::claimRate(*b, QStringLiteral("other-%1").arg(i));
        ASSERT_LE(state(b)._publicRates.size(), MeshRouter::maxRateKeys);
    }
    EXPECT_EQ(state(b)._publicRates.size(), MeshRouter::maxRateKeys);
    time.advance(std::chrono::seconds(60));
    EXPECT_TRUE(Access::claimRate(*b, "busy", 3)) << "the window passed";
}

TEST_F(MeshRouterReceiveTest, SealedDataOpensOnlyWithItsTagAndEnoughBytes)
{
    const QString empty = nextId();
    // An empty payload is a valid delivery: nonce and tag alone make 28 bytes.
    receive(b, "lan:1", frame(*a.identity, dataBody(*a.identity, *b.identity, empty, QByteArray())));
    ASSERT_EQ(b.deliveries.size(), 1u);
    EXPECT_TRUE(b.deliveries[0].payload.isEmpty());
    EXPECT_EQ(b.deliveries[0].peer.profile.id, a.identity->id());

    Json shortData = dataBody(*a.identity, *b.identity, nextId(), QByteArray());
    // One byte fewer than nonce and tag need. Such a packet is dropped without an error, unlike
    // the one below, whose tag fails.
    shortData["data"] = json::fromString(base64Encode(QByteArray(27, 'z')));
    receive(b, "lan:1", frame(*a.identity, shortData));

    const QString flipped = nextId();
    Json tampered = dataBody(*a.identity, *b.identity, flipped, "secret");
    QByteArray sealed = *base64Decode(json::textField(tampered, "data").value());
    // Flips one bit in the last byte, which belongs to the tag, and leaves the ciphertext as it
    // was.
    sealed[sealed.size() - 1] = char(sealed[sealed.size() - 1] ^ 1);
    tampered["data"] = json::fromString(base64Encode(sealed));
    test::expectError<FormatError>([&] { receive(b, "lan:1", frame(*a.identity, tampered)); },
                                   "Invalid mesh data authentication");
    EXPECT_EQ(b.deliveries.size(), 1u);
    // The delivered table is keyed by signer and id, so a failed opening must leave no entry under
    // that pair.
    EXPECT_FALSE(state(b)._delivered.contains(a.identity->id() + ':' + flipped));
}

TEST_F(MeshRouterReceiveTest, FailedDeliveriesStayUndeliveredAndOtherSignersKeepTheirPackets)
{
    const QString id = nextId();
    const QByteArray bytes = frame(*a.identity, dataBody(*a.identity, *b.identity, id, "first"));
    b.failDelivery = true;
    // The delivery's own error reaches the caller, and the packet does not count as delivered. The
    // same bytes therefore get through on the next try, and the third time they are a duplicate.
    test::expectError<StateError>([&] { receive(b, "lan:1", bytes); }, "Delivery refused");
    b.failDelivery = false;
    receive(b, "lan:1", bytes);
    receive(b, "lan:1", bytes);
    ASSERT_EQ(b.deliveries.size(), 1u);

    // Another signer sending under the same id is another packet.
    receive(b, "lan:2", frame(*c.identity, dataBody(*c.identity, *b.identity, id, "second")));
    ASSERT_EQ(b.deliveries.size(), 2u);
    EXPECT_EQ(b.deliveries[1].payload, "second");
}

TEST_F(MeshRouterReceiveTest, RetiredAliasesStillReceiveButNotAsTheCurrentIdentity)
{
    std::unique_ptr<MeshIdentity> alias = test::run(MeshIdentity::create());
    // The node is given a plain pointer, so the alias must stay alive for as long as it is listed.
    b.aliases = {alias.get()};
    receive(b, "lan:1", frame(*a.identity, dataBody(*a.identity, *alias, nextId(), "old")));
    receive(b, "lan:1", frame(*a.identity, dataBody(*a.identity, *b.identity, nextId(), "new")));
    ASSERT_EQ(b.deliveries.size(), 2u);
    const MeshPeer &old = b.deliveries[0].peer;
    const MeshPeer &current = b.deliveries[1].peer;
    // Owning the recipient covers the current identity and its listed aliases, while the stricter
    // check accepts the current identity alone.
    EXPECT_TRUE((*b).ownsReceivedRecipient(old));
    EXPECT_FALSE((*b).receivedForCurrentIdentity(old));
    EXPECT_TRUE((*b).receivedForCurrentIdentity(current));
    EXPECT_FALSE((*a).ownsReceivedRecipient(current)) << "another router's binding";

    // Once the alias is forgotten the binding is revoked for good.
    b.aliases.clear();
    EXPECT_FALSE((*b).ownsReceivedRecipient(old));
    // Listing the alias again must not revive the binding. A check that merely looked through the
    // present list would answer true here.
    b.aliases = {alias.get()};
    EXPECT_FALSE((*b).ownsReceivedRecipient(old));
    EXPECT_FALSE((*b).receivedForCurrentIdentity(old));
}

TEST_F(MeshRouterReceiveTest, LifetimeSamplesEndForGoodWhenTheClockRunsBack)
{
    // The envelope leaves 40 of the body's 60 seconds, and the samples count down from those 40.
    receive(b, "lan:1", frame(*a.identity, dataBody(*a.identity, *b.identity, nextId(), "x"), outer(0, {}, 40'000)));
    ASSERT_EQ(b.deliveries.size(), 1u);
    const std::shared_ptr<MeshReceivedLifetime> lifetime = (*b).receivedLifetime(b.deliveries[0].peer);
    ASSERT_TRUE(lifetime);
    time.advance(std::chrono::seconds(10));
    const auto sample = lifetime->sample();
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->first, time.now());
    // 40 seconds less the 10 that have passed.
    EXPECT_EQ(sample->second, std::chrono::seconds(30));
    const Timestamp later = time.now();
    time.setWallClock(later.plusMicros(-1'000'000));
    EXPECT_FALSE(lifetime->sample());
    // The clock is now ahead of the last good sample again, but the lifetime ended when it ran
    // back and stays ended.
    time.setWallClock(later.plusMicros(1'000'000));
    EXPECT_FALSE(lifetime->sample());
    EXPECT_FALSE((*b).receivedLifetime(b.deliveries[0].peer)) << "the binding itself ended";
}

TEST_F(MeshRouterReceiveTest, DirectOnlyDataCarriesAnIngressThatLapsesWithThePresence)
{
    // Gives B a presence of A heard directly on "lan:1" with 0 hops. Direct-only data is accepted
    // on the strength of this entry, and its age is counted from now.
    Access::seedPeer(*b, PeerProfile::fromJson(profileJson(*a.identity)), "lan:1", 0, time.now());
    auto direct = [&](Outer outer) {
        return frame(*a.identity, dataBody(*a.identity, *b.identity, nextId(), "d", {{"directOnly", true}}), outer);
    };
    // The first has already been relayed once. The second has 0 hops but comes in on a link where
    // A was not heard directly.
    receive(b, "lan:1", direct(outer(1, {}, {})));
    receive(b, "lan:2", direct(outer(0, 1, {})));
    EXPECT_TRUE(b.deliveries.empty()) << "relayed or off the direct link";

    // Thirty seconds after the presence, which is still current, so the packet is accepted and its
    // ingress is owned.
    time.advance(std::chrono::seconds(30));
    receive(b, "lan:1", direct(outer(0, 1, {})));
    ASSERT_EQ(b.deliveries.size(), 1u);
    const MeshPeer &peer = b.deliveries[0].peer;
    ASSERT_TRUE(peer.directIngress);
    EXPECT_EQ(peer.directLinkId, "lan:1");
    EXPECT_TRUE((*b).ownsDirectIngress(*peer.directIngress));
    EXPECT_TRUE((*b).directIngressOwnership()(peer.directIngress));
    // The ingress belongs to the router that issued it, so A does not recognise B's.
    EXPECT_FALSE((*a).ownsDirectIngress(*peer.directIngress));

    time.advance(std::chrono::seconds(60)); // 90 s after the presence
    EXPECT_FALSE((*b).ownsDirectIngress(*peer.directIngress));
    // A new presence allows new direct packets but does not bring back an ingress that has lapsed.
    Access::seedPeer(*b, PeerProfile::fromJson(profileJson(*a.identity)), "lan:1", 0, time.now());
    EXPECT_FALSE((*b).ownsDirectIngress(*peer.directIngress)) << "stays false";
}
