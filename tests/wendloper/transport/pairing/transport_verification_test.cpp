// Verification, recognition, reset, decline and block, and the wave tests, over three stacks
// A-B-C on the router link hub (A and C contacts, B a stranger). Sessions with a peer are made
// over an in-memory session link from the nodes' real identities and placed in the tables.

#include "testing/attached_sociable.h"
#include "testing/contact_fingerprints.h"
#include "testing/fake_sociable_endpoint.h"
#include "testing/pairing_frames.h"
#include "transport/local/local_sessions.h"
#include "testing/transport_service_test_access.h"
#include "testing/transport_trio.h"
#include "transport/sociable/wave_requests.h"
#include "transport/pairing/pairing_broker.h"
#include "transport/social/social_links.h"

#include "core/errors.h"
#include "identity/discovery_identity.h"
#include "lan/app_invitation.h"
#include "support/async_test_support.h"
#include "support/secure_session_harness.h"

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using test::TransportTrio;
using wendl::test::run;
using wendl::test::settle;
using Node = TransportTrio::Node;

// Runs A's pairing, recognition, decline, block and wave paths against real service stacks and
// checks what each leaves in A's contact, trust, discovery and preference state. The fixture owns
// the three stacks and lists harness-made sessions in A's LAN table, so A's service finds them
// when it must close something. Verification and wave setups draw on one pool of four pending
// pairing slots, which several tests fill on purpose. Work runs asynchronously, so tests call
// settle() before checking results, and pump() where a timeout has to pass. Access revisions tie
// the tests together: a reset or a recognition change raises the number, and a pairing that holds
// the older one is turned away.
constexpr const char *kPinsKey = "mesh_peer_pins";

// Runs the task to its end and turns a WendlError into its message. A task that succeeds gives a
// null QString, which compares equal to QString(), so tests can check for success and failure in
// the same way. Other exception types pass through and fail the test.
QString failureOf(QCoro::Task<> task)
{
    try {
        run(std::move(task));
    } catch (const wendl::WendlError &error) {
        return error.message();
    }
    return QString();
}

// Reads the outcome of a future that has already been started, without driving it. A future that
// is still pending has no error and so also gives an empty string; assert isReady() first, or a
// wait that is still open looks like success.
QString failureOf(const wendl::Future<void> &future)
{
    // The early return keeps result() for the failed case, where it is called to rethrow the
    // stored error.
    if (!future.hasError()) {
        return QString();
    }
    try {
        future.result();
    } catch (const wendl::WendlError &error) {
        return error.message();
    }
    return QStringLiteral("unexpected error");
}

wendl::test::SessionIdentities identitiesOf(TransportService &service, const QString &name)
{
    std::shared_ptr<wendl::MeshIdentity> privateIdentity = TransportServiceTestAccess::privateIdentity(service);
    const wendl::MeshIdentity &alias = TransportServiceTestAccess::discovery(service).current();
    // The aliasing constructor with an empty owner makes a pointer that owns nothing: the
    // discovery object keeps its identity and no delete happens here. The service must therefore
    // outlive the identities built from it. The const_cast only meets the harness's parameter
    // type.
    std::shared_ptr<wendl::MeshIdentity> publicIdentity(std::shared_ptr<void>(),
                                                        const_cast<wendl::MeshIdentity *>(&alias));
    return wendl::test::SessionIdentities(name, std::move(privateIdentity), std::move(publicIdentity));
}

// Shared setup for the tests: short access to A's parts, builders for LAN sessions at a chosen
// stage, and helpers that take and free pairing slots.
class VerificationTest : public ::testing::Test {
public:
    TransportService &a() { return trio.service(TransportTrio::a); }
    ContactStanding &contactsA() { return trio.contacts(TransportTrio::a); }
    LocalSessions &localA() { return trio.local(TransportTrio::a); }
    QString idOf(Node node) { return trio.id(node); }
    QString aliasOf(Node node) { return trio.alias(node); }
    // How A's router hands on a packet `node` sent under its current alias.
    wendl::MeshPeer peerOf(Node node)
    {
        wendl::MeshPeer peer;
        peer.profile = trio.service(node).social().publicProfile();
        return peer;
    }

    // A session pair between A (side 0) and `peer`, run to its pairing state (code shown, before
    // the identity exchange) or to connected, listed in A's LAN sessions.
    wendl::SecureSession &lanSession(Node peer, bool connected, bool sociable = false)
    {
        // Each pair is held by unique_ptr, so the harness stays at its address when the vector
        // grows and session references returned earlier remain valid within the test.
        pairs.push_back(std::make_unique<wendl::test::SessionPairHarness>(
            identitiesOf(a(), QStringLiteral("Ada")), identitiesOf(trio.service(peer), QStringLiteral("Peer"))));
        wendl::test::SessionPairHarness &pair = *pairs.back();
        // The hello carries the peer's recognition tags, as its LAN host would send them.
        pair.b.ids.publicProfile = trio.service(peer).social().publicProfile();
        if (connected) {
            TransportTrio::connectPair(pair);
        } else {
            // The sociable flag has an effect only on this path; connectPair() gets no setup
            // callback. Both sides are given the same value.
            const auto configure = [sociable](wendl::SecureSessionSetup &setup) { setup.supportsSociable = sociable; };
            pair.make(0, configure);
            pair.make(1, configure);
            // Both starts are launched before settle(), because the two sides have to exchange
            // messages to reach the code display. The futures are kept in the fixture beyond this
            // call.
            starts.push_back(wendl::share(pair.sa->start()));
            starts.push_back(wendl::share(pair.sb->start()));
            settle();
        }
        // The size is read after the push, so the first session is lan:1, the second lan:2, and
        // two sessions in one test do not share a key.
        const QString key = QStringLiteral("lan:") + QString::number(pairs.size());
        localA()._attach(pair.sa.get(), key);
        return *pair.sa;
    }

    // C as A's contact with conversation consent but without a verified identity.
    void unverifyC()
    {
        restoreVerifiedFingerprint(contactsA(), idOf(TransportTrio::c), std::nullopt);
        // 86'400'000'000 microseconds are 24 hours, far beyond the seconds the tests pump, so
        // consent does not run out during a wait.
        contactsA().setConsentUntil(idOf(TransportTrio::c), a().areaNow().plusMicros(86'400'000'000LL));
        ASSERT_TRUE(a().hasConversationConsent(idOf(TransportTrio::c)));
    }

    // Fills pairing slots of A with LAN session setups held open for the sociable endpoint.
    void fillSlots(int count)
    {
        // Attaches only when the test has not done so already, as a setup without an endpoint
        // comes back null.
        if (!attached) {
            attachEndpoint();
        }
        for (int i = 0; i < count; ++i) {
            // The setup is stored because its slot stays taken until release(); the list is also
            // what releaseSlots() walks.
            setups.push_back(TransportServiceTestAccess::waveRequests(a())._createSociableSession());
            ASSERT_TRUE(setups.back());
        }
    }
    void releaseSlots()
    {
        for (const std::shared_ptr<wendl::SociableSessionSetup> &setup : setups) {
            setup->release();
        }
        setups.clear();
        // Lets work that waits for a slot run before the caller goes on.
        settle();
    }

    FakeSociableEndpoint &attachEndpoint()
    {
        attached.emplace(a(), endpoint);
        return *endpoint;
    }

    // Declared first and so destroyed last: the sessions, setups and attachment below refer to
    // services that the trio owns.
    TransportTrio trio;
    std::shared_ptr<FakeSociableEndpoint> endpoint = std::make_shared<FakeSociableEndpoint>();
    std::optional<AttachedSociable> attached;
    std::vector<std::shared_ptr<wendl::SociableSessionSetup>> setups;
    std::vector<std::unique_ptr<wendl::test::SessionPairHarness>> pairs;
    std::vector<wendl::Future<void>> starts;
};

// Reset.

TEST_F(VerificationTest, ResetWhileConnectingClosesAndLeavesNoTrace)
{
    // Gives A one trace of C in each place a reset has to clean, then checks them one by one. The
    // session with B is there to show that the reset stays with one person.
    const QString c = idOf(TransportTrio::c);
    wendl::SecureSession &connecting = lanSession(TransportTrio::c, false);
    ASSERT_EQ(connecting.state(), wendl::SessionState::pairing);
    wendl::SecureSession &stranger = lanSession(TransportTrio::b, true);
    trio.stack(TransportTrio::a).preferences.put(QString::fromLatin1(kPinsKey), QStringLiteral("{}"));
    run(trio.stack(TransportTrio::a).trustedPeers.add(c));
    ASSERT_TRUE(contactsA().recognition().isEmpty());
    // Recognition starts out empty, so an explicit entry is needed for the later check that the
    // reset removes it.
    contactsA().setRecognitionEntry(c, true);
    // C's invite puts C's pairing frames at A on a cool-down.
    PairingBroker &pairing = TransportServiceTestAccess::pairingBroker(a());
    run(pairing._receivePairing(peerOf(TransportTrio::c), test::pairingInvite(), nullptr));
    settle();
    ASSERT_TRUE(TransportServiceTestAccess::discovery(a()).pins().count(c) == 1);
    // Taken after the setup, so the check for revision + 1 measures the reset alone.
    const std::int64_t revision = contactsA().accessRevision(c);

    run(a().resetPairing(c));
    settle();

    EXPECT_EQ(connecting.state(), wendl::SessionState::closed);
    EXPECT_EQ(connecting.closeReason().value_or(QString()), QStringLiteral("Pairing revoked"));
    EXPECT_EQ(stranger.state(), wendl::SessionState::connected);
    EXPECT_FALSE(a().hasKnownIdentity(c));
    EXPECT_FALSE(a().hasVerifiedIdentity(c));
    EXPECT_FALSE(a().hasConversationConsent(c));
    EXPECT_FALSE(contactsA().recognition().contains(c));
    EXPECT_FALSE(contactsA().consentUntil(c).has_value());
    // The cool-down went with the pairing: C's next commit opens a session at once.
    const int starts = a().meshHandshakeStarts();
    run(pairing._receivePairing(peerOf(TransportTrio::c), test::pairingCommit(QStringLiteral("after-reset")), nullptr));
    settle();
    EXPECT_EQ(a().meshHandshakeStarts(), starts + 1);
    // A reset forgets the person but does not count as a decline, which would stand in the way of
    // pairing again.
    EXPECT_FALSE(contactsA().declined(c));
    EXPECT_FALSE(trio.stack(TransportTrio::a).trustedPeers.isTrusted(c));
    EXPECT_FALSE(TransportServiceTestAccess::discovery(a()).authenticated(aliasOf(TransportTrio::c)).has_value());
    EXPECT_EQ(TransportServiceTestAccess::discovery(a()).pins().count(c), 0u);
    EXPECT_FALSE(trio.stack(TransportTrio::a).preferences.keys().contains(QString::fromLatin1(kPinsKey)));
    EXPECT_EQ(contactsA().accessRevision(c), revision + 1);
    // A pairing that captured the old revision records nothing.
    EXPECT_EQ(failureOf(contactsA()._rememberContact(c, c, revision)), QStringLiteral("Pairing revoked"));
    EXPECT_FALSE(a().hasKnownIdentity(c));
}

// The stored pins go even when the id matches no contact, and the unknown id is not marked as
// declined along the way.
TEST_F(VerificationTest, ResetOfAPersonWithoutTraceStillDeletesThePins)
{
    TransportTestStack &b = trio.stack(TransportTrio::b);
    b.preferences.put(QString::fromLatin1(kPinsKey), QStringLiteral("{\"x\":\"y\"}"));
    run(b.service->resetPairing(QStringLiteral("nobody")));
    EXPECT_FALSE(b.preferences.keys().contains(QString::fromLatin1(kPinsKey)));
    EXPECT_FALSE(TransportServiceTestAccess::contactStanding(*b.service).declined(QStringLiteral("nobody")));
}

// Recognition.

TEST_F(VerificationTest, RecognitionOffClosesTheContactsLanSessions)
{
    const QString c = idOf(TransportTrio::c);
    wendl::SecureSession &contact = lanSession(TransportTrio::c, true);
    wendl::SecureSession &stranger = lanSession(TransportTrio::b, true);
    // The session must already show C's contact id rather than the alias, so that closing by
    // contact can match it.
    ASSERT_EQ(contact.peerProfile().id, c);

    run(a().setRecognition(c, false));
    settle();

    EXPECT_EQ(contact.closeReason().value_or(QString()), QStringLiteral("Recognition permission revoked"));
    EXPECT_EQ(stranger.state(), wendl::SessionState::connected);
    // The fallback is true, so a missing entry would fail here: turning recognition off has to
    // store an explicit false.
    EXPECT_EQ(contactsA().recognition().value(c, true), false);
    // The count goes from 0 to 1, which is why a pairing still holding 0 is refused at the end of
    // the test.
    EXPECT_EQ(contactsA().accessRevision(c), 1);
    EXPECT_FALSE(TransportServiceTestAccess::discovery(a()).allowsRecognition(c));
    EXPECT_FALSE(a().hasConversationConsent(c));
    // A pairing that was connecting loses to the change.
    EXPECT_EQ(failureOf(contactsA()._rememberContact(c, c, 0)), QStringLiteral("Pairing revoked"));
}

// Decline and block.

TEST_F(VerificationTest, DecliningBeforeTheIdentityExchangeOnlyDeclines)
{
    wendl::SecureSession &session = lanSession(TransportTrio::c, false);
    const QString alias = session.publicPeer().id;
    // Before the exchange the peer profile still carries the alias, so the decline has no contact
    // id to act on. C's contact record and its revision, still 0, are left alone.
    ASSERT_EQ(session.peerProfile().id, alias);

    run(TransportServiceTestAccess::pairingBroker(a())._declineConversation(&session));
    settle();

    EXPECT_TRUE(contactsA().declined(alias));
    EXPECT_EQ(session.closeReason().value_or(QString()), QStringLiteral("Pairing declined"));
    EXPECT_EQ(contactsA().accessRevision(idOf(TransportTrio::c)), 0);
    EXPECT_TRUE(a().hasKnownIdentity(idOf(TransportTrio::c)));
}

// Here the session already knows C's contact id, so one decline marks the alias as declined and
// also drops C's known and verified identity.
TEST_F(VerificationTest, DecliningAfterTheIdentityExchangeAlsoResets)
{
    const QString c = idOf(TransportTrio::c);
    wendl::SecureSession &session = lanSession(TransportTrio::c, true);
    ASSERT_EQ(session.peerProfile().id, c);

    run(TransportServiceTestAccess::pairingBroker(a())._declineConversation(&session));
    settle();

    EXPECT_TRUE(contactsA().declined(session.publicPeer().id));
    EXPECT_TRUE(session.declined());
    EXPECT_FALSE(a().hasKnownIdentity(c));
    EXPECT_FALSE(a().hasVerifiedIdentity(c));
    // One for the decline, one for the reset.
    EXPECT_EQ(contactsA().accessRevision(c), 2);
}

// Neither session has finished the identity exchange. C is still blocked under its contact id
// because A recognises it as a contact, while B can only be blocked under the alias it shows.
TEST_F(VerificationTest, BlockingFromARequestBlocksTheContactWhenAuthenticatedElseTheAlias)
{
    struct Case {
        const char *name;
        Node peer;
        bool contact;
    };
    for (const Case &each : {Case{"authenticated contact", TransportTrio::c, true},
                             Case{"stranger", TransportTrio::b, false}}) {
        SCOPED_TRACE(each.name);
        wendl::SecureSession &session = lanSession(each.peer, false);
        run(TransportServiceTestAccess::pairingBroker(a())._blockRequest(&session));
        settle();
        const QString expected = each.contact ? idOf(each.peer) : aliasOf(each.peer);
        // Both cases share one trio, so C's entry is still listed when B's turn comes; the check
        // is therefore for membership and not for an exact list.
        const QStringList blocked = trio.stack(TransportTrio::a).blacklist.blocked.value();
        EXPECT_TRUE(blocked.contains(expected)) << blocked.join(QStringLiteral(",")).toStdString();
        EXPECT_EQ(session.state(), wendl::SessionState::closed);
        EXPECT_FALSE(a().hasKnownIdentity(idOf(each.peer)));
    }
}

// Verification.

TEST_F(VerificationTest, VerificationNeedsConsentAndAnUnverifiedContact)
{
    // C is verified; B has no consent: both ask for nothing.
    run(a().requestVerification(idOf(TransportTrio::c)));
    // Both calls finish without an error, so a request that does not apply is ignored rather than
    // refused.
    run(a().requestVerification(idOf(TransportTrio::b)));
    EXPECT_TRUE(TransportServiceTestAccess::pairingBroker(a()).verificationRequests().isEmpty());
}

// With all four slots taken, the request is listed but its future stays open until a slot frees or
// the wait runs out.
TEST_F(VerificationTest, VerificationWaitsForASlotAndTimesOutAfterThirtySeconds)
{
    ASSERT_NO_FATAL_FAILURE(unverifyC());
    fillSlots(4);
    const QString c = idOf(TransportTrio::c);
    wendl::Future<void> verifying = wendl::share(a().requestVerification(c));
    settle();
    EXPECT_FALSE(verifying.isReady());
    EXPECT_EQ(TransportServiceTestAccess::pairingBroker(a()).verificationRequests(), QStringList{c});

    trio.pump(std::chrono::seconds(29));
    EXPECT_FALSE(verifying.isReady());
    // 29 seconds leave the wait open and 2 more bring it to 31, past the limit of 30. The two
    // steps bracket the limit without relying on its exact instant.
    trio.pump(std::chrono::seconds(2));
    ASSERT_TRUE(verifying.isReady());
    EXPECT_EQ(failureOf(verifying), QStringLiteral("Verification busy"));
    EXPECT_TRUE(TransportServiceTestAccess::pairingBroker(a()).verificationRequests().isEmpty());

    // The wait left nothing behind: a verification that starts once the slots are free is listed
    // until a reset takes it off, as the reset of one no longer waiting does.
    releaseSlots();
    wendl::Future<void> again = wendl::share(a().requestVerification(c));
    settle();
    // Ready here means that the verification pairing was started, not that C is verified; this is
    // why the request is still listed.
    ASSERT_TRUE(again.isReady());
    ASSERT_EQ(failureOf(again), QString());
    EXPECT_EQ(TransportServiceTestAccess::pairingBroker(a()).verificationRequests(), QStringList{c});
    run(a().resetPairing(c));
    settle();
    EXPECT_TRUE(TransportServiceTestAccess::pairingBroker(a()).verificationRequests().isEmpty());
}

// The reset takes away C's consent and wakes the waiting request, which then fails on consent. The
// clock is not pumped and no slot is freed, so neither a timeout nor a free slot can be what ended
// it.
TEST_F(VerificationTest, AResetWhileVerificationWaitsEndsIt)
{
    ASSERT_NO_FATAL_FAILURE(unverifyC());
    fillSlots(4);
    const QString c = idOf(TransportTrio::c);
    wendl::Future<void> verifying = wendl::share(a().requestVerification(c));
    settle();
    run(a().resetPairing(c));
    settle();
    ASSERT_TRUE(verifying.isReady());
    EXPECT_EQ(failureOf(verifying), QStringLiteral("Conversation consent unavailable"));
    EXPECT_TRUE(TransportServiceTestAccess::pairingBroker(a()).verificationRequests().isEmpty());
}

// Three held setups plus one more make four, so the verification has to wait. Releasing that one
// setup must hand its slot over without any time being pumped.
TEST_F(VerificationTest, ReleasingASociableSetupWakesAVerificationWaitingForASlot)
{
    ASSERT_NO_FATAL_FAILURE(unverifyC());
    attachEndpoint();
    fillSlots(3);
    std::shared_ptr<wendl::SociableSessionSetup> setup = TransportServiceTestAccess::waveRequests(a())._createSociableSession();
    ASSERT_TRUE(setup);
    EXPECT_EQ(TransportServiceTestAccess::pairingBroker(a())._pendingPairingCount(), 4);
    wendl::Future<void> verifying = wendl::share(a().requestVerification(idOf(TransportTrio::c)));
    settle();
    ASSERT_FALSE(verifying.isReady());

    setup->release();
    settle();
    // Woken at once: the verification pairing took the freed slot, the slot wait did not time out.
    ASSERT_TRUE(verifying.isReady());
    EXPECT_EQ(failureOf(verifying), QString());
    EXPECT_EQ(TransportServiceTestAccess::waveRequests(a()).slotCount(), 3); // the released one's slot went
    const QString alias = aliasOf(TransportTrio::c);
    // The started pairing may be at either stage, an open session or an invite that was sent, and
    // both count as holding the slot.
    EXPECT_TRUE(TransportServiceTestAccess::pairingBroker(a()).pairingSession(alias) || TransportServiceTestAccess::pairingBroker(a()).invited(alias));
    // Three sociable setups and the verification pairing make four again, so the freed slot was
    // taken and not merely given back.
    EXPECT_EQ(TransportServiceTestAccess::pairingBroker(a())._pendingPairingCount(), 4);
    // No longer waiting: a reset takes the listed verification off.
    EXPECT_EQ(TransportServiceTestAccess::pairingBroker(a()).verificationRequests(), QStringList{idOf(TransportTrio::c)});
    run(a().resetPairing(idOf(TransportTrio::c)));
    settle();
    EXPECT_TRUE(TransportServiceTestAccess::pairingBroker(a()).verificationRequests().isEmpty());
}

// Waves.

TEST_F(VerificationTest, ASociableSetupAtFourPendingIsRefusedAndNeverCounted)
{
    EXPECT_EQ(TransportServiceTestAccess::waveRequests(a())._createSociableSession(), nullptr); // no endpoint: no sociable support
    attachEndpoint();
    fillSlots(4);
    try {
        TransportServiceTestAccess::waveRequests(a())._createSociableSession();
        // Reached only when no exception came. A full pool is reported by throwing StateError,
        // while a missing endpoint gives null, so callers have to handle both.
        ADD_FAILURE() << "a fifth pairing slot was handed out";
    } catch (const wendl::StateError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("Pairing capacity reached"));
    }
    // Only the four that hold the slots are counted and captured.
    EXPECT_EQ(TransportServiceTestAccess::waveRequests(a()).slotCount(), 4);
    // A scope is captured for each setup that got a slot. A fifth scope would mean that the
    // refused call had asked the endpoint before checking capacity.
    EXPECT_EQ(endpoint->scopes.size(), 4u);
}

// A wave to C is allowed at first, so the later refusals come from the restriction. It is checked
// at each level: the offer, the request itself, the profile test and the peer test.
TEST_F(VerificationTest, NoWaveUnderTheContactRestriction)
{
    attachEndpoint();
    const QString c = idOf(TransportTrio::c);
    EXPECT_TRUE(a().social().canRequestWave(c));
    run(trio.stack(TransportTrio::a).contactAccess.setRestricted(true));
    settle();
    EXPECT_FALSE(a().social().canRequestWave(c));
    EXPECT_FALSE(run(a().social().requestWave(c, {})));
    EXPECT_FALSE(TransportServiceTestAccess::waveRequests(a())._waveProfileAllowed(std::nullopt));
    EXPECT_FALSE(TransportServiceTestAccess::waveRequests(a())._wavePeerAllowed(aliasOf(TransportTrio::c), true));
}

TEST_F(VerificationTest, ASecondPendingWaveIsRefused)
{
    attachEndpoint();
    const QString c = idOf(TransportTrio::c);
    // Captures the wave directly, which makes it pending without sending anything. It can then be
    // found under both the contact id and the alias, so a second request is refused whichever name
    // is used.
    ASSERT_TRUE(TransportServiceTestAccess::waveRequests(a())._captureOutgoingWave(aliasOf(TransportTrio::c), c, true, {}));
    EXPECT_TRUE(a().wavePending(c));
    EXPECT_TRUE(a().wavePending(aliasOf(TransportTrio::c)));
    EXPECT_FALSE(a().social().canRequestWave(c));
    EXPECT_FALSE(run(a().social().requestWave(c, {})));
    EXPECT_FALSE(a().wavePending(idOf(TransportTrio::b)));
}

// The later action wins in both directions: capturing a wave clears the decline on the alias, and
// declining again makes the captured scope no longer current.
TEST_F(VerificationTest, AWaveOverridesAnEarlierDeclineAndANewDeclineEndsIt)
{
    attachEndpoint();
    const QString c = idOf(TransportTrio::c);
    const QString alias = aliasOf(TransportTrio::c);
    contactsA().decline(alias);
    EXPECT_TRUE(a().social().canRequestWave(c));

    ASSERT_TRUE(TransportServiceTestAccess::waveRequests(a())._captureOutgoingWave(alias, c, true, {}));
    EXPECT_FALSE(contactsA().declined(alias));
    // The outgoing wave's scope is the last one the endpoint handed out.
    ASSERT_FALSE(endpoint->scopes.empty());
    // Held as a shared pointer so the scope can still be questioned after the decline has ended
    // it.
    const std::shared_ptr<FakeSociableRequestScope> scope = endpoint->scopes.back();
    ASSERT_TRUE(scope->outgoing() && scope->current());

    contactsA().decline(alias);
    EXPECT_FALSE(scope->current());
}

TEST_F(VerificationTest, AGestureTestThatFailsOrThrowsIsNoGesture)
{
    attachEndpoint();
    const QString c = idOf(TransportTrio::c);
    // An empty function means that no gesture test was given and counts as current. A test that
    // throws counts as false, so the exception does not reach the caller.
    EXPECT_TRUE(WaveRequests::_waveGestureCurrent({}));
    EXPECT_FALSE(WaveRequests::_waveGestureCurrent([]() -> bool { throw std::runtime_error("gone"); }));
    EXPECT_FALSE(run(a().social().requestWave(c, [] { return false; })));
    EXPECT_FALSE(
        TransportServiceTestAccess::waveRequests(a())._captureOutgoingWave(aliasOf(TransportTrio::c), c, true, [] { return false; }));
    EXPECT_FALSE(TransportServiceTestAccess::waveRequests(a()).takePeerScope(aliasOf(TransportTrio::c)))
        << "no wave waits for a session";
    ASSERT_FALSE(endpoint->scopes.empty());
    // The endpoint had already handed out a scope when the gesture test failed, so the refused
    // capture has to retire it. Otherwise a scope would remain with no wave behind it.
    EXPECT_TRUE(endpoint->scopes.back()->retired());
}

} // namespace
} // namespace wendloper
