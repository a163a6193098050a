/*
 * Drives the owner that carries public mesh posts over Bitchat links and checks what reaches the
 * air, with clock, timers, relay permission and claims in the test's hands. An offer goes in
 * through a borrowed egress and becomes a pending send, an SOS copy or both; firing the service's
 * timers then writes frames to the fake air, where the tests decode them. Frames heard from a link
 * take the other way, through captureArrival() and receive(), and share the remembered keys with
 * the sends, so hearing a message stops its sending. Writes complete only after settleWork(),
 * which must run before looking at the air.
 */
#include "transport/bitchat/bitchat_public_tunnel_owner.h"

#include "transport/bitchat/bitchat_sos_copy_lease.h"

#include "testing/fake_bitchat_generation_scope.h"

#include "controller/locale_resolution.h"
#include "l10n/generated/app_localizations.h"

#include "bitchat/bitchat_public_envelope.h"
#include "support/async_test_support.h"
#include "support/mesh_frames.h"
#include "support/real_work.h"
#include "wendl_transport/bitchat/bitchat_public_fixture.h"

#include <QCryptographicHash>

#include <gtest/gtest.h>

using namespace wendloper;
using wendl::test::Person;

namespace {

// Wall clock of the fake service, in milliseconds. It stands still, so the parts of a long SOS can
// be checked against exact timestamps counted up from it.
const std::int64_t kWallMs = 1'700'000'000'000;

void settleWork()
{
    EXPECT_TRUE(wendl::test::settleRealWork());
}

// The transport's side as a test sets it: claims, relaying and its token, leases, a wall clock,
// and timers that fire only when the test says so.
struct FakeTunnelService final : BitchatPublicTunnelService {
    // Shared between the list and the canceller handed to the owner, so cancelling marks the same
    // timer that fireAll() looks at.
    struct Timer {
        int ms = 0;
        // Null once it has fired.
        std::function<void()> fire;
        bool cancelled = false;
    };
    // Answer given to each ingress claim. The key is recorded before answering, so a refused claim
    // would show up in `claimed` too.
    bool claims = true;
    std::vector<QString> claimed;
    bool relaying = false;
    // Stands for the current relay permission. Tests replace the pointer to show that a forwarded
    // send begun under one token does not go out under another.
    std::shared_ptr<const void> token = std::make_shared<int>(1);
    bool leases = true;
    // Holds on to each lease lent, so a test can still ask current() after the owner has dropped
    // its own reference.
    std::vector<std::shared_ptr<BitchatSosCopyLease>> lent;
    std::vector<std::pair<QString, std::shared_ptr<const wendl::MeshPublicTunnelPacket>>> received;
    // Timers stay in the list after firing or being cancelled. Its size therefore counts what was
    // ever scheduled: an unchanged size after an offer means that the offer started nothing.
    std::vector<std::shared_ptr<Timer>> timers;
    std::shared_ptr<const AppLocalizations> language = systemLocalizations(QLocale(QLocale::English));

    bool claimIngress(const QString &key) override
    {
        claimed.push_back(key);
        return claims;
    }
    QCoro::Task<> receive(QString edge, std::shared_ptr<const wendl::MeshPublicTunnelPacket> packet) override
    {
        received.emplace_back(std::move(edge), std::move(packet));
        co_return;
    }
    bool relayAllowed() override { return relaying; }
    std::shared_ptr<const void> relayEpoch() override { return token; }
    std::shared_ptr<BitchatSosCopyLease> borrowSosCopy(const wendl::AreaPost &) override
    {
        if (!leases) {
            return nullptr;
        }
        // The callable keeps answering true, so when current() later turns false it is the owner
        // that released the lease.
        lent.push_back(std::make_shared<BitchatSosCopyLease>([] { return true; }));
        return lent.back();
    }
    std::int64_t wallMilliseconds() override { return kWallMs; }
    std::shared_ptr<const AppLocalizations> texts() override { return language; }
    std::function<void()> schedule(int ms, std::function<void()> fire) override
    {
        auto timer = std::make_shared<Timer>(Timer{ms, std::move(fire)});
        timers.push_back(timer);
        return [timer] { timer->cancelled = true; };
    }
    // Fires every timer still pending.
    void fireAll()
    {
        // Works on a copy because a callback may schedule again, and growing `timers` during the
        // loop would invalidate its iterators. Timers added that way wait for the next call.
        const auto pending = timers;
        for (const auto &timer : pending) {
            if (!timer->cancelled && timer->fire) {
                // Emptied before the call, so a timer runs once at most, even if its callback
                // comes back here. The local keeps the callable alive while it runs.
                auto fire = std::exchange(timer->fire, nullptr);
                fire();
            }
        }
    }
};

// A generation with central links to "a" and "b", 512-byte packets, and its public tunnel owner.
struct PublicTunnelOwnerTest : ::testing::Test {
    std::shared_ptr<FakeBitchatGenerationScope> scope = std::make_shared<FakeBitchatGenerationScope>();
    std::shared_ptr<FakeBitchatGenerationAir> air = std::make_shared<FakeBitchatGenerationAir>();
    std::shared_ptr<FakeTunnelService> service = std::make_shared<FakeTunnelService>();
    Person me = Person::make();
    std::unique_ptr<wendl::MeshIdentity> author = wendl::test::run(wendl::MeshIdentity::create());
    std::shared_ptr<DiscoveryGeneration> generation;
    std::shared_ptr<BitchatPublicTunnelOwner> owner;

    void SetUp() override
    {
        air->packet = {{QStringLiteral("a"), 512}, {QStringLiteral("b"), 512}};
        // Keeps the generation from having a tunnel owner of its own. The one under test is built
        // by hand below on the generation's room and binding, and would otherwise share the links
        // with a second.
        scope->publicTunnelMaker = [this]() -> BitchatPublicTunnelPtr { return nullptr; };
        generation = DiscoveryGeneration::create(scope, air, nullptr, me.persona, me.snapshot);
        owner = std::make_shared<BitchatPublicTunnelOwner>(generation, generation->room(), generation->binding(),
                                                           service);
        generation->open(QStringLiteral("a"), BleRole::central);
        generation->open(QStringLiteral("b"), BleRole::central);
        settleWork();
        // Drops whatever opening the links wrote. Tests that expect `air->sent` to be empty rely
        // on this clean start.
        air->sent.clear();
    }
    void TearDown() override
    {
        // The owner goes first, while its room and links still exist; the generation is closed
        // last. A test may already have retired the owner, so retire() has to accept a second
        // call.
        owner->retire();
        air->releasePackets();
        settleWork();
        scope->currentRoom->release();
        // Held in a local so that the close is still owned while settleWork() lets it finish.
        wendl::Future<void> closed = generation->close();
        settleWork();
    }

    wendl::MeshPublicTunnelOffer offer(int bytes = 100, const QString &id = QStringLiteral("post-1"))
    {
        wendl::MeshPublicTunnelOffer out;
        out.id = id;
        // The key by which the owner recognises a message. Tests with a heard frame overwrite it
        // with the key derived from that frame; two offers with the same `id` here share it,
        // whatever their size.
        out.identity = QStringLiteral("key-") + id;
        out.remainingHops = 3;
        // 600 s from the scope's time, long enough that an offer is still alive after a test moves
        // the clock by the 300 s a key is remembered.
        out.deadline = scope->at.plusMicros(600'000'000);
        const QByteArray carried(bytes, 'x');
        // Captures the bytes by value, so the offer can outlive this call. An empty optional, as
        // some tests return, means there is nothing to carry.
        out.readBytes = [carried] { return std::optional<QByteArray>(carried); };
        return out;
    }
    // Offers through a freshly borrowed egress.
    void give(const wendl::MeshPublicTunnelOffer &one)
    {
        // Borrowed anew for each offer because an egress belongs to the relay token in force when
        // it was borrowed. The assertion leaves only this helper, not the calling test.
        const auto egress = owner->borrowEgress();
        ASSERT_TRUE(egress);
        wendl::test::run(egress(one));
    }
    // The envelopes written to a device, as the mesh bytes they carry.
    std::vector<QByteArray> envelopesTo(const char *device)
    {
        std::vector<QByteArray> out;
        for (const QByteArray &bytes : air->sentTo(QString::fromLatin1(device))) {
            const auto frame = wendl::BitchatFrame::tryDecode(QByteArrayView(bytes));
            // Frames that are not envelopes are skipped, so readable SOS copies never show up in
            // the result; tests of those read sentTo() directly.
            const auto envelope = frame ? wendl::BitchatPublicEnvelope::tryDecode(*frame) : std::nullopt;
            if (envelope) {
                out.push_back(envelope->opaqueBytes().toByteArray());
            }
        }
        return out;
    }
    void fire()
    {
        service->fireAll();
        settleWork();
    }
};

TEST_F(PublicTunnelOwnerTest, AnOwnPostGoesToEveryOwnedLinkAfterTheRelayDelayWithRelayingOff)
{
    EXPECT_EQ(owner->activeIngresses(), (QSet<QString>{QStringLiteral("bitchat:central:a"),
                                                       QStringLiteral("bitchat:central:b")}));
    give(offer(100));
    ASSERT_EQ(service->timers.size(), 1u);
    // The wait is picked from a range, so only its bounds, 10 to 220 ms, can be checked.
    EXPECT_GE(service->timers[0]->ms, 10);
    EXPECT_LE(service->timers[0]->ms, 220);
    // Even with all other work done nothing may be written, since the timer has not fired.
    settleWork();
    EXPECT_TRUE(envelopesTo("a").empty());
    fire();
    EXPECT_EQ(envelopesTo("a"), std::vector<QByteArray>{QByteArray(100, 'x')});
    EXPECT_EQ(envelopesTo("b"), std::vector<QByteArray>{QByteArray(100, 'x')});
    EXPECT_TRUE(owner->sends().empty());
    // One claim for each link written to, under a key that differs from the one claimed for
    // arrivals.
    EXPECT_EQ(service->claimed, (std::vector<QString>{QStringLiteral("v4-public-out:false:central:a"),
                                                      QStringLiteral("v4-public-out:false:central:b")}));
    // Sent once, the key is remembered: the same message is not offered again.
    give(offer(100));
    EXPECT_EQ(service->timers.size(), 1u);
}

TEST_F(PublicTunnelOwnerTest, AForwardedPostNeedsRelayingAndTheSameRelayToken)
{
    wendl::MeshPublicTunnelOffer forwarded = offer();
    forwarded.relayed = true;
    give(forwarded);
    // Refused without being remembered: the very same offer is taken below once relaying is on.
    EXPECT_TRUE(service->timers.empty());

    service->relaying = true;
    give(forwarded);
    ASSERT_EQ(service->timers.size(), 1u);
    // Changes the token between scheduling and firing. The send is dropped at firing time, and its
    // key is not kept as sent, which is why the offer can be made again.
    service->token = std::make_shared<int>(2);
    fire();
    EXPECT_TRUE(envelopesTo("a").empty());
    EXPECT_TRUE(envelopesTo("b").empty());

    // Borrowed under the new token, it goes.
    give(forwarded);
    fire();
    EXPECT_EQ(envelopesTo("a").size(), 1u);
}

TEST_F(PublicTunnelOwnerTest, OffersThatCannotBeCarriedAreIgnored)
{
    wendl::MeshPublicTunnelOffer noHops = offer(100, QStringLiteral("no-hops"));
    noHops.remainingHops = 0;
    give(noHops);
    give(offer(487, QStringLiteral("too-large")));
    wendl::MeshPublicTunnelOffer stale = offer(100, QStringLiteral("stale"));
    // The bytes are gone by the time the owner asks for them, so no send is queued.
    stale.readBytes = [] { return std::optional<QByteArray>(); };
    give(stale);
    EXPECT_TRUE(service->timers.empty());
    EXPECT_TRUE(owner->sends().empty());

    // With 512-byte packets 486 bytes is the most that is taken; the 487 above are one too many.
    give(offer(486, QStringLiteral("largest")));
    // Same key as the pending send, so it is ignored although its bytes differ. The 486 bytes
    // offered first are what goes out.
    give(offer(100, QStringLiteral("largest")));
    EXPECT_EQ(service->timers.size(), 1u);
    fire();
    EXPECT_EQ(envelopesTo("a"), std::vector<QByteArray>{QByteArray(486, 'x')});
}

TEST_F(PublicTunnelOwnerTest, ALinkWhosePacketCannotHoldTheEnvelopeGetsNone)
{
    // Shrunk after the link was opened, so the owner must go by the packet size at sending time.
    // 180 bytes plus the envelope no longer fit in 200, while link b still has 512; one narrow
    // link does not hold back the others.
    air->packet[QStringLiteral("a")] = 200;
    give(offer(180));
    fire();
    EXPECT_TRUE(envelopesTo("a").empty());
    EXPECT_EQ(envelopesTo("b"), std::vector<QByteArray>{QByteArray(180, 'x')});
}

TEST_F(PublicTunnelOwnerTest, PendingSendsAndRememberedKeysAreBounded)
{
    const auto egress = owner->borrowEgress();
    ASSERT_TRUE(egress);
    // No timer fires here, so the sends pile up; 513 offers with distinct keys leave 512 pending.
    for (int i = 0; i < 513; ++i) {
        wendl::test::run(egress(offer(10, QStringLiteral("p%1").arg(i))));
    }
    EXPECT_EQ(owner->sends().size(), 512u);

    // Heard keys: at 1001 the oldest go until 750 remain.
    const BitchatLinkPtr link = generation->links().at(QStringLiteral("central:a"));
    std::vector<QString> keys;
    for (int i = 0; i < 1001; ++i) {
        const wendl::Json body = wendl::test::meshBody(*author, QStringLiteral("public"), QStringLiteral("h%1").arg(i),
                                                       {{"text", "hello"}, {"alert", false}, {"reach", 3}});
        const wendl::Json envelope = wendl::test::meshEnvelope(*author, body, {.hops = 1, .hopLimit = 7});
        // Mirrors how the owner forms its key: canonical body, a dot, signature. The envelope is
        // built apart from the frame but from the same body and author, and so yields the same
        // key.
        keys.push_back(wendl::json::toQString(envelope["_canonicalBody"]) + u'.' +
                       wendl::json::toQString(envelope["signature"]));
        const QByteArray mesh = wendl::test::meshFrame(*author, body, {.hops = 1, .hopLimit = 7});
        const wendl::BitchatFrame heard =
            wendl::BitchatPublicEnvelope::v1(512, mesh, 7, QByteArray::fromHex("0102030405060708"), kWallMs).frame();
        const BitchatPublicArrivalPtr arrival = owner->captureArrival(heard);
        ASSERT_TRUE(arrival);
        wendl::test::run(arrival->receive(heard, link));
        // With 1000 keys nothing is dropped yet; the next one triggers the trimming.
        if (i == 999) {
            EXPECT_EQ(owner->seen().size(), 1000u);
        }
    }
    ASSERT_EQ(owner->seen().size(), 750u);
    // 1001 - 750 = 251 keys go, indexes 0 to 250, so the oldest left is 251. The list is ordered
    // from oldest to newest.
    EXPECT_EQ(owner->seen().front().first, keys[251]);
    EXPECT_EQ(owner->seen().back().first, keys[1000]);
}

TEST_F(PublicTunnelOwnerTest, AMessageHeardFromBitchatCancelsItsSendAndIsNotSentAgain)
{
    const wendl::Json body = wendl::test::meshBody(*author, QStringLiteral("public"), QStringLiteral("post-1"),
                                            {{"text", "hello"}, {"alert", false}, {"reach", 3}});
    const QByteArray mesh = wendl::test::meshFrame(*author, body, {.hops = 1, .hopLimit = 7});
    const wendl::BitchatFrame heard =
        wendl::BitchatPublicEnvelope::v1(512, mesh, 7, QByteArray::fromHex("0102030405060708"), kWallMs).frame();
    const wendl::Json envelope = wendl::test::meshEnvelope(*author, body, {.hops = 1, .hopLimit = 7});
    const QString key =
        wendl::json::toQString(envelope["_canonicalBody"]) + u'.' + wendl::json::toQString(envelope["signature"]);

    wendl::MeshPublicTunnelOffer pending = offer();
    // Ties the offer to the frame heard below. With the default key the owner would take them for
    // two different messages.
    pending.identity = key;
    give(pending);
    ASSERT_EQ(owner->sends().size(), 1u);

    const BitchatLinkPtr link = generation->links().at(QStringLiteral("central:a"));
    const BitchatPublicArrivalPtr arrival = owner->captureArrival(heard);
    ASSERT_TRUE(arrival);
    wendl::test::run(arrival->receive(heard, link));
    EXPECT_TRUE(owner->sends().empty());
    ASSERT_EQ(service->received.size(), 1u);
    EXPECT_EQ(service->received[0].first, QStringLiteral("central:a"));
    // Only the arrival was claimed. Outgoing claims are made when a send fires, and this one never
    // did.
    EXPECT_EQ(service->claimed, std::vector<QString>{QStringLiteral("v4-public:central:a")});
    fire();
    EXPECT_TRUE(envelopesTo("a").empty());
    EXPECT_TRUE(envelopesTo("b").empty());

    // Within 300 s the key stays heard; once they pass it may go again.
    give(pending);
    EXPECT_TRUE(owner->sends().empty());
    // Exactly 300 s on, the key no longer counts as heard. The offer's own deadline is 600 s, so
    // it has 300 s left and is accepted.
    scope->at = scope->at.plusMicros(300'000'000);
    give(pending);
    EXPECT_EQ(owner->sends().size(), 1u);
}

// --- SOS copies ---

// The SOS itself, or with a status its author's update, which refers to it.
wendl::AreaPost sosPost(const wendl::Timestamp &at, std::optional<wendl::AuthorUpdateStatus> status = std::nullopt,
                        const QString &text = QStringLiteral("Trapped at the bridge"))
{
    wendl::Json body = wendl::Json::parse(R"({
        "version": 4, "kind": "public", "id": "sos-1",
        "profile": {"id": "author-1", "name": "Ana", "identity": {"signing": "c2lnbg==", "recipient": "cmVj"}},
        "text": "Trapped at the bridge", "reach": 7, "alert": true, "sos": true, "lifetimeMs": 21600000})");
    // Replaces the text in the template, so one body serves both the short SOS and the long one
    // that needs several parts.
    body["text"] = text.toStdString();
    const wendl::AreaPost post = wendl::AreaPost::parse(body, at, at.plusMicros(3'600'000'000));
    if (!status) {
        return post;
    }
    // The update has an id of its own, sos-2, but is built from the first post, and the tag in its
    // copy is still derived from sos-1.
    const wendl::Json update =
        wendl::AreaPost::updateBody(post, QStringLiteral("Still here"), *status, at, QStringLiteral("sos-2"));
    return wendl::AreaPost::parse(update, at, at.plusMicros(3'600'000'000));
}

TEST_F(PublicTunnelOwnerTest, SosCopyTexts)
{
    const AppLocalizations &english = *service->language;
    // First six hex digits of the SHA-256 of the original SOS id. Relayed copies of the SOS, its
    // news and its end all carry this tag, so a reader can match them; an author's own copies go
    // without it.
    const QString tag = QStringLiteral("#") + QString::fromLatin1(QCryptographicHash::hash(
                                                                     "sos-1", QCryptographicHash::Sha256)
                                                                     .toHex()
                                                                     .left(6));
    const wendl::AreaPost open = sosPost(scope->at);
    EXPECT_EQ(BitchatPublicTunnelOwner::sosText(open, false, english),
              QStringLiteral("SOS \u2014 Trapped at the bridge"));
    EXPECT_EQ(BitchatPublicTunnelOwner::sosText(open, true, english),
              QStringLiteral("SOS relayed from Wendloper \u2014 Trapped at the bridge \u2014 ") + tag);
    const wendl::AreaPost news = sosPost(scope->at, wendl::AuthorUpdateStatus::info);
    EXPECT_EQ(BitchatPublicTunnelOwner::sosText(news, false, english), QStringLiteral("SOS \u2014 Still here"));
    EXPECT_EQ(BitchatPublicTunnelOwner::sosText(news, true, english),
              QStringLiteral("SOS relayed from Wendloper \u2014 Still here \u2014 ") + tag);
    const wendl::AreaPost ended = sosPost(scope->at, wendl::AuthorUpdateStatus::resolved);
    // A resolved update drops its text: "Still here" does not appear, only the notice that the SOS
    // ended.
    EXPECT_EQ(BitchatPublicTunnelOwner::sosText(ended, false, english), QStringLiteral("SOS ended"));
    EXPECT_EQ(BitchatPublicTunnelOwner::sosText(ended, true, english), QStringLiteral("SOS ended \u2014 ") + tag);
    const auto arabic = systemLocalizations(QLocale(QLocale::Arabic));
    EXPECT_EQ(BitchatPublicTunnelOwner::sosText(ended, false, *arabic), arabic->bitchatSosEnded());
    EXPECT_NE(arabic->bitchatSosEnded(), QStringLiteral("SOS ended"));
}

// An own SOS offer carrying no mesh bytes: only its readable copy is written.
wendl::MeshPublicTunnelOffer sosOffer(wendl::MeshPublicTunnelOffer out, const wendl::AreaPost &post, int *grants)
{
    out.sos = true;
    // Without bytes no tunnel envelope is written, yet the offer is not discarded as a plain post
    // would be, because the SOS can still be read.
    out.readBytes = [] { return std::optional<QByteArray>(); };
    out.readSos = [post] { return std::optional<wendl::AreaPost>(post); };
    // Counts how often the owner asks for the grant. `grants` is a plain pointer and must outlive
    // the offer and any copy pending from it.
    out.claim = [grants] {
        ++*grants;
        return true;
    };
    return out;
}

TEST_F(PublicTunnelOwnerTest, AnOwnLongSosIsWrittenAtOnceAsPartsOneMillisecondApartUnderOneGrant)
{
    // 60 + 1 + 60 + 1 + 60 = 182 characters before the prefix, enough for at least three parts.
    const QString text = QString(60, u'w') + u' ' + QString(60, u'v') + u' ' + QString(60, u'u');
    int grants = 0;
    give(sosOffer(offer(), sosPost(scope->at, std::nullopt, text), &grants));
    ASSERT_EQ(service->timers.size(), 1u);
    // An own SOS does not wait, unlike a forwarded one, which gets at least 10 ms.
    EXPECT_EQ(service->timers[0]->ms, 0);
    fire();
    // Asked once for the whole copy, not for each link or part.
    EXPECT_EQ(grants, 1);
    for (const char *device : {"a", "b"}) {
        SCOPED_TRACE(device);
        std::vector<std::uint64_t> times;
        QByteArray payloads;
        for (const QByteArray &bytes : air->sentTo(QString::fromLatin1(device))) {
            const auto frame = wendl::BitchatFrame::tryDecode(QByteArrayView(bytes));
            ASSERT_TRUE(frame);
            times.push_back(frame->timestampMilliseconds());
            payloads += frame->plainPayload().value_or(QByteArrayView()).toByteArray();
        }
        ASSERT_GE(times.size(), 3u);
        for (std::size_t i = 0; i < times.size(); ++i) {
            // Part i is stamped kWallMs + i, so the first three end in 000, 001 and 002. Distinct,
            // rising stamps keep the parts in order, and the count starts over on each link.
            EXPECT_EQ(times[i], std::uint64_t(kWallMs) + i);
        }
        EXPECT_TRUE(payloads.startsWith("SOS \xe2\x80\x94 www"));
        EXPECT_TRUE(payloads.contains(QString(60, u'u').toUtf8()));
    }
    // The lease ends with the last write, not when the owner is retired.
    EXPECT_FALSE(service->lent[0]->current());
    EXPECT_TRUE(scope->failures.empty());
}

TEST_F(PublicTunnelOwnerTest, AForwardedSosHeardThroughTheTunnelBeforeItsGrantIsNotCopied)
{
    const wendl::Json body = wendl::test::meshBody(
        *author, QStringLiteral("public"), QStringLiteral("sos-1"),
        {{"text", "help"}, {"alert", true}, {"sos", true}, {"reach", 7}});
    const QByteArray mesh = wendl::test::meshFrame(*author, body, {.hops = 1, .hopLimit = 7});
    const wendl::BitchatFrame heard =
        wendl::BitchatPublicEnvelope::v1(512, mesh, 7, QByteArray::fromHex("0102030405060708"), kWallMs).frame();
    const wendl::Json envelope = wendl::test::meshEnvelope(*author, body, {.hops = 1, .hopLimit = 7});
    const QString key =
        wendl::json::toQString(envelope["_canonicalBody"]) + u'.' + wendl::json::toQString(envelope["signature"]);

    service->relaying = true;
    int grants = 0;
    wendl::MeshPublicTunnelOffer forwarded = sosOffer(offer(100, QStringLiteral("sos-1")), sosPost(scope->at), &grants);
    // The offer takes the key of the frame heard below, so the arrival and the pending copy count
    // as one message.
    forwarded.identity = key;
    forwarded.relayed = true;
    give(forwarded);
    ASSERT_EQ(owner->copies().size(), 1u);
    EXPECT_GE(service->timers[0]->ms, 10);

    const BitchatPublicArrivalPtr arrival = owner->captureArrival(heard);
    ASSERT_TRUE(arrival);
    // Heard on link b alone, yet the copy is dropped for link a as well: neighbours already have
    // the message through the tunnel.
    wendl::test::run(arrival->receive(heard, generation->links().at(QStringLiteral("central:b"))));
    ASSERT_EQ(service->received.size(), 1u);
    EXPECT_TRUE(owner->copies().empty());
    EXPECT_FALSE(service->lent[0]->current());
    fire();
    // The copy was dropped before its timer fired, so the grant was not used up.
    EXPECT_EQ(grants, 0);
    EXPECT_TRUE(air->sent.empty());
    // Heard already, a new offer of it is not copied either.
    give(forwarded);
    EXPECT_TRUE(owner->copies().empty());
}

TEST_F(PublicTunnelOwnerTest, ARefusedGrantWritesNothingAndReleasesTheLease)
{
    wendl::MeshPublicTunnelOffer sos = offer();
    sos.sos = true;
    sos.readBytes = [] { return std::optional<QByteArray>(); };
    const wendl::AreaPost post = sosPost(scope->at);
    sos.readSos = [post] { return std::optional<wendl::AreaPost>(post); };
    int asked = 0;
    sos.claim = [&asked] {
        ++asked;
        return false;
    };
    give(sos);
    // The lease is borrowed when the offer is made, before the timer fires and before the grant is
    // asked for. A refusal must therefore hand it back.
    ASSERT_EQ(service->lent.size(), 1u);
    ASSERT_EQ(service->timers.size(), 1u);
    EXPECT_EQ(service->timers[0]->ms, 0);
    fire();
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(air->sent.empty());
    EXPECT_FALSE(service->lent[0]->current());
    EXPECT_TRUE(owner->copies().empty());
    // Being refused is a normal outcome and is not reported as a failure.
    EXPECT_TRUE(scope->failures.empty());
}

TEST_F(PublicTunnelOwnerTest, RetiringTheOwnerReleasesEveryPendingLeaseAtOnce)
{
    const wendl::AreaPost post = sosPost(scope->at);
    service->relaying = true;
    for (const char *id : {"sos-a", "sos-b"}) {
        // Both offers carry the same post under different keys and get a copy and a lease each, so
        // copies are told apart by offer and not by the SOS inside.
        wendl::MeshPublicTunnelOffer sos = offer(100, QString::fromLatin1(id));
        sos.sos = true;
        sos.relayed = true;
        // No `claim` is set, as the owner is retired before a copy could ask for one. The mesh
        // bytes are left in place, so retiring has to clear sends as well as copies.
        sos.readSos = [post] { return std::optional<wendl::AreaPost>(post); };
        give(sos);
    }
    ASSERT_EQ(service->lent.size(), 2u);
    EXPECT_EQ(owner->copies().size(), 2u);
    owner->retire();
    EXPECT_FALSE(service->lent[0]->current());
    EXPECT_FALSE(service->lent[1]->current());
    EXPECT_TRUE(owner->copies().empty());
    EXPECT_TRUE(owner->sends().empty());
    EXPECT_FALSE(owner->borrowEgress());
    // Timers scheduled before retiring may still come due; they must not write.
    fire();
    EXPECT_TRUE(air->sent.empty());
}

} // namespace
