/*
 * Drives the wave phase of a secure session, which sits between the handshake and the connected
 * state, and checks what retires a wave, what closes the session and which photo messages get
 * through. One group of tests joins two real sessions, side 0 as Ada and side 1 as Bo, and reads
 * results from both ends. Another puts a scripted peer on side 0 that seals its own frames, so it
 * can send what a real session would refuse to send. Both rely on the handshake having finished
 * before wave traffic starts. The remaining tests check the JSON forms of wave policies and photo
 * messages without a session.
 */
#include "secure_session_fixture.h"

#include "core/microtask_queue.h"
#include "features/social/profile_photo_control.h"
#include "features/sociable/wave_photo_read_permit.h"
#include "mesh/mesh_direct_ingress.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

using namespace wendl;
using namespace wendl::test;
using namespace std::chrono_literals;

namespace {

// In the photo reads below the first token names the read under way, while the other two play ids
// that do not match it, so a filtered control can be told from an accepted one.
const QString kToken1 = QStringLiteral("wavePhotoToken1_AAAAAAAA");
const QString kToken2 = QStringLiteral("wavePhotoToken2_AAAAAAAA");
const QString kToken9 = QStringLiteral("wavePhotoToken9_AAAAAAAA");

// Built from the same 7000 bytes on each call, so separately made descriptors compare equal; the
// wire round trip depends on that.
ProfilePhotoDescriptor photoDescriptor()
{
    return ProfilePhotoDescriptor::fromBytes(QByteArray(7000, 'p'));
}

// Needs no behavior of its own, because the fixture compares ingresses by pointer identity.
struct TestIngress : MeshDirectIngress {};

// Reaches the pair's static launch from code outside the fixtures. Inside a class derived from
// SecureSessionPair, name lookup finds the member first.
template<typename T>
Future<T> launch(QCoro::Task<T> task)
{
    return SecureSessionPair::launch(std::move(task));
}


// Requires the failure to be there already, without a settle in between. The expected text ends
// after the colon because the exception carries no detail. A failing ASSERT leaves this helper,
// not the test that called it.
template<typename T>
void expectUnavailable(const Future<T> &future)
{
    ASSERT_TRUE(future.isReady());
    ASSERT_TRUE(future.hasError());
    EXPECT_EQ(describeException(future.error()).toStdString(), "WavePhotoUnavailable: ");
}

// Ada waves (band adults) at Bo; photos travel by a second route that keeps the link's order.
class WaveTest : public ::testing::Test, public SecureSessionPair {
protected:
    // Both directions carry this one object, and the ingress check compares against it.
    std::shared_ptr<const MeshDirectIngress> ingress = std::make_shared<TestIngress>();
    // Read at each check, so a test can refuse photos after the sessions are already running.
    bool ingressCurrent = true;
    std::vector<QByteArray> photoFrames[2];

    // Prepares both sessions but does not start them, which leaves room to change a band first.
    // With waving false, Ada makes no request and gets no local wave band. The extra setup runs
    // last for Ada, so it can wrap or replace whatever was set before it.
    void build(bool waving = true, std::function<void(SecureSessionSetup &)> extraForAda = {})
    {
        a.band = WaveAgeBand::adults;
        b.band = WaveAgeBand::adults;
        for (int side = 0; side < 2; ++side) {
            make(side, [this, side, waving, extraForAda](SecureSessionSetup &setup) {
                setup.supportsSociable = true;
                // Bo never gets a local wave band. He is therefore the side being waved at, and he
                // has no photo to serve.
                if (side == 0 && waving) {
                    setup.requestedByUser = true;
                    setup.localWaveBand = WaveAgeBand::adults;
                }
                setup.wavePhotoEgressCurrent = [] { return true; };
                setup.wavePhotoIngressCurrent = [this](const std::shared_ptr<const MeshDirectIngress> &from) {
                    return ingressCurrent && from == ingress;
                };
                // The validity check passed as the second argument is left uncalled here, so a
                // refused send in these tests comes from the session and not from this route.
                setup.writeWavePhoto = [this, side](QByteArray frame, std::function<bool()>) -> QCoro::Task<> {
                    photoFrames[side].push_back(frame);
                    // A frame sent by side 0 lands in the incoming queue of side 1, and the other
                    // way round.
                    SessionIncoming *target = &link.incoming(1 - side);
                    auto carried = ingress;
                    // Posting lets the sender's step finish before the peer sees the frame,
                    // instead of entering the peer's session from inside the write. The ingress is
                    // copied beforehand, so the frame keeps the one it was sent with.
                    MicrotaskQueue::post([target, frame, carried] {
                        target->push(SecureSessionFrame(frame, carried));
                    });
                    co_return;
                };
                if (side == 0 && extraForAda) {
                    extraForAda(setup);
                }
            });
        }
    }
};

TEST_F(WaveTest, SociableSessionsWithoutBandsContinueAsOrdinarySessions)
{
    // Both bands are still set to adults, so matching bands alone do not begin a wave; it takes
    // Ada's request.
    build(false);
    connect();
    EXPECT_FALSE(sa->wavePending());
    EXPECT_FALSE(sa->peerWaveBand());
    EXPECT_TRUE(sa->peerSupportsSociable());
}

TEST_F(WaveTest, ConsentNeedsACurrentLocalGestureAndTheWaveConnects)
{
    build();
    start();
    EXPECT_TRUE(sa->wavePending());
    EXPECT_TRUE(sa->waveReady());
    EXPECT_TRUE(sb->waveReady());
    EXPECT_EQ(sb->peerWaveBand(), WaveAgeBand::adults);
    EXPECT_TRUE(sb->incomingWaveVisible());
    ASSERT_TRUE(sb->verificationCode());
    // Pairing is recorded once: becoming ready for the wave adds no state change of its own.
    EXPECT_EQ(b.states, std::vector<SessionState>{SessionState::pairing});

    // The argument true marks the attempt as automatic. It is refused even though the wave is
    // ready, and the plain consent calls below succeed on the same wave.
    expectFailed<StateError>(launch(sb->consent(true)),
                             QStringLiteral("Wave consent requires a current local gesture"));
    EXPECT_TRUE(sb->waveReady()); // an automatic attempt does not retire the wave
    ASSERT_FALSE(launch(sa->consent()).hasError());
    ASSERT_FALSE(launch(sb->consent()).hasError());
    EXPECT_EQ(sa->state(), SessionState::connected);
    EXPECT_EQ(sb->state(), SessionState::connected);
    EXPECT_EQ(sb->peerProfile(), a.ids.privateProfile);
    EXPECT_FALSE(sa->wavePending());
}

TEST_F(WaveTest, BandMismatchAtAnnouncementRejectsTheWaveWithoutClosing)
{
    build();
    a.band = WaveAgeBand::teenagers; // the local user is no longer in the band it waves in
    start();
    // The setup still waves as adults while the band now reads teenagers. The mismatch drops the
    // wave but leaves the session in pairing.
    EXPECT_EQ(sa->state(), SessionState::pairing);
    EXPECT_FALSE(sa->wavePending());
    EXPECT_FALSE(sa->verificationCode());
    // This message differs from the one for a retired wave, since this wave never became ready and
    // there is no code to verify.
    expectFailed<StateError>(launch(sa->consent()),
                             QStringLiteral("Session is not ready for verification"));
    // Nothing else ends a session whose wave was rejected, so it stays in pairing until the
    // timeout, which 120 seconds of test time reaches. Bo's side closes with it.
    time.advance(120s);
    EXPECT_EQ(sa->state(), SessionState::closed);
    EXPECT_EQ(*sa->closeReason(), QStringLiteral("Pairing timed out"));
    EXPECT_EQ(sb->state(), SessionState::closed);
}

// The band matched at the announcement and is checked again at consent, so a wave that was ready
// can still be lost there.
TEST_F(WaveTest, BandChangeWhileConsentIsPendingRetiresTheWave)
{
    build();
    start();
    ASSERT_TRUE(sa->waveReady());
    a.band = WaveAgeBand::teenagers;
    expectFailed<StateError>(launch(sa->consent()),
                             QStringLiteral("Unavailable conversation request"));
    EXPECT_EQ(sa->state(), SessionState::pairing);
    EXPECT_FALSE(sa->waveReady());
    // Bo's consent now reaches a side whose wave retired: nothing connects, nothing closes.
    a.band = WaveAgeBand::adults;
    // Bo's own wave is still ready, so his consent succeeds locally. Ada's band is back to adults
    // by now, which shows that a later match does not revive her wave.
    ASSERT_FALSE(launch(sb->consent()).hasError());
    EXPECT_EQ(sa->state(), SessionState::pairing);
    EXPECT_FALSE(sa->waveReady()); // retired for good
    time.advance(120s);
    EXPECT_EQ(*sa->closeReason(), QStringLiteral("Pairing timed out"));
}

// A decline during a wave counts against the wave alone: declined() stays false and the session
// remains in pairing.
TEST_F(WaveTest, DeclineDuringTheWaveRetiresItAndKeepsTheSession)
{
    build();
    start();
    ASSERT_FALSE(launch(sb->decline()).hasError());
    EXPECT_EQ(sb->state(), SessionState::pairing);
    EXPECT_FALSE(sb->waveReady());
    EXPECT_FALSE(sb->declined());
    // The wave is already retired by the decline, and asking again must still complete. The settle
    // lets queued work finish before the future is checked.
    Future<void> retired = sb->retireWave();
    settle();
    EXPECT_TRUE(retired.isReady());
}

// Follows one photo read in its required order: Ada announces a photo, Bo takes a permit, his
// query ties the permit to a token, and offers are then filtered by that token until the
// connection ends the exchange.
TEST_F(WaveTest, PhotosArePresentedReadAndAnsweredThroughThePermit)
{
    build();
    start();
    const auto always = [] { return true; };
    ASSERT_FALSE(launch(sa->sendWavePhotoPresence(true, always)).hasError());
    ASSERT_EQ(b.photos.size(), 1u);
    EXPECT_EQ(b.photos[0].method, WavePhotoMethod::presence);
    EXPECT_TRUE(b.photos[0].present);
    EXPECT_TRUE(sb->peerWavePhotoAvailable());
    // One presence per wave may be sent; a second is refused at the sender even though its value
    // differs.
    expectUnavailable(launch(sa->sendWavePhotoPresence(false, always)));

    std::shared_ptr<WavePhotoReadPermit> permit = sb->beginWavePhotoRead(always);
    ASSERT_TRUE(permit);
    // One read may be open at a time. The refusal is thrown by the call itself, not delivered
    // through a future.
    EXPECT_THROW(sb->beginWavePhotoRead(always), WavePhotoUnavailable);

    const ProfilePhotoControl query = ProfilePhotoControl::query(kToken1);
    // Sending the query is what gives the permit its token; later controls are matched against it.
    ASSERT_FALSE(launch(sb->sendWavePhoto(query, always, permit)).hasError());
    EXPECT_EQ(permit->token(), kToken1);
    ASSERT_EQ(a.photos.size(), 1u);
    EXPECT_EQ(a.photos[0].control->method(), ProfilePhotoMethod::query);

    const ProfilePhotoControl other = ProfilePhotoControl::offer(kToken2, photoDescriptor());
    // Ada's send succeeds although Bo discards the offer, so a successful send does not tell her
    // that the photo was accepted.
    ASSERT_FALSE(launch(sa->sendWavePhoto(other, always)).hasError());
    EXPECT_EQ(b.photos.size(), 1u); // not the photo being read
    const ProfilePhotoControl offer = ProfilePhotoControl::offer(kToken1, photoDescriptor());
    ASSERT_FALSE(launch(sa->sendWavePhoto(offer, always)).hasError());
    ASSERT_EQ(b.photos.size(), 2u);
    EXPECT_EQ(b.photos[1].control->id(), kToken1);

    const ProfilePhotoDescriptor descriptor = photoDescriptor();
    const ProfilePhotoControl request = ProfilePhotoControl::request(
        kToken9, FileChunkInventory::fromOffsets(descriptor.digest(), {0}, descriptor.size()));
    // The request carries kToken9 while the permit holds kToken1, so it is refused before leaving
    // Bo.
    expectUnavailable(launch(sb->sendWavePhoto(request, always, permit)));
    // Bo has no band of its own, so it has no photo to serve.
    expectUnavailable(launch(sb->sendWavePhoto(offer, always)));

    ASSERT_FALSE(launch(sa->consent()).hasError());
    ASSERT_FALSE(launch(sb->consent()).hasError());
    EXPECT_EQ(sb->state(), SessionState::connected);
    // Connecting ends the wave, which closes the open permit and shuts the photo route for Ada
    // too.
    EXPECT_TRUE(permit->isClosed());
    expectUnavailable(launch(sa->sendWavePhoto(offer, always)));
}

TEST_F(WaveTest, PhotoThroughARefusedIngressIsDroppedSilently)
{
    build();
    start();
    ingressCurrent = false;
    // The refusal happens at the receiver, so the sender sees success. Unlike malformed traffic, a
    // frame from the wrong ingress costs neither the wave nor the session.
    ASSERT_FALSE(launch(sa->sendWavePhotoPresence(true, [] { return true; })).hasError());
    EXPECT_TRUE(b.photos.empty());
    EXPECT_EQ(sb->state(), SessionState::pairing);
    EXPECT_TRUE(sb->waveReady());
}

TEST_F(WaveTest, PhotoValidityThatTurnsFalseCancelsTheSend)
{
    build();
    start();
    // The check answers false from its first call. The send fails and nothing reaches Bo, yet the
    // wave stays ready.
    expectUnavailable(launch(sa->sendWavePhotoPresence(true, [] { return false; })));
    EXPECT_TRUE(b.photos.empty());
    EXPECT_TRUE(sa->waveReady());
}

} // namespace

namespace {

// A sociable scripted initiator against sociable session b, stopped right after Noise.
TEST(ScriptedWaveTest, MalformedWaveTrafficClosesTheSession)
{
    // The contents are sent in order after the handshake, and the reason is the exact close reason
    // expected at the end.
    struct Case {
        const char *name;
        std::vector<Json> contents;
        const char *reason;
    };
    const Json photo = {{"kind", "wavePhoto"}, {"payload", Json::array({1, 0, true})}};
    const auto wave = [](Json policy) { return Json{{"kind", "wave"}, {"wave", std::move(policy)}}; };
    // Version and form are told apart. Policy [2, 0] has an unknown version and asks for an
    // update, while [1, 7] has a known version with a band out of range and gets the general
    // reason. The photo control case first sends band 2, which matches b, so that its version 3 is
    // what closes the session.
    const std::vector<Case> cases = {
        {"photo before the wave exchange", {photo}, "Invalid or unavailable connection"},
        {"second wave", {wave({1, 0}), wave({1, 0})}, "Invalid or unavailable connection"},
        {"wave policy of another version", {wave({2, 0})}, "Update required: unsupported wave policy"},
        {"malformed wave policy", {wave({1, 7})}, "Invalid or unavailable connection"},
        {"photo control of another version",
         {wave({1, 2}), {{"kind", "wavePhoto"}, {"payload", Json::array({3, 0, true})}}},
         "Update required: unsupported wave photo control"},
        {"policy before the wave", {{{"kind", "sessionPolicy"}, {"requireCodeApproval", false}}},
         "Invalid or unavailable connection"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case ends with a closed session, so each needs a fresh pair and peer.
        SecureSessionPair pair;
        ScriptedPeer peer(true);
        peer.body["supportsSociable"] = true;
        pair.b.band = WaveAgeBand::adults;
        pair.make(1, [](SecureSessionSetup &setup) { setup.supportsSociable = true; });
        // The order matters: the peer has to take b's reveal, its second frame, before building
        // its first noise frame, and to read b's noise, its third, before building the next.
        launch(pair.sb->start());
        launch(pair.link.write(0, peer.commitFrame()));
        launch(pair.link.write(0, peer.revealFrame()));
        peer.takeReveal(pair.link.written(1).at(1));
        launch(pair.link.write(0, peer.noiseFrame()));
        peer.readNoise(pair.link.written(1).at(2));
        launch(pair.link.write(0, peer.noiseFrame()));
        ASSERT_EQ(pair.link.written(1).size(), 4u);
        // Although b's band is adults, it has no local wave band and therefore announces 0,
        // meaning none.
        EXPECT_EQ(peer.open(pair.link.written(1).at(3)),
                  (Json{{"kind", "wave"}, {"wave", Json::array({1, 0})}}));
        for (const Json &content : c.contents) {
            launch(pair.link.write(0, peer.sealed(content)));
        }
        EXPECT_EQ(pair.sb->state(), SessionState::closed);
        ASSERT_TRUE(pair.sb->closeReason());
        EXPECT_EQ(pair.sb->closeReason()->toStdString(), c.reason);
    }
}

// A policy is an array of version and band, with 0 for none, 1 for teenagers and 2 for adults.
// Reading [1, 0] thus gives an empty band and is not an error.
TEST(WavePolicyTest, ReadsBandsAndRefusesOtherForms)
{
    EXPECT_EQ(WavePolicy::encode(WaveAgeBand::teenagers), Json::array({1, 1}));
    EXPECT_EQ(WavePolicy::encode(std::nullopt), Json::array({1, 0}));
    EXPECT_EQ(WavePolicy::read(Json::array({1, 2, "later items are ignored"})), WaveAgeBand::adults);
    EXPECT_EQ(WavePolicy::read(Json::array({1, 0})), std::nullopt);
    // The version must be an integer before it is compared: the string "1" is a format error, not
    // a request to update.
    for (const Json &bad : {Json(), Json::array({1}), Json::array({1, 3}), Json::array({1, -1}),
                            Json::array({"1", 1}), Json::array({1, 1.5})}) {
        SCOPED_TRACE(bad.dump());
        expectError<FormatError>([&] { WavePolicy::read(bad); }, QStringLiteral("Invalid wave policy"));
    }
    expectError<UpdateRequiredError>([] { WavePolicy::read(Json::array({2, 1})); },
                                     QStringLiteral("Update required: unsupported wave policy"));
}

TEST(WavePhotoWireTest, ReadsPresenceAndControlsAndRefusesOtherForms)
{
    const ReceivedWavePhoto presence = WavePhotoWire::read(WavePhotoWire::presence(true));
    EXPECT_EQ(presence.method, WavePhotoMethod::presence);
    EXPECT_TRUE(presence.present);
    const ProfilePhotoControl offer = ProfilePhotoControl::offer(kToken1, photoDescriptor());
    const ReceivedWavePhoto control = WavePhotoWire::read(WavePhotoWire::control(offer));
    ASSERT_TRUE(control.control);
    EXPECT_EQ(control.control->method(), ProfilePhotoMethod::offer);
    EXPECT_EQ(control.control->id(), kToken1);
    EXPECT_EQ(control.control->descriptor(), photoDescriptor());

    // The update flag selects the exception type, since newer forms and broken forms must stay
    // distinguishable to the caller.
    struct Case {
        Json value;
        bool update;
        const char *message;
    };
    // The outer array holds version, method and value, where method 0 is presence and 1 is a
    // control with its own versioned array. A method of -1 is malformed, but 2 could come from a
    // newer peer and asks for an update. The inner version is judged before the rest, so [2, 0,
    // "inv", 0] reports the version and not its bad fields. The last row has an acceptable payload
    // form and fails on its id alone.
    const std::vector<Case> cases = {
        {Json::array({1, 0}), false, "Invalid wave photo control"},
        {Json::array({1, -1, true}), false, "Invalid wave photo control"},
        {Json::array({2, 0, true}), true, "Update required: unsupported wave photo control"},
        {Json::array({1, 2, true}), true, "Update required: unsupported wave photo control"},
        {Json::array({1, 0, 1}), false, "Invalid wave photo presence"},
        {Json::array({1, 1, Json::array({2, 0, "inv", 0})}), true,
         "Update required: unsupported wave photo payload"},
        {Json::array({1, 1, Json::array({1, 5, "inv", 0})}), true,
         "Update required: unsupported wave photo payload"},
        {Json::array({1, 1, Json::array({1, 0, "inv"})}), false, "Invalid wave photo payload"},
        {Json::array({1, 1, Json::array({1, 0, 7, 0})}), false, "Invalid wave photo payload"},
        {Json::array({1, 1, Json::array({1, 0, kToken1.toStdString(), 0})}), false, "Invalid wave photo payload"},
        {Json::array({1, 1, Json::array({1, 0, "inv", nullptr})}), false, "Invalid inventory ID"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value.dump());
        if (c.update) {
            expectError<UpdateRequiredError>([&] { WavePhotoWire::read(c.value); },
                                             QString::fromLatin1(c.message));
        } else {
            expectError<FormatError>([&] { WavePhotoWire::read(c.value); },
                                     QString::fromLatin1(c.message));
        }
    }
}

} // namespace

namespace {

// A scripted initiator waving at sociable session b, which is in the same band.
class ScriptedWaveReadyTest : public ::testing::Test, public SecureSessionPair {
protected:
    ScriptedPeer peer{true};

    // Runs the scripted handshake and then sends a wave with band 2, the same as b's, so each test
    // begins with a ready incoming wave. If an ASSERT here fails, the test body is skipped.
    void SetUp() override
    {
        peer.body["supportsSociable"] = true;
        peer.body["requestedConversation"] = true;
        b.band = WaveAgeBand::adults;
        make(1, [](SecureSessionSetup &setup) {
            setup.supportsSociable = true;
            // Accepts whatever ingress a frame carries, because the scripted photos are written to
            // the session's link and not to a second route.
            setup.wavePhotoIngressCurrent = [](const std::shared_ptr<const MeshDirectIngress> &) {
                return true;
            };
            setup.wavePhotoEgressCurrent = [] { return true; };
            // Outgoing photo frames are dropped; these tests need the send to succeed, not to
            // arrive.
            setup.writeWavePhoto = [](QByteArray, std::function<bool()>) -> QCoro::Task<> { co_return; };
        });
        launch(sb->start());
        launch(link.write(0, peer.commitFrame()));
        launch(link.write(0, peer.revealFrame()));
        peer.takeReveal(link.written(1).at(1));
        launch(link.write(0, peer.noiseFrame()));
        peer.readNoise(link.written(1).at(2));
        launch(link.write(0, peer.noiseFrame()));
        deliver({{"kind", "wave"}, {"wave", Json::array({1, 2})}});
        ASSERT_TRUE(sb->waveReady());
        ASSERT_TRUE(sb->incomingWaveVisible());
        EXPECT_TRUE(sb->peerRequestedConversation());
    }

    // The outcome of the write is not looked at. Tests judge a delivery by what the session
    // publishes and by its state.
    void deliver(const Json &content) { launch(link.write(0, peer.sealed(content))); }
    void photo(const Json &payload) { deliver({{"kind", "wavePhoto"}, {"payload", payload}}); }
};

TEST_F(ScriptedWaveReadyTest, OnlyTheFirstPresenceAndAnswersToTheCurrentReadArePublished)
{
    photo(WavePhotoWire::presence(true));
    // A real session refuses to send this second presence, so the scripted peer is needed to show
    // that the receiver ignores it as well.
    photo(WavePhotoWire::presence(false));
    ASSERT_EQ(b.photos.size(), 1u);
    EXPECT_TRUE(b.photos[0].present);
    EXPECT_TRUE(sb->peerWavePhotoAvailable());

    // Bo has no photo of its own to serve, so the peer's query is not published.
    photo(WavePhotoWire::control(
        ProfilePhotoControl::query(kToken2)));
    EXPECT_EQ(b.photos.size(), 1u);

    std::shared_ptr<WavePhotoReadPermit> permit = sb->beginWavePhotoRead([] { return true; });
    const ProfilePhotoControl query = ProfilePhotoControl::query(kToken1);
    ASSERT_FALSE(launch(sb->sendWavePhoto(query, [] { return true; }, permit)).hasError());
    // The permit holds kToken1, so the offer for kToken9 is dropped and the next one, for kToken1,
    // is published. Dropping does not close the session.
    photo(WavePhotoWire::control(
        ProfilePhotoControl::offer(kToken9, photoDescriptor())));
    EXPECT_EQ(b.photos.size(), 1u);
    photo(WavePhotoWire::control(
        ProfilePhotoControl::offer(kToken1, photoDescriptor())));
    ASSERT_EQ(b.photos.size(), 2u);
    EXPECT_EQ(b.photos[1].control->method(), ProfilePhotoMethod::offer);
    EXPECT_EQ(sb->state(), SessionState::pairing);
}

TEST_F(ScriptedWaveReadyTest, IdentityBeforeLocalConsentIsIgnoredAndDeclineRejectsTheWave)
{
    // After the wave exchange a policy is acceptable, whereas before it the same message closes
    // the session. Without Bo's consent, even a full approval and identity leave him in pairing.
    deliver({{"kind", "sessionPolicy"}, {"requireCodeApproval", false}});
    deliver({{"kind", "approved"}, {"automatic", false}, {"verified", false}});
    deliver(peer.identity(1));
    EXPECT_EQ(sb->state(), SessionState::pairing);
    EXPECT_TRUE(sb->waveReady());
    deliver({{"kind", "declined"}});
    EXPECT_EQ(sb->state(), SessionState::pairing);
    EXPECT_FALSE(sb->waveReady());
}

TEST_F(ScriptedWaveReadyTest, WaveConnectsOnceBothSidesConsent)
{
    deliver({{"kind", "sessionPolicy"}, {"requireCodeApproval", false}});
    deliver({{"kind", "approved"}, {"automatic", false}, {"verified", false}});
    // The peer's policy and approval came first and must still count once Bo consents. The
    // identity then completes the connection.
    ASSERT_FALSE(launch(sb->consent()).hasError());
    deliver(peer.identity(1));
    EXPECT_EQ(sb->state(), SessionState::connected);
    EXPECT_EQ(sb->peerProfile(), peer.ids.privateProfile);
}

} // namespace

namespace {

TEST_F(WaveTest, BandChangeBeforeAGuardedWriteRetiresTheWriteAndTheWave)
{
    // While this is empty, writes pass straight through, so the handshake can run before the test
    // starts holding them.
    std::optional<Completer<void>> gate;
    // Ada's link write can be held.
    build(true, [&gate](SecureSessionSetup &setup) {
        // Keeps the fixture's own write before replacing it; the wrapper has to forward there and
        // not to itself.
        auto write = setup.write;
        setup.write = [&gate, write](QByteArray frame) -> QCoro::Task<> {
            if (gate) {
                Future<void> open = gate->future();
                co_await open;
            }
            co_await write(std::move(frame));
        };
    });
    start();
    ASSERT_TRUE(sa->waveReady());
    gate.emplace();
    // The band still matches here, so consent gets past its first check and the change below falls
    // while the write is held.
    Future<void> consent = launch(sa->consent()); // the policy write waits at the link
    ASSERT_FALSE(consent.isReady());
    a.band = WaveAgeBand::teenagers;
    gate->complete();
    settle();
    ASSERT_TRUE(consent.isReady());
    // The error names the retired write, not an unavailable request, which shows that the band is
    // checked again around the write and not just when consent is called.
    ASSERT_TRUE(consent.hasError());
    EXPECT_EQ(describeException(consent.error()).toStdString(),
              "RetiredWaveWrite: Conversation request retired");
    EXPECT_EQ(sa->state(), SessionState::pairing);
    EXPECT_FALSE(sa->waveReady());
    a.band = WaveAgeBand::adults;
    EXPECT_FALSE(sa->waveReady()); // retired for good
    gate.reset();
}

} // namespace
