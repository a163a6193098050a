/*
 * Exercises a router's link handling over in-memory stores and a simulated link hub: write limits
 * and timeouts, registration, path fields, presence replay, routes, diagnostics and direct sends.
 * Tests connect two routers, or plant peers, frames and deadlines in the router's state through a
 * test access class, and then call one internal step at a time. The clock is manual, so a timeout
 * fires when a test advances it, and work has to be settled or run before its effects can be read.
 * Writes that should hang are started without waiting and looked at afterwards.
 */
#include "core/bytes.h"
#include "mesh/area/area_update_journal.h"
#include "identity/mesh_identity.h"
#include "mesh/mesh_errors.h"
#include "mesh/mesh_router.h"
#include "mesh/mesh_wire.h"
#include "mesh/memory_mesh_store.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/mesh_link_hub.h"
#include "support/mesh_memory_node.h"
#include "support/mesh_router_access.h"

#include <gtest/gtest.h>

#include <map>

using namespace wendl;
using Access = MeshRouterTestAccess;

namespace {

using Node = test::MeshMemoryNode;

// What `from` wrote on `link`, without its own presence announcements.
std::vector<MeshLinkHub::Written> writtenBesidesAnnouncements(const MeshLinkHub &hub, const QString &link,
                                                              const MeshRouter *from)
{
    std::vector<MeshLinkHub::Written> out;
    for (const MeshLinkHub::Written &entry : hub.writtenOn(link, from)) {
        // The router's own announcements are told apart by the "wireVersion" in their body, which
        // the frames signed in these tests do not have. Entries without a readable frame are kept.
        const bool announcement = !entry.frame.is_null() &&
                                  json::parse(json::toQString(entry.frame.at("body"))).contains("wireVersion");
        if (!announcement) {
            out.push_back(entry);
        }
    }
    return out;
}

PeerProfile profileOf(const MeshIdentity &identity)
{
    return test::meshProfileOf(identity);
}

// Frames are signed by `a` itself here. The clock comes first among the members, because the nodes
// and the hub are built from it and must be destroyed before it.
class MeshRouterTest : public ::testing::Test {
protected:
    ManualTimeSource time;
    Node a{time};
    Node b{time};
    MeshLinkHub hub{time};

    Json signedFrame(const char *kind, std::int64_t lifetimeMs = 60'000, QString extra = {})
    {
        // Ids run p1, p2 and so on within a test; some tests rely on that number.
        const QString id = QStringLiteral("p%1").arg(++packets);
        // `extra` is filled in last, so its text is not searched for further placeholders. It
        // brings its own leading comma.
        const QString body = QStringLiteral(R"({"version":4,"kind":"%1","id":"%2","lifetimeMs":%3%4})")
                                 .arg(QLatin1String(kind), id).arg(lifetimeMs).arg(extra);
        Json frame = test::run(MeshWire::sign(body, *a.identity));
        // Planted by hand, since the frame was not received; milliseconds become microseconds, so
        // 60'000 gives 60 s.
        Access::state(*a)._deadlines.insert_or_assign(id, time.now().plusMicros(lifetimeMs * 1000));
        return frame;
    }
    int packets = 0;
};

} // namespace

TEST_F(MeshRouterTest, StartLoadsTheUpdateJournalAndDisposeClosesIt)
{
    // A readable record without a deadline is one the journal refuses and removes.
    const Json refused = signedFrame("public");
    // "p1" is the id of the first frame signed in the test, so key and frame agree; signing
    // another one before it would break that.
    test::run(a.updates.put(QStringLiteral("p1"), json::writeString(refused)));
    test::run((*a).start());
    EXPECT_TRUE(a.updates.records().empty());
    test::run((*a).dispose());
    // A closed journal refuses further work with an error instead of doing nothing.
    test::expectError<StateError>([&] { test::run(Access::areaUpdates(*a).prune()); },
                                  "Public update journal closed");
}

// A kept public post can be rebuilt from its frame as long as a deadline is on record and not yet
// reached. The deadline decides, not the lifetime written in the post.
TEST_F(MeshRouterTest, RetainedPublicPostsRebuildUntilTheirDeadline)
{
    const AreaPostContent content{.id = "post-1", .authorId = a.identity->id(), .authorName = "Ann",
                                  .identity = a.identity->publicKeys(), .text = "hello", .lifetimeMs = 60'000};
    const Json frame = test::run(MeshWire::sign(json::writeString(AreaPost::originalBody(content)), *a.identity));
    RouterState &s = Access::state(*a);
    s._publicFrames.insert_or_assign("post-1", frame);
    // The frame alone is not enough: without a deadline no post comes back.
    EXPECT_FALSE(Access::originalPublicPost(*a, "post-1"));

    // 50 s ahead although the post's lifetime is 60 s, so the receive time worked out below falls
    // 10 s before now.
    const Timestamp deadline = time.now().plusMicros(50'000'000);
    s._publicDeadlines.insert_or_assign("post-1", deadline);
    const std::optional<AreaPost> post = Access::originalPublicPost(*a, "post-1");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->text(), "hello");
    EXPECT_EQ(post->localDeadline(), deadline);
    // Without a stored receive time the post was received a lifetime before its deadline.
    EXPECT_EQ(post->localReceivedAt(), deadline.plusMicros(-60'000'000));

    time.advance(std::chrono::seconds(50));
    // Exactly at the deadline the post is already gone.
    EXPECT_FALSE(Access::originalPublicPost(*a, "post-1"));
}

// The places on a link depend on priority: 12 for media, 14 for messages. A packet already being
// written on the link is joined and not written again.
TEST_F(MeshRouterTest, WritesSaturatePerPriorityAndShareOneWritePerPacket)
{
    test::run(hub.connect(*a, *b, QStringLiteral("lan:1")));
    hub.knobs(QStringLiteral("lan:1"), *a).blocking = MeshLinkHub::Blocking::untilReleased;
    for (int i = 0; i < 12; ++i) {
        ASSERT_TRUE(Access::writeLink(*a, "lan:1", QString::number(i), "x", TransmissionPriority::media));
    }
    // A full link gives back an empty result at once, so the caller has to decide whether to wait
    // or give up.
    EXPECT_FALSE(Access::writeLink(*a, "lan:1", "m13", "x", TransmissionPriority::media));
    // The thirteenth write, which a message may still make.
    EXPECT_TRUE(Access::writeLink(*a, "lan:1", "msg", "x", TransmissionPriority::message));
    // The same packet twice at once is one write.
    const auto again = Access::writeLink(*a, "lan:1", "msg", "y", TransmissionPriority::message);
    // Same packet id with other bytes: the caller gets the write already under way, and "y" is not
    // handed to the link.
    ASSERT_TRUE(again);
    test::settle();
    // Twelve media writes and one message.
    EXPECT_EQ(hub.blockedWrites("lan:1"), 13);
    hub.release("lan:1");
    test::run(*again);
}

// A write that does not end in time costs the link its registration. Both links hang, but each is
// judged by its own timeout: 5 s by default and 120 s where it was given.
TEST_F(MeshRouterTest, BlockedLinksAreDroppedAtTheirTimeout)
{
    test::run(hub.connect(*a, *b, QStringLiteral("lan:1")));
    test::run(hub.connect(*a, *b, QStringLiteral("ble:p:x"), MeshLinkMedium::bluetooth, LinkBandwidth::low,
                          std::chrono::seconds(120)));
    hub.knobs("lan:1", *a).blocking = MeshLinkHub::Blocking::forever;
    hub.knobs("ble:p:x", *a).blocking = MeshLinkHub::Blocking::forever;
    // Both writes are kept, so their errors can be read later, after the links are gone.
    auto lan = *Access::writeLink(*a, "lan:1", "p", "x", TransmissionPriority::message);
    auto ble = *Access::writeLink(*a, "ble:p:x", "p", "x", TransmissionPriority::message);
    time.advance(std::chrono::seconds(5));
    EXPECT_FALSE((*a).hasLink("lan:1"));
    // 5 + 114 makes 119 s, one second short of the Bluetooth link's timeout.
    time.advance(std::chrono::seconds(114));
    EXPECT_TRUE((*a).hasLink("ble:p:x"));
    time.advance(std::chrono::seconds(1));
    EXPECT_FALSE((*a).hasLink("ble:p:x"));
    // Each link is reported once, in the order they were dropped.
    EXPECT_EQ(a.unresponsive, (std::vector<QString>{"lan:1", "ble:p:x"}));
    test::expectError<TimeoutError>([&] { test::run(ble); }, "Mesh link dispatch timed out");
    test::expectError<TimeoutError>([&] { test::run(lan); }, "Mesh link dispatch timed out");
}

// The timeout removes the link, but the platform's writer may still be busy with the old write.
// Registering the link again must not hand that writer a second write before the first has
// settled.
TEST_F(MeshRouterTest, AWriteHeldPastItsTimeoutHoldsBackItsLinkUntilItSettles)
{
    Completer<void> held;
    int calls = 0;
    MeshLinkWrite stalling = [&calls, &held](QByteArray) -> QCoro::Task<> {
        ++calls;
        // Copied into the coroutine's own frame, so the suspended write does not lean on the
        // closure, which may be destroyed with its registration.
        const Future<void> release = held.future();
        co_await release;
    };
    // Adding the link also writes the greeting, which stalls, so waiting for it here would block
    // the test.
    runDetached((*a).addLink("ble:s", stalling, MeshLinkMedium::bluetooth, {}), "stalled link");
    test::settle();
    ASSERT_EQ(calls, 1) << "the greeting's announcement";
    time.advance(std::chrono::seconds(5));
    test::settle();
    EXPECT_FALSE((*a).hasLink("ble:s"));
    const int handed = calls;

    // Registered again while the writer still holds that write: nothing more is handed to it.
    runDetached((*a).addLink("ble:s", stalling, MeshLinkMedium::bluetooth, {}), "stalled link again");
    test::settle();
    EXPECT_TRUE((*a).hasLink("ble:s"));
    // The new registration exists but takes no write; the greeting of the second registration was
    // held back as well, as the unchanged call count shows.
    EXPECT_FALSE(Access::writeLink(*a, "ble:s", "p", "x", TransmissionPriority::message));
    EXPECT_EQ(calls, handed);

    // Ends the old write. Later calls of the writer pass straight through, because the future they
    // wait on is complete.
    held.complete();
    test::settle();
    const auto write = Access::writeLink(*a, "ble:s", "q", "x", TransmissionPriority::message);
    ASSERT_TRUE(write);
    test::run(*write);
    EXPECT_EQ(calls, handed + 1);
}

// Registering an id again starts a new generation. A caller still holding the earlier writer gets
// an error, so its bytes cannot end up on a connection it was not meant for.
TEST_F(MeshRouterTest, ReplacedRegistrationRetiresItsWriter)
{
    test::run(hub.connect(*a, *b, QStringLiteral("lan:1")));
    const MeshLinkWriter old = Access::writer(*a, "lan:1");
    const auto first = Access::state(*a)._linkGenerations.at("lan:1");
    test::run(hub.connect(*a, *b, QStringLiteral("lan:1")));
    EXPECT_NE(Access::state(*a)._linkGenerations.at("lan:1"), first);
    test::expectError<StateError>(
        [&] { test::run(Access::invokeLink(*a, "lan:1", old, "x", TransmissionPriority::message)); },
        "Mesh link generation retired");
}

// A frame that is expired or no longer wanted is an ordinary case and gives an empty result; one
// that is too large is the caller's mistake and throws.
TEST_F(MeshRouterTest, WireFrameSkipsExpiredAndStaleFramesAndRefusesLargeOnes)
{
    const Json frame = signedFrame("data");
    EXPECT_TRUE(Access::wireFrame(*a, frame));
    // The predicate is asked whether the frame is still wanted, and a false answer skips a frame
    // that is otherwise valid.
    EXPECT_FALSE(Access::wireFrame(*a, frame, [] { return false; }));
    // Reaches the 60 s lifetime exactly, which already counts as expired.
    time.advance(std::chrono::seconds(60));
    EXPECT_FALSE(Access::wireFrame(*a, frame));
    // Signed after the clock moved, so it is still live and its size is what gets refused.
    const Json large = signedFrame("data", 60'000, QStringLiteral(R"(,"pad":"%1")").arg(QString(23'600, u'a')));
    test::expectError<ArgumentError>([&] { Access::wireFrame(*a, large); }, "Frame too large");
}

TEST_F(MeshRouterTest, PathFieldsFollowTheLinks)
{
    test::run(hub.connect(*a, *b, QStringLiteral("lan:1")));
    test::run(hub.connect(*a, *b, QStringLiteral("ble:p:x"), MeshLinkMedium::bluetooth, LinkBandwidth::low));
    Json presence = signedFrame("presence");
    presence["highPath"] = true;
    // The slow link turns the flag off in its own copy. The same frame asked for the fast link
    // next still gives true, so the input was not changed.
    EXPECT_EQ(Access::forLink(*a, presence, "ble:p:x")["highPath"], false);
    EXPECT_EQ(Access::forLink(*a, presence, "lan:1")["highPath"], true);

    Json selfTest = signedFrame("selfTest", 30'000);
    selfTest["testPath"] = 0;
    selfTest["testSteps"] = 0;
    // Applied twice, as if the frame crossed two links. Each step builds on the fields the one
    // before left, ending with two steps.
    const Json path = Access::forLink(*a, Access::forLink(*a, selfTest, "lan:1"), "ble:p:x");
    EXPECT_EQ(path["testPath"], 3);
    EXPECT_EQ(path["testSteps"], 2);
}

// A flood may share work between links, but each link must still get its own path fields. The
// expected values come from asking for each link separately.
TEST_F(MeshRouterTest, OneFloodWritesEachLinkItsOwnPathFields)
{
    // Fast, slow, fast: a value prepared for the slow link would show up if it were carried over
    // to the third.
    const QStringList links{QStringLiteral("lan:1"), QStringLiteral("ble:p:x"), QStringLiteral("lan:2")};
    test::run(hub.connect(*a, *b, links[0]));
    test::run(hub.connect(*a, *b, links[1], MeshLinkMedium::bluetooth, LinkBandwidth::low));
    test::run(hub.connect(*a, *b, links[2]));
    time.advance(std::chrono::seconds(1));
    Json presence = signedFrame("presence");
    presence["highPath"] = true;
    Json selfTest = signedFrame("selfTest", 30'000, QStringLiteral(R"(,"selfTest":{"medium":3})"));
    selfTest["testPath"] = 0;
    selfTest["testSteps"] = 0;
    selfTest["highPath"] = true;

    for (const Json &frame : {presence, selfTest}) {
        const std::size_t before = hub.written().size();
        test::run(Access::flood(*a, frame));
        std::map<QString, Json> wrote;
        for (std::size_t i = before; i < hub.written().size(); ++i) {
            const MeshLinkHub::Written &entry = hub.written()[i];
            // Keeps what `a` wrote for this very body, leaving out b's own writes and any other
            // frame.
            if (entry.from == &*a && entry.frame.value("body", Json()) == frame.at("body")) {
                // The insert fails if the link was already there, so a second write on one link is
                // caught.
                EXPECT_TRUE(wrote.emplace(entry.link, entry.frame).second) << qPrintable(entry.link);
            }
        }
        ASSERT_EQ(wrote.size(), std::size_t(links.size()));
        for (const QString &link : links) {
            const Json expected = Access::forLink(*a, frame, link);
            const Json &frameOnLink = wrote.at(link);
            EXPECT_EQ(frameOnLink.at("highPath"), expected.at("highPath")) << qPrintable(link);
            EXPECT_EQ(frameOnLink.value("testPath", Json()), expected.value("testPath", Json())) << qPrintable(link);
            // The remaining lifetime is the same on each link, since it belongs to the flood and
            // not to the link.
            EXPECT_EQ(frameOnLink.at("remainingMs"), wrote.at(links[0]).at("remainingMs"));
        }
        // Makes sure the links really called for different fields; otherwise the comparison above
        // would prove little.
        EXPECT_NE(wrote.at(links[0]).at("highPath"), wrote.at(links[1]).at("highPath"));
    }
}

// Pins down which field wins when several could decide a frame's priority.
TEST_F(MeshRouterTest, FramePriorityFollowsKindAndFields)
{
    struct Case {
        const char *body;
        // Null leaves the local priority out of the frame.
        const char *localPriority;
        TransmissionPriority expected;
    };
    // Bulk wins over a local priority of "emergency". A local priority that is not recognised,
    // "urgent", leaves data at message level, and a kind without a rule of its own counts as a
    // public post.
    const Case cases[] = {
        {R"({"kind":"public","alert":true})", nullptr, TransmissionPriority::emergency},
        {R"({"kind":"public","express":1})", nullptr, TransmissionPriority::control},
        {R"({"kind":"public"})", nullptr, TransmissionPriority::publicPost},
        {R"({"kind":"receipt"})", nullptr, TransmissionPriority::control},
        {R"({"kind":"areaVoiceData","bulk":true})", nullptr, TransmissionPriority::media},
        {R"({"kind":"data","bulk":true})", "emergency", TransmissionPriority::media},
        {R"({"kind":"data"})", "emergency", TransmissionPriority::emergency},
        {R"({"kind":"data"})", "urgent", TransmissionPriority::message},
        {R"({"kind":"areaFlag"})", nullptr, TransmissionPriority::publicPost},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        Json frame = Json::object();
        frame["body"] = c.body;
        if (c.localPriority) {
            frame["_localPriority"] = c.localPriority;
        }
        EXPECT_EQ(MeshRouter::framePriority(frame), c.expected);
    }
}

TEST_F(MeshRouterTest, AnnouncementIntervalStaysInsideItsBudget)
{
    // One second outside either end; 30 and 60 themselves are allowed.
    for (int seconds : {29, 61}) {
        test::expectError<ArgumentError>([&] { (*a).setAnnouncementInterval(std::chrono::seconds(seconds)); },
                                         "Outside presence budget");
    }
    for (int seconds : {30, 60}) {
        (*a).setAnnouncementInterval(std::chrono::seconds(seconds));
        EXPECT_EQ((*a).announcementInterval(), std::chrono::seconds(seconds));
    }
}

// A new link is greeted with the router's own announcement and then with the presences it has kept
// from others. A write that stalls anywhere in that sequence drops the link and ends the greeting.
TEST_F(MeshRouterTest, NewLinksHearStoredPresencesAndAStalledReplayDropsTheLink)
{
    const Json first = signedFrame("presence", 90'000);
    const Json second = signedFrame("presence", 90'000);
    auto &presences = Access::state(*a)._presenceFrames;
    // "peer-z" goes in before "peer-a", so the order checked below is that of insertion and not of
    // the ids.
    presences.insert_or_assign("peer-z", wendl::MeshKeptPresence{MeshWire::encode(first), 1});
    presences.insert_or_assign("peer-a", wendl::MeshKeptPresence{MeshWire::encode(second), 1});

    test::run(hub.connect(*a, *b, QStringLiteral("lan:1")));
    const auto replayed = writtenBesidesAnnouncements(hub, "lan:1", a.router.get());
    ASSERT_EQ(replayed.size(), 2u);
    EXPECT_EQ(replayed[0].frame["body"], first["body"]);
    EXPECT_EQ(replayed[1].frame["body"], second["body"]);
    // Replayed presences go out at control priority, not at that of ordinary traffic.
    for (const auto &written : replayed) {
        EXPECT_EQ(written.priority, TransmissionPriority::control);
    }

    hub.knobs("lan:2", *a).blocking = MeshLinkHub::Blocking::forever;
    // Kept as a future, since connecting waits for the greeting and would hang until the clock
    // moves.
    auto adding = share(hub.connect(*a, *b, QStringLiteral("lan:2")));
    time.advance(std::chrono::seconds(5));
    // Connecting ends without an error even though the link was dropped; the failure shows in the
    // link table and the report.
    test::run(adding);
    EXPECT_FALSE((*a).hasLink("lan:2"));
    EXPECT_EQ(a.unresponsive, std::vector<QString>{"lan:2"});
    // The greeting stopped at the frame that stalled (the router's own announcement comes first).
    EXPECT_EQ(hub.writtenOn("lan:2", a.router.get()).size(), 1u);

    // Past the announcement, the replay itself stalls on its first stored presence.
    hub.knobs("lan:3", *a).blocking = MeshLinkHub::Blocking::forever;
    // Lets the announcement through, so that the first replayed presence is the write that stalls.
    hub.knobs("lan:3", *a).freeWrites = 1;
    auto replaying = share(hub.connect(*a, *b, QStringLiteral("lan:3")));
    time.advance(std::chrono::seconds(5));
    test::run(replaying);
    EXPECT_FALSE((*a).hasLink("lan:3"));
    EXPECT_EQ(a.unresponsive, (std::vector<QString>{"lan:2", "lan:3"}));
    const auto stalled = writtenBesidesAnnouncements(hub, "lan:3", a.router.get());
    // The second stored presence was never tried.
    ASSERT_EQ(stalled.size(), 1u);
    EXPECT_EQ(stalled[0].frame["body"], first["body"]);
}

// Listeners should hear once about a lost link, however many tables it is cleared from, and not at
// all about a link that was never there.
TEST_F(MeshRouterTest, RemovingALinkClearsItsRoutesWithOneChange)
{
    test::run(hub.connect(*a, *b, QStringLiteral("lan:1")));
    Access::seedPeer(*a, profileOf(*b.identity), "lan:1", 0, time.now());
    int changes = 0;
    QObject::connect(a.router.get(), &MeshRouter::changes, [&] { ++changes; });
    (*a).removeLink("unknown");
    EXPECT_EQ(changes, 0);
    (*a).removeLink("lan:1");
    EXPECT_EQ(changes, 1);
    // The peer keeps its entry with nothing in it; at() would throw if the entry had been removed.
    EXPECT_TRUE(Access::state(*a)._routes.at(b.identity->id()).empty());
    EXPECT_TRUE(Access::state(*a)._directLinks.at(b.identity->id()).empty());
    EXPECT_FALSE((*a).hasRoute(b.identity->id()));
}

TEST_F(MeshRouterTest, DiagnosticsCountNeighboursAndRelayedPeers)
{
    // Without a route the maximum is empty and not zero, so that it cannot be taken for a real
    // distance.
    EXPECT_FALSE((*a).diagnostics().maximumRouteHops);
    EXPECT_EQ((*a).diagnostics().neighbours, 0);
    test::run(hub.connect(*a, *b, QStringLiteral("lan:1")));
    // Two neighbours and one peer heard through two relays.
    for (std::int64_t hops : {0, 0, 2}) {
        auto peer = test::run(MeshIdentity::create());
        Access::seedPeer(*a, profileOf(*peer), "lan:1", hops, time.now());
    }
    const MeshRouterDiagnostics diagnostics = (*a).diagnostics();
    EXPECT_EQ(diagnostics.neighbours, 3) << "b, heard over the link, and the two seeded neighbours";
    EXPECT_EQ(diagnostics.relayedPeers, 1);
    // Two relays mean three hops to reach the peer, so the figure is one above the stored count.
    EXPECT_EQ(diagnostics.maximumRouteHops, 3);
    EXPECT_EQ(diagnostics.fastLinks, 1);
}

// A direct link counts for 90 s after the peer was last heard on it. An egress handed out earlier
// stays invalid once it has lapsed, even if the peer is heard there again.
TEST_F(MeshRouterTest, DirectLinksLastNinetySecondsAndEgressLatches)
{
    test::run(hub.connect(*a, *b, QStringLiteral("lan:2")));
    test::run(hub.connect(*a, *b, QStringLiteral("lan:1")));
    const QString peer = b.identity->id();
    Access::seedPeer(*a, profileOf(*b.identity), "lan:2", 0, time.now());
    Access::seedPeer(*a, profileOf(*b.identity), "lan:1", 0, time.now());
    const auto egress = (*a).directEgress(peer);
    ASSERT_TRUE(egress);
    // The link "lan:2" was connected and heard first, so neither of those orders decides the
    // choice.
    EXPECT_EQ(egress->linkId(), "lan:1");
    EXPECT_TRUE((*a).ownsDirectEgress(*egress));
    time.advance(std::chrono::seconds(89));
    EXPECT_EQ((*a).directLinkIds(peer).size(), 2);
    // The 90th second already ends it.
    time.advance(std::chrono::seconds(1));
    EXPECT_TRUE((*a).directLinkIds(peer).isEmpty());
    EXPECT_FALSE(egress->current());
    Access::seedPeer(*a, profileOf(*b.identity), "lan:1", 0, time.now());
    // Hearing the peer again makes the link usable, but a holder of the old egress has to ask for
    // a new one.
    EXPECT_FALSE(egress->current());
}

TEST_F(MeshRouterTest, DirectSendRefusals)
{
    const QString peer = b.identity->id();
    const auto send = [&](Micros lifetime) {
        test::run((*a).sendDirect(peer, "hi", {}, nullptr, lifetime, std::nullopt));
    };
    // No link exists yet, so getting this error shows that the lifetime is checked before the
    // route.
    test::expectError<ArgumentError>([&] { send(Micros(0)); }, "Invalid packet lifetime");
    test::expectError<MeshDirectRouteUnavailable>([&] { send(std::chrono::seconds(20)); }, "No direct route");
    test::run(hub.connect(*a, *b, QStringLiteral("lan:1")));
    PeerProfile stranger = profileOf(*a.identity); // keys that do not hash to the recipient id
    // With a direct route in place, the send gets as far as checking the profile.
    Access::seedPeer(*a, profileOf(*b.identity), "lan:1", 0, time.now());
    test::expectError<StateError>(
        [&] { test::run((*a).sendDirect(peer, "hi", {}, nullptr, std::chrono::seconds(20), stranger)); },
        "Unknown recipient");
}

// The first direct link hangs and times out, and the send goes on to the next one with what is
// left of its lifetime. The frame is then opened step by step from the recipient's side, without
// the router's own code for it.
TEST_F(MeshRouterTest, DirectSendOpensForTheRecipientAndMovesPastATimedOutLink)
{
    test::run(hub.connect(*a, *b, QStringLiteral("ble:a"), MeshLinkMedium::bluetooth, LinkBandwidth::low,
                          std::chrono::seconds(5)));
    test::run(hub.connect(*a, *b, QStringLiteral("ble:b"), MeshLinkMedium::bluetooth, LinkBandwidth::low));
    const QString peer = b.identity->id();
    Access::seedPeer(*a, profileOf(*b.identity), "ble:a", 0, time.now());
    Access::seedPeer(*a, profileOf(*b.identity), "ble:b", 0, time.now());
    hub.knobs("ble:a", *a).blocking = MeshLinkHub::Blocking::forever;

    // The largest payload that fits: one byte more is refused in the sealing test below.
    const QByteArray payload(16'384, 'z');
    MeshDirectSendOptions options;
    // The caller's own limit of 10 s is tighter than the 20 s lifetime and must win in the frame.
    options.remainingLifetime = [] { return Micros(std::chrono::seconds(10)); };
    auto sending = share((*a).sendDirect(peer, payload, {}, nullptr, std::chrono::seconds(20), std::nullopt, options));
    time.advance(std::chrono::seconds(5));
    test::run(sending);
    EXPECT_EQ(a.unresponsive, std::vector<QString>{"ble:a"});

    const auto written = writtenBesidesAnnouncements(hub, "ble:b", a.router.get());
    ASSERT_EQ(written.size(), 1u);
    const Json frame = written.front().frame;
    // One hop, so the frame ends at the neighbour it was sent to.
    EXPECT_EQ(frame["hopLimit"], 1);
    EXPECT_LE(frame["remainingMs"].get<std::int64_t>(), 10'000);
    // The second attempt may not show more time than the first, as the packet's lifetime does not
    // start again with a new link.
    EXPECT_LE(frame["remainingMs"].get<std::int64_t>(), writtenBesidesAnnouncements(hub, "ble:a", a.router.get()).front().frame["remainingMs"].get<std::int64_t>());
    EXPECT_TRUE(MeshWire::verifyNow(frame, a.identity->publicKeys()));
    const Json body = json::parse(json::toQString(frame["body"]));
    EXPECT_EQ(body["directOnly"], true);

    // The recipient derives the key on its own: X25519 with the body's key, then HKDF-SHA256
    // salted with the packet id under the mesh data label.
    const QString id = json::toQString(body["id"]);
    const QByteArray label("wendl/mesh-data/v4");
    const auto shared = b.identity->recipientKeyPair().sharedSecret(*base64Decode(json::toQString(body["key"])));
    ASSERT_TRUE(shared);
    const auto secret = crypto::hkdfSha256(shared->view(), id.toUtf8(), label, 32);
    const QByteArray data = *base64Decode(json::toQString(body["data"]));
    // Ties the sealed data to the packet id, the sender and the recipient; with any of them
    // changed, it would not open.
    const QByteArray associated =
        label + ':' + id.toUtf8() + ':' + a.identity->id().toUtf8() + ':' + peer.toUtf8();
    // The first 12 bytes of the data are the nonce, and the rest is the ciphertext with its tag.
    const auto opened = crypto::chachaPolyOpen(secret.view(), data.left(12), data.mid(12), associated);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, payload);
}

TEST_F(MeshRouterTest, SealingRefusesLargePayloadsAndBadKeys)
{
    const PeerProfile recipient = profileOf(*b.identity);
    // One byte over the 16'384 sent above.
    test::expectError<ArgumentError>(
        [&] { test::run(Access::encryptedDataFrame(*a, recipient.id, recipient, QByteArray(16'385, 'x'))); },
        "Mesh packet too large");
    const auto keys = crypto::X25519KeyPair::generate();
    // One byte short of an X25519 public key, so it is refused for its length.
    test::expectError<FormatError>([&] { test::run(Access::recipientSecret(keys, QByteArray(31, 1), "p")); },
                                   "Invalid recipient key");
    test::expectError<FormatError>([&] { test::run(Access::recipientSecret(keys, QByteArray(32, 0), "p")); },
                                   "Invalid key");
}

// If the wall clock goes back, the time left can no longer be worked out. The send must then end,
// as trying the next link could stretch the packet's life.
TEST_F(MeshRouterTest, DirectSendFailsForGoodWhenTheClockRunsBack)
{
    test::run(hub.connect(*a, *b, QStringLiteral("ble:a"), MeshLinkMedium::bluetooth, LinkBandwidth::low,
                          std::chrono::seconds(5)));
    test::run(hub.connect(*a, *b, QStringLiteral("ble:b"), MeshLinkMedium::bluetooth, LinkBandwidth::low));
    Access::seedPeer(*a, profileOf(*b.identity), "ble:a", 0, time.now());
    Access::seedPeer(*a, profileOf(*b.identity), "ble:b", 0, time.now());
    hub.knobs("ble:a", *a).blocking = MeshLinkHub::Blocking::forever;

    MeshDirectSendOptions options;
    options.remainingLifetime = [] { return Micros(std::chrono::seconds(30)); };
    auto sending = share((*a).sendDirect(b.identity->id(), "hi", {}, nullptr, std::chrono::seconds(30),
                                         std::nullopt, options));
    // Sets the clock back 60 s while the first write hangs; the advance below then lets that write
    // time out, and the send looks at the clock again.
    time.setWallClock(time.now().plusMicros(-60'000'000));
    time.advance(std::chrono::seconds(5));
    test::expectError<StateError>([&] { test::run(sending); }, "Direct lifetime clock moved backwards");
    // The next direct link is not tried.
    EXPECT_TRUE(writtenBesidesAnnouncements(hub, "ble:b", a.router.get()).empty());
}
