// Waves between stacks A and C of the trio (strangers), with real transport services on both
// sides and the sociable and social profile endpoints as doubles: attaching the endpoints, the
// photo link of a wave over a guarded direct link, and a wave without one.

#include "testing/fake_sociable_endpoint.h"
#include "testing/fake_social_profile_endpoint.h"
#include "testing/transport_service_test_access.h"
#include "testing/transport_trio.h"
#include "transport/noise/mesh_noise_sessions.h"
#include "transport/pairing/pairing_broker.h"
#include "transport/sociable/wave_requests.h"

#include "platform/application_state.h"
#include "transport/features/feature_ports.h"
#include "service/shell/app_ui.h"
#include "service/social/sociable_mode_endpoint.h"
#include "transport/sociable/wave_photo_channel.h"
#include "transport/sociable/wave_photo_mesh_link.h"
#include "transport/social/social_links.h"

#include "core/errors.h"
#include "features/sociable/wave_photo_read_permit.h"
#include "identity/mesh_identity.h"
#include "mesh/mesh_delivery_tokens.h"
#include "mesh/mesh_router.h"
#include "support/async_test_support.h"
#include "support/profile_photos.h"

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using test::TransportTrio;
using wendl::test::run;
using wendl::test::settle;
using Node = TransportTrio::Node;

// Drives waves through pumped in-memory stacks and compares what both sides then hold: the request
// lists, the photo channels of their sessions and the writes logged by the mesh hub. A test that
// sends a wave first calls attach() or attachServing() on both nodes and, if a photo is to travel,
// linkDirectly(); waveFromA() then leaves exactly one request on each side. Consent or a detach
// ends that state, and the tests look at the channels they kept from before. Two tests capture the
// photo route by hand, without a wave, and the last fixture puts real sociable endpoints in place
// of the doubles.
const QString kLinkAC = QStringLiteral("ble:ac");

// Turns the outcome of a step into text, so that a refusal and its message are checked by one
// comparison. A step that returns gives "none"; an exception that is not a WendlError passes
// through and fails the test.
QString failureOf(const std::function<void()> &step)
{
    try {
        step();
    } catch (const wendl::WendlError &error) {
        return error.message();
    }
    return QStringLiteral("none");
}

// Drops each snack bar, so that notices raised during a wave need no screen.
struct QuietMessenger final : AppMessenger {
    void show(const SnackBar &) override {}
};

class WaveTest : public ::testing::Test {
public:
    WaveTest() : trio(TransportTrio::Start::strangers, &ui)
    {
        appState.setResumed(true);
        ui.attachMessenger(&messenger);
    }

    ~WaveTest() override
    {
        // The detaches run to their end here because the destructor body comes before the
        // destruction of the fixture's members, while the trio is still there to serve them.
        for (Node node : {TransportTrio::a, TransportTrio::c}) {
            // An empty function means that the node was not attached, or that the test detached it
            // itself and cleared the slot.
            if (detachSociable[node]) {
                run(detachSociable[node]());
            }
        }
    }

    TransportService &service(Node node) { return trio.service(node); }
    // The list is returned by value, so a request taken from it can still be questioned after the
    // service has dropped it from the live list.
    QList<PeerConnectionRequest> requests(Node node) { return service(node).bindableConnectionRequests().value(); }

    // A Bluetooth LE link between A and C, whose writer is guarded as the radio's is.
    void linkDirectly()
    {
        run(trio.hub().connect(trio.router(TransportTrio::a), trio.router(TransportTrio::c), kLinkAC,
                               wendl::MeshLinkMedium::bluetooth));
        // The announcements are repeated once the link is up, and pumped through, so that they can
        // travel over it before a test relies on the direct route.
        trio.announceAll();
        trio.pump();
    }

    // The social profile endpoint and a sociable endpoint over its photo network.
    void attach(Node node)
    {
        socials[node] = std::make_shared<FakeSocialProfileEndpoint>();
        service(node).social().attachSocialProfile(socials[node]);
        sociables[node] = std::make_shared<FakeSociableEndpoint>();
        // Sharing the network is what lets the attach below succeed: an endpoint over any other
        // network is refused, and so is one that comes before the profile endpoint.
        sociables[node]->network = socials[node]->photoNetwork();
        // Only this detach is kept for the destructor; the one returned for the profile endpoint
        // is dropped.
        detachSociable[node] = service(node).social().attachSociable(sociables[node]);
    }

    // A waves at C; the wave reaches C's request list.
    void waveFromA()
    {
        // The request is shared as a future instead of being awaited, because the loop below has
        // to pump the trio while it is under way.
        const wendl::Future<bool> sent =
            wendl::share(service(TransportTrio::a).social().requestWave(trio.alias(TransportTrio::c), {}));
        // Sending and arrival may finish in either order, so the loop waits for both. It gives up
        // after 300 pumps of 10 ms, 3 seconds in all, and leaves the verdict to the assertions.
        for (int i = 0; i < 300 && !(sent.isReady() && !requests(TransportTrio::c).isEmpty()); ++i) {
            trio.pump(std::chrono::milliseconds(10));
        }
        // A fatal assertion leaves only this helper, which is why callers wrap it in
        // ASSERT_NO_FATAL_FAILURE. Readiness and error are checked first, since result() has a
        // value only for a future that succeeded.
        ASSERT_TRUE(sent.isReady());
        ASSERT_FALSE(sent.hasError()) << wendl::exceptionMessage(sent.error()).toStdString();
        ASSERT_TRUE(sent.result());
        // One more pump delivers what was still under way when the loop ended, before the requests
        // are counted.
        trio.pump();
        ASSERT_EQ(requests(TransportTrio::c).size(), 1);
        ASSERT_EQ(requests(TransportTrio::a).size(), 1);
    }

    // The wave photo channels of the sessions the node holds, pairing and private.
    QList<std::shared_ptr<WavePhotoChannel>> channels(Node node)
    {
        // Both holders are searched because consent moves a wave from a pairing session to a
        // private one; an empty result therefore shows that no channel lived on under either.
        QList<wendl::SecureSession *> sessions;
        for (const SessionPtr &session : TransportServiceTestAccess::pairingBroker(service(node)).pairingSessions()) {
            sessions.append(session);
        }
        for (const MeshNoiseRecord &record : TransportServiceTestAccess::meshNoise(service(node)).records()) {
            sessions.append(record.session);
        }
        QList<std::shared_ptr<WavePhotoChannel>> found;
        for (wendl::SecureSession *session : sessions) {
            // A null session pointer is skipped, and a session without a photo channel adds
            // nothing to the list.
            if (std::shared_ptr<WavePhotoChannel> held =
                    session ? TransportServiceTestAccess::waveRequests(service(node)).photoChannel(session) : nullptr) {
                found.append(std::move(held));
            }
        }
        return found;
    }
    // The wave photo channel of the node's one pairing session.
    std::shared_ptr<WavePhotoChannel> channel(Node node)
    {
        const QList<std::shared_ptr<WavePhotoChannel>> held = channels(node);
        // Null stands for no channel as well as for two or more, so asserting the pointer also
        // asserts that there is exactly one.
        return held.size() == 1 ? held.front() : nullptr;
    }

    // Media writes `from` made on any link: only wave photos travel at that priority here.
    int mediaWrites(Node from)
    {
        int count = 0;
        for (const wendl::MeshLinkHub::Written &written : trio.hub().written()) {
            // The condition adds 1 or 0. Routers are told apart by address, and the whole log that
            // the hub returns is counted, not only the writes since the last step.
            count += written.from == &trio.router(from) && written.priority == wendl::TransmissionPriority::media;
        }
        return count;
    }

    // Gives C's consent to its first request and pumps so that A learns of it. The list must not
    // be empty, because front() has no defined result then; waveFromA() has checked that.
    void acceptAtC()
    {
        run(PeerConnectionRequest(requests(TransportTrio::c).front()).accept());
        trio.pump();
    }

    // The order of these members matters: ui is built on appState and the trio is given the
    // address of ui, so both must be constructed before the trio and destroyed after it.
    ApplicationState appState;
    AppUi ui{appState};
    QuietMessenger messenger;
    TransportTrio trio;
    // These arrays are indexed by Node. The slot of B stays empty, as the tests attach only A and
    // C.
    std::shared_ptr<FakeSocialProfileEndpoint> socials[3];
    std::shared_ptr<FakeSociableEndpoint> sociables[3];
    AsyncDetach detachSociable[3];
};

// Takes one service through the attach rules in turn: no profile endpoint, a foreign network, the
// right network, a slot already taken, and then both detaches.
TEST_F(WaveTest, ASociableEndpointAttachesOnlyOverTheAttachedProfileEndpointsPhotoNetwork)
{
    TransportService &a = service(TransportTrio::a);
    auto sociable = std::make_shared<FakeSociableEndpoint>();
    FakeProfilePhotoNetwork elsewhere;
    sociable->network = elsewhere.get();
    EXPECT_EQ(failureOf([&] { a.social().attachSociable(sociable); }), QStringLiteral("Sociable endpoint unavailable"))
        << "without a profile endpoint";

    auto social = std::make_shared<FakeSocialProfileEndpoint>();
    const AsyncDetach detachSocial = a.social().attachSocialProfile(social);
    // One profile endpoint is attached already, so the slot refuses another one.
    EXPECT_EQ(failureOf([&] { a.social().attachSocialProfile(std::make_shared<FakeSocialProfileEndpoint>()); }),
              QStringLiteral("Profile endpoint unavailable"));
    EXPECT_EQ(failureOf([&] { a.social().attachSociable(sociable); }), QStringLiteral("Sociable endpoint unavailable"))
        << "over another network";

    // Only the network of the refused endpoint changes here. That the same object now attaches
    // shows that the network was the ground for the refusal, and that the failed attempts did not
    // take the slot.
    sociable->network = social->photoNetwork();
    const AsyncDetach detach = a.social().attachSociable(sociable);
    EXPECT_EQ(TransportServiceTestAccess::waveRequests(a).endpoint(), sociable);
    auto second = std::make_shared<FakeSociableEndpoint>();
    // The second endpoint gets the right network too, which leaves the occupied slot as the only
    // reason to refuse it.
    second->network = social->photoNetwork();
    EXPECT_EQ(failureOf([&] { a.social().attachSociable(second); }), QStringLiteral("Sociable endpoint unavailable"));
    EXPECT_TRUE(a.social().canRequestWave(trio.alias(TransportTrio::c)));

    run(detach());
    EXPECT_FALSE(sociable->open);
    EXPECT_EQ(TransportServiceTestAccess::waveRequests(a).endpoint(), nullptr);
    // The same alias could be waved at before the detach, so the answer hangs on the sociable
    // endpoint and not only on the peer.
    EXPECT_FALSE(a.social().canRequestWave(trio.alias(TransportTrio::c)));

    // Read just before the detach, so that the rise is owed to it alone. From 4, say, the first
    // detach leads to 5 and the repeated one leaves it at 5.
    const std::int64_t generation = trio.service(TransportTrio::a).social().publicLinkGeneration();
    run(detachSocial());
    EXPECT_EQ(social->closes, 1);
    EXPECT_FALSE(TransportServiceTestAccess::featurePorts(a).attached(FeatureKind::socialProfile));
    EXPECT_EQ(trio.service(TransportTrio::a).social().publicLinkGeneration(), generation + 1);
    run(detachSocial()); // a second detach only waits for the close again
    EXPECT_EQ(trio.service(TransportTrio::a).social().publicLinkGeneration(), generation + 1);
    // No expectation is needed here: a refused attach throws, and that fails the test.
    a.social().attachSocialProfile(std::make_shared<FakeSocialProfileEndpoint>()); // the slot is free again
}

TEST_F(WaveTest, AWaveOverAGuardedDirectLinkCarriesItsPhotoPresenceUntilConsent)
{
    linkDirectly();
    attach(TransportTrio::a);
    attach(TransportTrio::c);
    ASSERT_NO_FATAL_FAILURE(waveFromA());

    const PeerConnectionRequest atC = requests(TransportTrio::c).front();
    EXPECT_TRUE(atC.wave());
    EXPECT_FALSE(atC.outgoing());
    EXPECT_TRUE(requests(TransportTrio::a).front().outgoing());
    // The channels are held by the test beyond consent, when the services no longer list them, so
    // that they can still be asked whether they finished.
    const std::shared_ptr<WavePhotoChannel> sent = channel(TransportTrio::a);
    const std::shared_ptr<WavePhotoChannel> received = channel(TransportTrio::c);
    ASSERT_TRUE(sent && received);
    // The request shown at C and the lookup by session must lead to one and the same channel
    // object.
    EXPECT_EQ(atC.wavePhoto(), received);
    EXPECT_TRUE(sent->current());
    EXPECT_GE(atC.photoRevision(), 1); // the announcement arrived
    EXPECT_TRUE(atC.wavePhotoAvailable());
    // The announcement went over the direct link alone, at media priority, by its guarded writer.
    int direct = 0;
    for (const wendl::MeshLinkHub::Written &written : trio.hub().writtenOn(kLinkAC, &trio.router(TransportTrio::a))) {
        // A write counts only if it is both at media priority and guarded, so a media frame sent
        // by an unguarded writer would leave the sum at 0.
        direct += written.priority == wendl::TransmissionPriority::media && written.guarded;
    }
    EXPECT_EQ(direct, 1);
    // One media write in all, and one on the direct link, together mean that no copy went by way
    // of B.
    EXPECT_EQ(mediaWrites(TransportTrio::a), 1);
    EXPECT_EQ(mediaWrites(TransportTrio::c), 0); // the side waved at offers no photo

    acceptAtC();
    for (Node node : {TransportTrio::a, TransportTrio::c}) {
        SCOPED_TRACE(int(node));
        // Consent leaves one private session on each side, with neither a request nor a photo
        // channel beside it.
        EXPECT_EQ(service(node).meshNoiseSessions(), 1);
        EXPECT_TRUE(requests(node).isEmpty());
        EXPECT_TRUE(channels(node).isEmpty());
    }
    EXPECT_TRUE(sent->finished());
    EXPECT_TRUE(received->finished());
    // This request object was copied before consent and still reports the loss of the photo, so it
    // answers from the present state and not from the moment it was copied.
    EXPECT_FALSE(atC.wavePhotoAvailable());
}

TEST_F(WaveTest, APhotoTheUserDoesNotOfferIsAnnouncedAsAbsent)
{
    linkDirectly();
    attach(TransportTrio::a);
    attach(TransportTrio::c);
    // Set after the attach, which creates the double, and before the wave, whose announcement has
    // to reflect it.
    sociables[TransportTrio::a]->photo->allowed = false;
    ASSERT_NO_FATAL_FAILURE(waveFromA());

    const PeerConnectionRequest atC = requests(TransportTrio::c).front();
    // The revision rises although no photo is offered, because the absence is itself announced, in
    // one media write. C can thus tell it from having heard nothing, where the revision stays 0.
    EXPECT_GE(atC.photoRevision(), 1);
    EXPECT_FALSE(atC.wavePhotoAvailable());
    EXPECT_EQ(mediaWrites(TransportTrio::a), 1);
}

TEST_F(WaveTest, WithoutAGuardedDirectRouteTheWaveGoesOnWithoutPhotos)
{
    // A reaches C only through B, on links without a guarded writer.
    attach(TransportTrio::a);
    attach(TransportTrio::c);
    ASSERT_NO_FATAL_FAILURE(waveFromA());

    const PeerConnectionRequest atC = requests(TransportTrio::c).front();
    // The channel exists but is not current: the missing route costs the wave its photo, not its
    // session, and consent below still yields a private session on both sides.
    ASSERT_TRUE(channel(TransportTrio::a));
    EXPECT_FALSE(channel(TransportTrio::a)->current());
    EXPECT_EQ(atC.photoRevision(), 0);
    EXPECT_FALSE(atC.wavePhotoAvailable());
    EXPECT_EQ(mediaWrites(TransportTrio::a), 0);

    acceptAtC();
    EXPECT_EQ(service(TransportTrio::a).meshNoiseSessions(), 1);
    EXPECT_EQ(service(TransportTrio::c).meshNoiseSessions(), 1);
}

TEST_F(WaveTest, DetachingTheEndpointRetiresThePendingWaveAndItsPhotoChannel)
{
    linkDirectly();
    attach(TransportTrio::a);
    attach(TransportTrio::c);
    ASSERT_NO_FATAL_FAILURE(waveFromA());
    const std::shared_ptr<WavePhotoChannel> received = channel(TransportTrio::c);
    ASSERT_TRUE(received && received->current());

    run(detachSociable[TransportTrio::c]());
    // The slot is cleared because the destructor would otherwise run the same detach again.
    detachSociable[TransportTrio::c] = nullptr;
    settle();
    EXPECT_TRUE(requests(TransportTrio::c).isEmpty());
    EXPECT_FALSE(received->current());
    // The detach has already retired the channel, so a further close has nothing left to wait for.
    EXPECT_TRUE(received->close().isReady());
}

// The photo route of one wave, captured from A's router towards C over the direct link.
TEST_F(WaveTest, ThePhotoRouteTakesOnlyFramesFromThePeerOverItsLinkAndDiesForGood)
{
    linkDirectly();
    wendl::MeshRouter &router = trio.router(TransportTrio::a);
    const QString cAlias = trio.alias(TransportTrio::c);
    const std::optional<wendl::PeerProfile> peer = router.peerProfile(cAlias);
    ASSERT_TRUE(peer && peer->identity);
    const std::shared_ptr<const wendl::MeshIdentity> own = TransportServiceTestAccess::stack(service(TransportTrio::a)).currentDiscoveryProof().identity;
    // The flag is shared with the closure, so the test can end and restore the scope while the
    // link keeps its own copy of the closure.
    auto scopeCurrent = std::make_shared<bool>(true);
    const auto scope = [scopeCurrent] { return *scopeCurrent; };

    wendl::PeerProfile impostor = *peer;
    // Only the id is changed, to that of a real neighbour, while the identity stays that of C. The
    // mismatch alone must make the capture return null.
    impostor.id = trio.alias(TransportTrio::b); // an id its keys do not certify
    EXPECT_EQ(WavePhotoMeshLink::capture(scope, own, impostor, router, QStringLiteral("s")), nullptr);
    // A scope that has already ended at the time of capture yields no link at all, rather than one
    // that is dead from the start.
    EXPECT_EQ(WavePhotoMeshLink::capture([] { return false; }, own, *peer, router, QStringLiteral("s")), nullptr);
    const std::optional<wendl::PeerProfile> relayed = router.peerProfile(trio.alias(TransportTrio::b));
    ASSERT_TRUE(relayed);
    EXPECT_EQ(WavePhotoMeshLink::capture(scope, own, *relayed, router, QStringLiteral("s")), nullptr)
        << "B is no guarded neighbour of A";

    const std::shared_ptr<WavePhotoMeshLink> link =
        WavePhotoMeshLink::capture(scope, own, *peer, router, QStringLiteral("s"));
    ASSERT_TRUE(link && link->current());
    // Builds the token that a router would attach to a frame received directly; issuer, sender and
    // link can be varied one by one.
    const auto ingress = [](const wendl::MeshRouter *issuer, const QString &sender, const QString &via) {
        return std::make_shared<wendl::MeshRouterDirectIngress>(issuer, sender, via, wendl::MeshLinkMedium::bluetooth,
                                                                [] { return true; });
    };
    struct Case {
        const char *name;
        std::shared_ptr<const wendl::MeshDirectIngress> ingress;
        bool accepted;
    };
    // Apart from the null token, each refused row differs from the accepted one in a single part:
    // the sender, the link or the issuing router. All three must therefore be checked, as no other
    // part would give the frame away.
    const std::vector<Case> cases = {
        {"none", nullptr, false},
        {"from the peer over the link", ingress(&router, cAlias, kLinkAC), true},
        {"another sender", ingress(&router, trio.alias(TransportTrio::b), kLinkAC), false},
        {"another link", ingress(&router, cAlias, TransportTrio::kLinkAB), false},
        {"another router's token", ingress(&trio.router(TransportTrio::c), cAlias, kLinkAC), false},
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.name);
        EXPECT_EQ(link->acceptsIngress(each.ingress), each.accepted);
    }

    *scopeCurrent = false;
    // This call sees the ended scope; restoring the flag afterwards does not bring the route back.
    EXPECT_FALSE(link->current());
    *scopeCurrent = true;
    EXPECT_FALSE(link->current()); // dead for good
    // The very combination that the table accepted is refused now, so a dead route takes no more
    // frames in.
    EXPECT_FALSE(link->acceptsIngress(ingress(&router, cAlias, kLinkAC)));
    // Only WavePhotoUnavailable is the expected end. A write that returns reaches ADD_FAILURE, and
    // any other exception leaves the test body as a failure.
    try {
        run(link->write(QByteArray("frame"), {}));
        ADD_FAILURE() << "a dead route wrote";
    } catch (const wendl::WavePhotoUnavailable &) {
    }
}

TEST_F(WaveTest, ARotatedDiscoveryIdentityEndsThePhotoRoute)
{
    linkDirectly();
    wendl::MeshRouter &router = trio.router(TransportTrio::a);
    const std::optional<wendl::PeerProfile> peer = router.peerProfile(trio.alias(TransportTrio::c));
    ASSERT_TRUE(peer);
    const std::shared_ptr<const wendl::MeshIdentity> own = TransportServiceTestAccess::stack(service(TransportTrio::a)).currentDiscoveryProof().identity;
    const std::shared_ptr<WavePhotoMeshLink> link =
        WavePhotoMeshLink::capture([] { return true; }, own, *peer, router, QStringLiteral("s"));
    ASSERT_TRUE(link);
    const wendl::MeshIdentity &original = router.identity();
    const std::unique_ptr<wendl::MeshIdentity> rotated = run(wendl::MeshIdentity::create());
    router.setIdentity(*rotated);
    // The route is bound to the identity it was captured with. Putting the first identity back
    // below does not revive it, just as a restored scope does not.
    EXPECT_FALSE(link->current());
    router.setIdentity(original);
    EXPECT_FALSE(link->current());
}

// The same wave with the real sociable endpoints over photo networks that serve a wave link the
// photo of its channel: C consults A's photo while the wave is pending and gets A's very photo.
class WavePhotoConsultationTest : public WaveTest {
public:
    void attachServing(Node node, std::optional<wendl::ProfileThumbnail> photo)
    {
        wendl::TimeSource &clock = service(node).timeSource();
        const auto now = [&clock] { return clock.now(); };
        // The source callback needs the network that is built from it, so it gets a cell that is
        // filled after construction. The cell holds a weak pointer, because a shared one would let
        // the network keep itself alive.
        auto network = std::make_shared<std::weak_ptr<ProfilePhotoNetwork>>();
        ProfilePhotoNetwork::Sources sources;
        sources.waveRequest = [network](const ProfilePhotoLink &link) -> ProfilePhotoSourcePtr {
            const std::shared_ptr<ProfilePhotoNetwork> held = network->lock();
            // Once the network has gone, the lookup yields no source.
            return held ? WavePhotoChannel::sourceFor(link, *held) : nullptr;
        };
        networks[node] = std::make_shared<ProfilePhotoNetwork>(now, clock, std::move(sources));
        *network = networks[node];
        SocialProfileEndpoint::Parts social{[] { return false; }, now, &clock, networks[node], {}, {}, {}};
        profiles[node] = std::make_shared<SocialProfileEndpoint>(std::move(social));
        service(node).social().attachSocialProfile(profiles[node]);

        SociableModeEndpoint::Parts parts;
        // A raw pointer without ownership. It names the network that the profile endpoint above
        // was given, which is the condition for attachSociable().
        parts.network = networks[node].get();
        parts.band = [] { return std::optional<wendl::WaveAgeBand>(wendl::WaveAgeBand::adults); };
        // The member is read at each call, so a test signals a change by storing a new object in
        // it.
        parts.generation = [this]() -> std::shared_ptr<const void> { return generation; };
        parts.photos = [photo](wendl::WaveAgeBand, std::function<bool()> valid) -> ProfilePhotoSourcePtr {
            // A node set up without a photo offers no source. Otherwise the source carries the
            // validity check it was handed.
            return photo ? std::make_shared<ProfilePhotoSource>(*photo, std::move(valid)) : nullptr;
        };
        endpoints[node] = std::make_shared<SociableModeEndpoint>(std::move(parts));
        detachSociable[node] = service(node).social().attachSociable(endpoints[node]);
    }

    std::shared_ptr<const int> generation = std::make_shared<const int>(0);
    std::shared_ptr<ProfilePhotoNetwork> networks[3];
    std::shared_ptr<SocialProfileEndpoint> profiles[3];
    std::shared_ptr<SociableModeEndpoint> endpoints[3];
};

TEST_F(WavePhotoConsultationTest, TheWavedAtSideFetchesTheSendersPhotoAndAfterConsentNoMore)
{
    const wendl::ProfileThumbnail photo = wendl::test::thumbnailOf(3'000);
    linkDirectly();
    attachServing(TransportTrio::a, photo);
    // C has no photo of its own, so the picture it gets below can only be that of A.
    attachServing(TransportTrio::c, std::nullopt);
    ASSERT_NO_FATAL_FAILURE(waveFromA());
    ASSERT_TRUE(requests(TransportTrio::c).front().wavePhotoAvailable());

    const std::shared_ptr<WavePhotoChannel> received = channel(TransportTrio::c);
    ASSERT_TRUE(received);
    const auto always = [] { return true; };
    const std::shared_ptr<WavePhotoConsultation> look = received->open(always);
    ASSERT_TRUE(look->current());
    const wendl::Future<std::optional<wendl::ProfileThumbnail>> pulled = wendl::share(look->request(always));
    // The answer has to cross the link and come back, so the trio is pumped until it is there, for
    // at most 600 steps of 10 ms, or 6 seconds.
    for (int i = 0; i < 600 && !pulled.isReady(); ++i) {
        trio.pump(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(pulled.isReady());
    ASSERT_FALSE(pulled.hasError()) << wendl::exceptionMessage(pulled.error()).toStdString();
    ASSERT_TRUE(pulled.result());
    EXPECT_EQ(pulled.result()->hash(), photo.hash());
    // The bytes are compared as well as the hash, so that the picture itself is known to have
    // arrived whole.
    EXPECT_EQ(pulled.result()->bytes(), photo.bytes());

    acceptAtC();
    EXPECT_TRUE(received->finished());
    // After consent the finished channel refuses a new look by throwing, where the same call
    // succeeded while the wave was pending.
    EXPECT_EQ(failureOf([&] { received->open(always); }), ProfilePhotoCancelled().message());
}

TEST_F(WavePhotoConsultationTest, ASwitchChangeOnTheSenderRetiresItsPendingWave)
{
    linkDirectly();
    attachServing(TransportTrio::a, wendl::test::thumbnailOf(1'000));
    attachServing(TransportTrio::c, std::nullopt);
    ASSERT_NO_FATAL_FAILURE(waveFromA());
    generation = std::make_shared<const int>(1); // A left sociable mode
    // Both endpoints read the replaced member, but nothing looks at it until asked. Only A is told
    // to check its requests again, and it drops the wave made under the earlier object.
    service(TransportTrio::a).social().refreshSociableRequests();
    trio.pump();
    EXPECT_TRUE(requests(TransportTrio::a).isEmpty());
}

} // namespace
} // namespace wendloper
