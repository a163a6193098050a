/*
 * Takes secure sessions through handshake, consent, data, datagrams and close, using an in-memory
 * link and a clock that the tests advance by hand. Side 0 is a and side 1 is b. Some tests pair
 * two real sessions; others put a ScriptedPeer in place of a, so that one chosen frame can break
 * the protocol. A script has to keep the order commitment, reveal, Noise messages, policy,
 * approval, identity, because the later steps build on the earlier ones. Deferred steps are
 * settled after each launched task, so results can be checked directly afterwards.
 */
#include "secure_session_fixture.h"

#include "codec/binary_codec.h"
#include "session/session_wire.h"

#include "support/expect_error.h"
#include "support/printers.h"

#include <gtest/gtest.h>

#include <set>

using namespace wendl;
using namespace wendl::test;
using namespace std::chrono_literals;

namespace {


// Starts the task and runs the deferred steps. A task that waits for a gate comes back unfinished,
// so a caller that needs the result has to check the future.
template<typename T>
Future<T> launch(QCoro::Task<T> task)
{
    return SecureSessionPair::launch(std::move(task));
}

class SecureSessionTest : public ::testing::Test, public SecureSessionPair {};

TEST_F(SecureSessionTest, BothSidesPublishTheSameCodeAndConnectAfterConsent)
{
    start();
    ASSERT_TRUE(sa->verificationCode());
    ASSERT_TRUE(sb->verificationCode());
    EXPECT_EQ(*sa->verificationCode(), *sb->verificationCode());
    EXPECT_EQ(sa->verificationCode()->size(), 6);
    // One state change so far: showing the code does not leave the pairing state.
    EXPECT_EQ(a.states, std::vector<SessionState>{SessionState::pairing});
    EXPECT_EQ(b.states, std::vector<SessionState>{SessionState::pairing});
    EXPECT_EQ(sa->transcriptHash(), sb->transcriptHash());
    EXPECT_EQ(sa->recognitionKey(), sb->recognitionKey());
    EXPECT_EQ(sa->recognitionKey().size(), 32);
    // The public profile is known before consent. The private profiles are compared further down,
    // after both sides have agreed.
    EXPECT_EQ(sa->publicPeer(), b.ids.publicProfile);
    EXPECT_TRUE(sa->usesNoise());
    EXPECT_TRUE(sa->peerSupportsGroups());
    EXPECT_FALSE(sa->peerSupportsSociable());

    // A send that comes too early fails on its own future and leaves the session usable, as the
    // consents below show.
    Future<void> early = launch(sa->send(QByteArray("x")));
    expectFailed<StateError>(early, QStringLiteral("Session is not connected"));

    Future<void> first = launch(sa->consent());
    Future<void> second = launch(sb->consent());
    ASSERT_FALSE(first.hasError());
    ASSERT_FALSE(second.hasError());
    EXPECT_EQ(sa->state(), SessionState::connected);
    EXPECT_EQ(sb->state(), SessionState::connected);
    EXPECT_EQ(a.states, (std::vector<SessionState>{SessionState::pairing, SessionState::connected}));
    EXPECT_EQ(sa->peerProfile(), b.ids.privateProfile);
    EXPECT_EQ(sb->peerProfile(), a.ids.privateProfile);
    ASSERT_TRUE(sb->peerDiscovery());
    EXPECT_EQ(*sb->peerDiscovery(), a.ids.publicProfile);
    // Both harness sides announce generation 3; the scripted tests read the same number from b's
    // identity.
    EXPECT_EQ(sb->peerGeneration(), 3);
    // Consent connects without claiming that anyone compared the codes. That claim takes
    // approve().
    EXPECT_FALSE(sa->isVerified());
}

TEST_F(SecureSessionTest, DataUpTo32KiBArrivesAndLargerIsRefused)
{
    connect();
    const QByteArray largest(SecureSession::maxPacket, 'd');
    Future<void> sent = launch(sa->send(largest));
    ASSERT_FALSE(sent.hasError());
    ASSERT_EQ(b.packets.size(), 1u);
    EXPECT_EQ(b.packets[0], largest);

    // One byte over the limit is refused locally and the session stays connected. The same size
    // coming from the peer closes the session instead, see
    // OversizedDataFromThePeerClosesTheSession.
    Future<void> tooLarge = launch(sa->send(QByteArray(SecureSession::maxPacket + 1, 'd')));
    expectFailed<ArgumentError>(tooLarge, QStringLiteral("Packet too large"));
    EXPECT_EQ(sa->state(), SessionState::connected);

    Future<void> back = launch(sb->send(QByteArray("reply"), TransmissionPriority::control));
    ASSERT_FALSE(back.hasError());
    EXPECT_EQ(a.packets, std::vector<QByteArray>{QByteArray("reply")});
}

// A channel holds the writer past its session: it must neither keep the session alive nor reach it
// once it is gone.
TEST_F(SecureSessionTest, WriterSendsWhileTheSessionLivesAndRefusesOnceItIsGone)
{
    connect();
    const SecureSession::Writer write = sa->writer();
    Future<void> sent = launch(write(QByteArray("via writer"), TransmissionPriority::control));
    ASSERT_FALSE(sent.hasError());
    EXPECT_EQ(b.packets, std::vector<QByteArray>{QByteArray("via writer")});

    Future<void> tooLarge = launch(write(QByteArray(SecureSession::maxPacket + 1, 'd'), TransmissionPriority::message));
    expectFailed<ArgumentError>(tooLarge, QStringLiteral("Packet too large"));

    // Destroys the session while the writer is still held. The writer must then report an error,
    // and b's packet count shows that nothing more was sent.
    sa.reset();
    settle();
    Future<void> gone = launch(write(QByteArray("late"), TransmissionPriority::message));
    expectFailed<StateError>(gone, QStringLiteral("Session is not connected"));
    EXPECT_EQ(b.packets.size(), 1u);
}

TEST_F(SecureSessionTest, CloseIsIdempotentKeepsTheFirstReasonAndEndsThePeer)
{
    connect();
    // Both closes are issued before any deferred step runs. The second has no reason of its own
    // and must not replace "Bye", yet its future has to finish too.
    Future<void> first = sa->close(QStringLiteral("Bye"));
    Future<void> second = sa->close();
    settle();
    EXPECT_TRUE(first.isReady());
    EXPECT_TRUE(second.isReady());
    EXPECT_EQ(*sa->closeReason(), QStringLiteral("Bye"));
    EXPECT_EQ(a.states.back(), SessionState::closed);
    EXPECT_EQ(std::count(a.states.begin(), a.states.end(), SessionState::closed), 1);
    EXPECT_EQ(sb->state(), SessionState::closed);
    // The reason given to close() stays local; the peer reports the general text.
    EXPECT_EQ(*sb->closeReason(), QStringLiteral("Connection closed"));
    Future<void> after = launch(sa->send(QByteArray("x")));
    expectFailed<StateError>(after, QStringLiteral("Session is not connected"));
}

TEST_F(SecureSessionTest, RoleMismatchesAndSelfConnectionsClose)
{
    struct Case {
        const char *name;
        // Null leaves b with the ordinary setup.
        std::function<void(SecureSessionSetup &)> configureB;
        bool samePublicIdentity;
    };
    const std::vector<Case> cases = {
        {"two initiators", [](SecureSessionSetup &setup) { setup.initiator = true; }, false},
        {"verification-only against ordinary",
         [](SecureSessionSetup &setup) { setup.verificationOnly = true; }, false},
        {"the same public identity on both sides", nullptr, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SecureSessionPair pair;
        // Replaced before make() so that b's setup is built with a's public identity.
        if (c.samePublicIdentity) {
            pair.b.ids.publicIdentity = pair.a.ids.publicIdentity;
            pair.b.ids.publicProfile = pair.a.ids.publicProfile;
        }
        pair.make(0);
        pair.make(1, c.configureB);
        // start() also asserts that neither start future fails: a mismatch shows up as a closed
        // session, not as an error of the call that started it.
        pair.start();
        EXPECT_EQ(pair.sa->state(), SessionState::closed);
        EXPECT_EQ(pair.sb->state(), SessionState::closed);
        EXPECT_FALSE(pair.sa->verificationCode());
        // Whichever side refused first closes with the protocol failure; the other sees the link end.
        std::set<QString> reasons = {*pair.sa->closeReason(), *pair.sb->closeReason()};
        EXPECT_TRUE(reasons.contains(QStringLiteral("Invalid or unavailable connection")));
    }
}

TEST_F(SecureSessionTest, StartChecksItsArgumentsAndRunsOnce)
{
    SecureSessionPair timing;
    // A timeout of 10 seconds would run out before the first ping at 15 seconds. The fault is
    // reported by start(), not by the constructor.
    timing.make(0, [](SecureSessionSetup &setup) {
        setup.keepAliveInterval = 15s;
        setup.keepAliveTimeout = 10s;
    });
    expectFailed<ArgumentError>(launch(timing.sa->start()),
                                QStringLiteral("Invalid session keep-alive timing"));
    SecureSessionPair wave;
    wave.make(0, [](SecureSessionSetup &setup) { setup.localWaveBand = WaveAgeBand::adults; });
    expectFailed<ArgumentError>(launch(wave.sa->start()),
                                QStringLiteral("Unavailable conversation request"));
    make(0);
    // The first start succeeds although no peer answers. The second is refused while that
    // handshake is still waiting.
    ASSERT_FALSE(launch(sa->start()).hasError());
    expectFailed<StateError>(launch(sa->start()),
                             QStringLiteral("Session already started or closed"));
}

TEST_F(SecureSessionTest, AdmissionFunctionsAreRequired)
{
    // A missing admission function is caught by the constructor, so a session that could not ask
    // for admission never comes into being.
    SecureSessionSetup setup = setupFor(0);
    setup.admitPeer = nullptr;
    expectError<ArgumentError>([&] { SecureSession session(setup); },
                               QStringLiteral("Incomplete secure session setup"));
    setup = setupFor(0);
    setup.admitPublicPeer = nullptr;
    expectError<ArgumentError>([&] { SecureSession session(setup); },
                               QStringLiteral("Incomplete secure session setup"));
}

TEST_F(SecureSessionTest, VerificationCodeIsPaddedAndReduced)
{
    // The four bytes are read as a big-endian number, reduced modulo 1000000 and padded with zeros
    // to six digits, so 7 becomes 000007.
    EXPECT_EQ(SecureSession::verificationCodeOf(QByteArray::fromHex("00000007")), "000007");
    EXPECT_EQ(SecureSession::verificationCodeOf(QByteArray::fromHex("000186a0")), "100000");
    // 0xffffffff = 4294967295, reduced to 967295.
    EXPECT_EQ(SecureSession::verificationCodeOf(QByteArray::fromHex("ffffffff")), "967295");
    // 0x000f4240 is exactly 1000000, the first value that wraps round to zero. All six digits must
    // still be there.
    EXPECT_EQ(SecureSession::verificationCodeOf(QByteArray::fromHex("000f4240")), "000000");
}

// ---- timeouts --------------------------------------------------------------------------------

TEST_F(SecureSessionTest, HandshakeTimesOutWithoutACode)
{
    // Only a exists, so its commitment is never answered.
    make(0);
    Future<void> started = launch(sa->start()); // no peer answers
    ASSERT_FALSE(started.hasError());
    // The limit is 8 seconds and is inclusive: still pairing at 7999 ms, closed at 8000 ms.
    time.advance(7999ms);
    EXPECT_EQ(sa->state(), SessionState::pairing);
    time.advance(1ms);
    EXPECT_EQ(sa->state(), SessionState::closed);
    EXPECT_EQ(*sa->closeReason(), QStringLiteral("Handshake timed out"));
}

TEST_F(SecureSessionTest, PairingTimesOutWithoutConsent)
{
    start();
    // Once the code is shown, the 8-second handshake limit no longer applies and a limit of 120
    // seconds does: 119 seconds pass, the next one closes.
    time.advance(119s);
    EXPECT_EQ(sa->state(), SessionState::pairing);
    time.advance(1s);
    EXPECT_EQ(sa->state(), SessionState::closed);
    EXPECT_EQ(*sa->closeReason(), QStringLiteral("Pairing timed out"));
}

TEST_F(SecureSessionTest, SilentPeerIsClosedAfterTheKeepAliveTimeout)
{
    connect();
    // Pings keep both ends alive.
    time.advance(90s);
    // 90 seconds is longer than the silence that closes a session below, so pings must have been
    // answered meanwhile.
    EXPECT_EQ(sa->state(), SessionState::connected);
    EXPECT_EQ(sb->state(), SessionState::connected);

    link.setFilter(1, [](QByteArray) { return std::nullopt; }); // b falls silent
    // After 45 seconds of silence a still waits; at 60 seconds it gives up.
    time.advance(45s);
    EXPECT_EQ(sa->state(), SessionState::connected);
    time.advance(15s);
    EXPECT_EQ(sa->state(), SessionState::closed);
    EXPECT_EQ(*sa->closeReason(), QStringLiteral("Peer stopped responding"));
}

// ---- consent rules ---------------------------------------------------------------------------

TEST_F(SecureSessionTest, RequiredCodeComparisonRefusesConsentAndAcceptsApproval)
{
    // The requirement is set on a alone. b learns of it through the policy exchange and has to
    // obey it as well.
    make(0, [](SecureSessionSetup &setup) { setup.requireCodeApproval = true; });
    make(1);
    start();
    EXPECT_TRUE(sa->codeApprovalRequired());
    EXPECT_TRUE(sb->codeApprovalRequired()); // the peer's policy counts too
    // The refused consents leave both sessions in pairing, so the approvals further down can still
    // connect them.
    expectFailed<StateError>(launch(sa->consent()),
                             QStringLiteral("This session requires verification"));
    expectFailed<StateError>(launch(sb->consent()),
                             QStringLiteral("This session requires verification"));
    // The automatic form needs a contact that is authorised for it, which this setup does not
    // provide, so it cannot stand in for the comparison.
    expectFailed<StateError>(launch(sa->approve(true)),
                             QStringLiteral("Automatic verification requires an authorized contact"));
    ASSERT_FALSE(launch(sa->approve()).hasError());
    ASSERT_FALSE(launch(sb->approve()).hasError());
    EXPECT_EQ(sa->state(), SessionState::connected);
    EXPECT_TRUE(sa->isVerified());
    EXPECT_TRUE(sb->isVerified());
}

TEST_F(SecureSessionTest, ApprovalWithoutVerificationIsRefusedWhenComparisonIsRequired)
{
    // A real session refuses to send an approval like the one below, so a scripted initiator sends
    // it.
    ScriptedPeer peer(true);
    make(1, [](SecureSessionSetup &setup) { setup.requireCodeApproval = true; });
    ASSERT_FALSE(launch(sb->start()).hasError());
    ASSERT_FALSE(launch(link.write(0, peer.commitFrame())).hasError());
    ASSERT_FALSE(launch(link.write(0, peer.revealFrame())).hasError());
    // written(1) lists b's frames in order: 0 is the commitment, 1 the reveal, 2 the Noise
    // message, 3 the sealed policy.
    peer.takeReveal(link.written(1).at(1));
    // The three Noise XX messages: the peer's first, b's answer, the peer's last. The transport
    // keys exist after the third, so b's policy can be sealed only then.
    launch(link.write(0, peer.noiseFrame()));
    peer.readNoise(link.written(1).at(2));
    launch(link.write(0, peer.noiseFrame()));
    ASSERT_EQ(link.written(1).size(), 4u); // b's sealed policy
    const Json policy = peer.open(link.written(1).at(3));
    EXPECT_EQ(policy.at("kind"), "sessionPolicy");
    EXPECT_EQ(policy.at("requireCodeApproval"), true);
    // The peer asks for no comparison, which does not lift b's own requirement.
    launch(link.write(0, peer.sealed({{"kind", "sessionPolicy"}, {"requireCodeApproval", false}})));
    ASSERT_TRUE(sb->verificationCode());
    // Correctly sealed, but it states that the codes were not compared. b closes instead of
    // accepting it as consent.
    launch(link.write(0, peer.sealed({{"kind", "approved"}, {"automatic", false}, {"verified", false}})));
    EXPECT_EQ(sb->state(), SessionState::closed);
    EXPECT_EQ(*sb->closeReason(), QStringLiteral("Invalid or unavailable connection"));
}

TEST_F(SecureSessionTest, OlderPeerWithoutPolicySupportCannotMeetALocalRequirement)
{
    for (bool required : {true, false}) {
        SCOPED_TRACE(required ? "required" : "not required");
        SecureSessionPair pair;
        ScriptedPeer peer(true);
        // Removed before commitFrame(), because the commitment covers the hello body and a later
        // change would fail as a false reveal.
        peer.body.erase("supportsSessionPolicy");
        pair.make(1, [required](SecureSessionSetup &setup) { setup.requireCodeApproval = required; });
        launch(pair.sb->start());
        launch(pair.link.write(0, peer.commitFrame()));
        launch(pair.link.write(0, peer.revealFrame()));
        peer.takeReveal(pair.link.written(1).at(1));
        launch(pair.link.write(0, peer.noiseFrame()));
        peer.readNoise(pair.link.written(1).at(2));
        launch(pair.link.write(0, peer.noiseFrame()));
        // A peer that cannot exchange policies cannot promise a comparison. b closes if it needs
        // that promise; otherwise it shows the code and carries on.
        if (required) {
            EXPECT_EQ(pair.sb->state(), SessionState::closed);
            EXPECT_EQ(*pair.sb->closeReason(), QStringLiteral("Code comparison policy unavailable"));
        } else {
            EXPECT_EQ(pair.sb->state(), SessionState::pairing);
            EXPECT_TRUE(pair.sb->verificationCode());
            EXPECT_EQ(pair.link.written(1).size(), 3u); // no policy to an older peer
        }
    }
}

TEST_F(SecureSessionTest, RefusedAdmissionClosesWithPairingCapacity)
{
    // b refuses the peer during the handshake, so no code is ever shown on that side.
    b.admitPeer = false;
    start();
    EXPECT_EQ(sb->state(), SessionState::closed);
    EXPECT_EQ(*sb->closeReason(), QStringLiteral("Pairing capacity reached"));
    EXPECT_FALSE(sb->verificationCode());
}

TEST_F(SecureSessionTest, DeclineClosesBothSides)
{
    start();
    // The peer is told about the refusal, so b reports a decline and not merely a connection that
    // ended.
    ASSERT_FALSE(launch(sa->decline()).hasError());
    EXPECT_TRUE(sa->declined());
    EXPECT_EQ(*sa->closeReason(), QStringLiteral("Pairing declined"));
    EXPECT_EQ(sb->state(), SessionState::closed);
    EXPECT_EQ(*sb->closeReason(), QStringLiteral("Pairing declined"));
}

TEST_F(SecureSessionTest, RefusedIdentityClosesTheSession)
{
    // This admission is asked for in the identity exchange, so the handshake succeeds and the
    // refusal takes effect after both consents.
    b.admitIdentity = false;
    start();
    launch(sa->consent());
    launch(sb->consent());
    EXPECT_EQ(sb->state(), SessionState::closed);
    EXPECT_EQ(*sb->closeReason(), QStringLiteral("Invalid or unavailable connection"));
}

// ---- scripted faults in the hello and Noise steps ----------------------------------------------

TEST_F(SecureSessionTest, ScriptedFaultsCloseTheSession)
{
    struct Case {
        const char *name;
        // Changes the scripted peer before it commits, so that commitment and reveal agree and b
        // meets just the intended fault. Null leaves the peer as it is.
        std::function<void(ScriptedPeer &)> prepare;
        // The version written into the commitment frame, separate from the version in the hello
        // body.
        int commitVersion;
        const char *reason;
        int framesByB; // what b wrote before it closed
    };
    // The frame count shows how far b got: 1 means it stopped at the commitment, 2 means it also
    // sent its reveal but no Noise message.
    const std::vector<Case> cases = {
        {"hello of version 3", [](ScriptedPeer &p) { p.body["version"] = 3; }, 4,
         "Update required: incompatible protocol", 2},
        {"commitment of version 3", nullptr, 3, "Update required: incompatible protocol", 1},
        {"hello without Noise support", [](ScriptedPeer &p) { p.body.erase("supportsNoiseXX"); },
         4, "Update required: incompatible protocol", 2},
        {"Noise ephemeral other than the committed key",
         [](ScriptedPeer &p) { p.noiseEphemeral = crypto::X25519KeyPair::generate(); }, 4,
         "Invalid or unavailable connection", 2},
        {"key material of the wrong length",
         [](ScriptedPeer &p) { p.body["key"] = json::fromString(base64Encode(QByteArray(31, 'k'))); },
         4, "Invalid or unavailable connection", 2},
        {"profile of another identity",
         [](ScriptedPeer &p) { p.body["profile"] = SessionIdentities(QStringLiteral("X")).publicProfile.toJson(); },
         4, "Invalid or unavailable connection", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SecureSessionPair pair;
        ScriptedPeer peer(true);
        if (c.prepare) {
            c.prepare(peer);
        }
        pair.make(1);
        launch(pair.sb->start());
        launch(pair.link.write(0, peer.commitFrame(c.commitVersion)));
        if (pair.sb->state() != SessionState::closed) {
            launch(pair.link.write(0, peer.revealFrame()));
        }
        // Later steps are skipped once b has closed. After a refused commitment b has written one
        // frame, so reading its reveal at index 1 would throw.
        if (pair.sb->state() != SessionState::closed) {
            peer.takeReveal(pair.link.written(1).at(1));
            launch(pair.link.write(0, peer.noiseFrame()));
        }
        EXPECT_EQ(pair.sb->state(), SessionState::closed);
        ASSERT_TRUE(pair.sb->closeReason());
        EXPECT_EQ(pair.sb->closeReason()->toStdString(), c.reason);
        EXPECT_EQ(int(pair.link.written(1).size()), c.framesByB);
    }
}

TEST_F(SecureSessionTest, CommitmentAndRevealMisuseCloseTheSession)
{
    struct Case {
        const char *name;
        std::function<std::vector<QByteArray>(ScriptedPeer &)> frames;
    };
    const std::vector<Case> cases = {
        {"reveal before commitment", [](ScriptedPeer &p) {
             // No commitment was made here, so the reveal has to be built by hand before it can be
             // framed.
             p.revealBytes();
             return std::vector<QByteArray>{p.revealFrame()};
         }},
        {"second commitment", [](ScriptedPeer &p) {
             return std::vector<QByteArray>{p.commitFrame(), p.commitFrame()};
         }},
        {"reveal that differs from the commitment", [](ScriptedPeer &p) {
             // The commitment is taken first. Then the nonce changes and the reveal is built
             // again, so b receives a well-formed reveal that does not match what was committed.
             QByteArray commit = p.commitFrame();
             p.body["nonce"] = json::fromString(base64Encode(QByteArray(32, '\x09')));
             p.revealBytes();
             return std::vector<QByteArray>{commit, p.revealFrame()};
         }},
        {"a text message", [](ScriptedPeer &) { return std::vector<QByteArray>{}; }},
        {"unknown control", [](ScriptedPeer &) {
             // A readable control message of a type that b does not accept at this point.
             return std::vector<QByteArray>{ScriptedPeer::control({{"type", "hello"}})};
         }},
        {"transport frame before Noise", [](ScriptedPeer &p) {
             // The frame type itself is valid, but no transport keys exist yet.
             return std::vector<QByteArray>{
                 p.commitFrame(), BinaryCodec::frame(BinaryFrameType::noiseTransport, "x")};
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SecureSessionPair pair;
        ScriptedPeer peer(true);
        pair.make(1);
        launch(pair.sb->start());
        const std::vector<QByteArray> frames = c.frames(peer);
        // An empty list stands for the text case. The string goes straight into b's incoming
        // queue, as the link writes binary frames, and it gets the update message as its reason.
        if (frames.empty()) {
            pair.link.incoming(1).push(QStringLiteral("{\"type\":\"hello\"}"));
            settle();
        }
        for (const QByteArray &frame : frames) {
            launch(pair.link.write(0, frame));
        }
        EXPECT_EQ(pair.sb->state(), SessionState::closed);
        ASSERT_TRUE(pair.sb->closeReason());
        const QString expected = frames.empty() ? QStringLiteral("Update required: incompatible protocol")
                                                : QStringLiteral("Invalid or unavailable connection");
        EXPECT_EQ(*pair.sb->closeReason(), expected);
    }
}

// ---- datagrams -------------------------------------------------------------------------------

class DatagramTest : public SecureSessionTest {
protected:
    // The session id that datagrams are sealed under. The receiver has to name the same one, or
    // the datagram is dropped.
    const QString id = QStringLiteral("private:ada-bo");
    std::map<std::uint64_t, QByteArray> frames; // by sequence, sealed by a
    std::vector<QByteArray> delivered;

    void SetUp() override
    {
        connect();
        // Both ends have to switch after connecting; ordered sends are refused from then on.
        sa->useDatagrams();
        sb->useDatagrams();
    }

    std::uint64_t sequenceOf(const QByteArray &frame)
    {
        const Json map = BinaryCodec::decodeMap(BinaryCodec::parse(frame).payload);
        const QByteArray sequence = jsonBytes(map.at("sequence"));
        std::uint64_t value = 0;
        // The sequence is stored in 8 little-endian bytes, so the loop starts at the last one. For
        // 2000 the bytes are d0 07 and six zeros: the value becomes 7, then 7 * 256 + 208 = 2000.
        for (int i = 7; i >= 0; --i) {
            value = (value << 8) | std::uint8_t(sequence[i]);
        }
        return value;
    }

    void sealUpTo(std::uint64_t last)
    {
        // Seals until the highest stored sequence reaches the wanted one. The map is sorted, so
        // its last key is the highest, and the empty check has to come first because an empty map
        // has no last element.
        while (frames.empty() || frames.rbegin()->first < last) {
            Future<QByteArray> sealed = launch(sa->sealDatagram(QByteArray("datagram"), id));
            ASSERT_FALSE(sealed.hasError());
            const QByteArray frame = sealed.result();
            frames[sequenceOf(frame)] = frame;
        }
    }

    bool receive(const QByteArray &frame, const QString &sessionId)
    {
        Future<bool> accepted = launch(sb->receiveDatagram(frame, sessionId, [this](QByteArray data) -> QCoro::Task<> {
            delivered.push_back(data);
            co_return;
        }));
        // Refusing a datagram is an ordinary false result. An error here counts as a test failure,
        // and result() is then left unread.
        EXPECT_TRUE(accepted.isReady());
        EXPECT_FALSE(accepted.hasError()) << describeException(accepted.error()).toStdString();
        return accepted.hasError() ? false : accepted.result();
    }
    bool receive(std::uint64_t sequence) { return receive(frames.at(sequence), id); }
};

TEST_F(DatagramTest, ReplayWindowAcceptsReorderingAndRefusesRepeatsAndOldSequences)
{
    sealUpTo(2000);
    EXPECT_TRUE(receive(10));
    EXPECT_TRUE(receive(12));
    EXPECT_TRUE(receive(11));
    EXPECT_FALSE(receive(11));
    // Moves the top of the window to 2000. It covers 1024 numbers, 977 to 2000, so 976 is too old
    // and 977 is still accepted once.
    EXPECT_TRUE(receive(2000));
    EXPECT_FALSE(receive(976));
    EXPECT_TRUE(receive(977));
    EXPECT_FALSE(receive(977));
    // The accepted ones are 10, 12, 11, 2000 and 977; no refused datagram reached the handler.
    EXPECT_EQ(delivered.size(), 5u);
    EXPECT_EQ(sb->state(), SessionState::connected);
}

TEST_F(DatagramTest, ForgedOrMisboundDatagramsAreDroppedAndTheSessionStays)
{
    sealUpTo(20);
    QByteArray forged = frames.at(13);
    // One flipped bit in the last byte is enough for the datagram to be refused.
    forged[forged.size() - 1] = char(forged[forged.size() - 1] ^ 0x01);
    EXPECT_FALSE(receive(forged, id));
    // The frame is genuine, but it was sealed for another session id.
    EXPECT_FALSE(receive(frames.at(14), QStringLiteral("private:someone-else")));

    Json reserved = BinaryCodec::decodeMap(BinaryCodec::parse(frames.at(15)).payload);
    // The sequence becomes 2^64 - 1, the nonce that Noise reserves. If this frame moved the replay
    // window, 13 and 14 below would be refused as too old.
    reserved["sequence"] = bytesJson(QByteArray(8, '\xff'));
    EXPECT_FALSE(receive(BinaryCodec::frame(BinaryFrameType::secureDatagram,
                                            BinaryCodec::encodeMap(reserved)), id));
    EXPECT_EQ(sb->state(), SessionState::connected);
    // The receive cipher survived: the genuine datagrams still open.
    EXPECT_TRUE(receive(13));
    EXPECT_TRUE(receive(14));
    EXPECT_EQ(delivered.size(), 2u);

    // Bytes that are not a frame at all give an error instead of false, but they do not close the
    // session either.
    Future<bool> garbage = launch(sb->receiveDatagram(QByteArray("junk"), id,
                                                      [](QByteArray) -> QCoro::Task<> { co_return; }));
    expectFailed<FormatError>(garbage, QStringLiteral("Invalid Noise datagram"));
    EXPECT_EQ(sb->state(), SessionState::connected);
}

TEST_F(DatagramTest, OrderedTrafficIsRefusedInDatagramMode)
{
    sa->useDatagrams(); // a second switch is harmless
    // The message says closed, but it is the ordered stream that is unavailable; the session goes
    // on in datagram mode.
    expectFailed<StateError>(launch(sa->send(QByteArray("x"))), QStringLiteral("Session closed"));
    SecureSessionPair other;
    other.connect();
    // The reverse case: a connected session that has not switched cannot seal datagrams.
    expectFailed<StateError>(launch(other.sa->sealDatagram(QByteArray("x"), id)),
                             QStringLiteral("Unavailable datagram session"));
}

TEST_F(SecureSessionTest, DatagramsNeedAConnectedSession)
{
    // The handshake is done but nobody has consented, so the switch must throw.
    start();
    expectError<StateError>([&] { sa->useDatagrams(); },
                            QStringLiteral("Unapproved datagram session"));
}

TEST_F(SecureSessionTest, ReceivedDatagramFrameCarriesItsFrame)
{
    connect();
    sa->useDatagrams();
    sb->useDatagrams();
    const QByteArray frame = launch(sa->sealDatagram(QByteArray("hi"), QStringLiteral("s"))).result();
    std::optional<ReceivedSessionPacket> packet;
    Future<bool> accepted = launch(sb->receiveDatagramFrame(
        SecureSessionFrame(frame), QStringLiteral("s"), [&](ReceivedSessionPacket received) -> QCoro::Task<> {
            packet = received;
            co_return;
        }));
    ASSERT_TRUE(accepted.result());
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->data, QByteArray("hi"));
    // The packet refers to the receiving session itself, and its frame holds the same sealed bytes
    // that came in, next to the opened data.
    EXPECT_EQ(packet->session.data(), sb.get());
    EXPECT_EQ(packet->frame->bytes(), frame);
}

} // namespace

namespace {

// Takes session b of `pair` through Noise and the policy exchange with a scripted initiator.
void scriptedPolicies(SecureSessionPair &pair, ScriptedPeer &peer)
{
    // The order is fixed: the peer needs b's reveal before it starts Noise, and b's Noise message
    // before it can write the last one. An assertion that fails here ends this helper but not the
    // test that called it.
    launch(pair.sb->start());
    launch(pair.link.write(0, peer.commitFrame()));
    launch(pair.link.write(0, peer.revealFrame()));
    peer.takeReveal(pair.link.written(1).at(1));
    launch(pair.link.write(0, peer.noiseFrame()));
    peer.readNoise(pair.link.written(1).at(2));
    launch(pair.link.write(0, peer.noiseFrame()));
    // The peer must open b's sealed frames one by one and in order, since the Noise transport
    // counts its messages. Skipping the policy would make the later ones unreadable.
    ASSERT_EQ(peer.open(pair.link.written(1).at(3)).at("kind"), "sessionPolicy");
    launch(pair.link.write(0, peer.sealed({{"kind", "sessionPolicy"}, {"requireCodeApproval", false}})));
    ASSERT_TRUE(pair.sb->verificationCode());
}

// Both sides consent: b by its owner, the scripted peer by its "approved".
void scriptedConsent(SecureSessionPair &pair, ScriptedPeer &peer)
{
    ASSERT_FALSE(launch(pair.sb->consent()).hasError());
    launch(pair.link.write(0, peer.sealed({{"kind", "approved"}, {"automatic", false}, {"verified", false}})));
    // Consent on both sides is not enough: b stays in pairing until the peer's identity has
    // arrived and been checked.
    ASSERT_EQ(pair.sb->state(), SessionState::pairing);
    ASSERT_EQ(peer.open(pair.link.written(1).at(4)).at("kind"), "approved");
    // b's identity follows its approval directly, so frames 4 and 5 are both there.
    const Json identity = peer.open(pair.link.written(1).at(5));
    ASSERT_EQ(identity.at("kind"), "identity");
    EXPECT_EQ(identity.at("generation"), 3);
}

class ScriptedConsentTest : public SecureSessionTest {
protected:
    // Plays the initiator; b is the single real session in these tests and sa stays empty.
    ScriptedPeer peer{true};

    void SetUp() override
    {
        make(1);
        scriptedPolicies(*this, peer);
    }

    void deliver(const Json &content) { launch(link.write(0, peer.sealed(content))); }
};

TEST_F(ScriptedConsentTest, ValidIdentityConnects)
{
    scriptedConsent(*this, peer);
    // Generation 7 differs from b's own 3, so the check below cannot pass by reading the wrong
    // side's value.
    deliver(peer.identity(7));
    EXPECT_EQ(sb->state(), SessionState::connected);
    EXPECT_EQ(sb->peerProfile(), peer.ids.privateProfile);
    EXPECT_EQ(sb->peerGeneration(), 7);
    EXPECT_EQ(*sb->peerDiscovery(), peer.ids.publicProfile);
}

TEST(ScriptedIdentityTest, InvalidIdentitiesCloseTheSession)
{
    struct Case {
        const char *name;
        std::function<Json(ScriptedPeer &)> identity;
    };
    // The first case signs a generation other than the one it announces. 2147483648 is one more
    // than a signed 32-bit number can hold.
    const std::vector<Case> cases = {
        {"wire proof over another generation", [](ScriptedPeer &p) { return p.identity(7, 8); }},
        {"generation 2^31", [](ScriptedPeer &p) { return p.identity(2147483648); }},
        {"negative generation", [](ScriptedPeer &p) { return p.identity(-1); }},
        {"proof by another key", [](ScriptedPeer &p) {
             Json identity = p.identity(7);
             // Puts a proof made for one field into the other, so the value is well formed but
             // does not prove what this field requires.
             identity["proof"] = identity["wireProof"];
             return identity;
         }},
        {"profile text that is not JSON", [](ScriptedPeer &p) {
             Json identity = p.identity(7);
             // The profile travels as text inside the identity, so it can be broken while the
             // message around it still parses.
             identity["profile"] = "{";
             return identity;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SecureSessionPair pair;
        ScriptedPeer peer(true);
        pair.make(1);
        scriptedPolicies(pair, peer);
        scriptedConsent(pair, peer);
        // The identity is made after the consent steps, so b is waiting for it and the fault in it
        // is what closes the session.
        launch(pair.link.write(0, peer.sealed(c.identity(peer))));
        EXPECT_EQ(pair.sb->state(), SessionState::closed);
        EXPECT_EQ(*pair.sb->closeReason(), QStringLiteral("Invalid or unavailable connection"));
    }
}

TEST_F(ScriptedConsentTest, IdentityBeforeConsentClosesTheSession)
{
    // The same identity connects in the test above; here b has not consented yet, so the order
    // alone is wrong.
    deliver(peer.identity(7));
    EXPECT_EQ(sb->state(), SessionState::closed);
    EXPECT_EQ(*sb->closeReason(), QStringLiteral("Invalid or unavailable connection"));
}

TEST_F(ScriptedConsentTest, OversizedDataFromThePeerClosesTheSession)
{
    scriptedConsent(*this, peer);
    deliver(peer.identity(7));
    ASSERT_EQ(sb->state(), SessionState::connected);
    // The largest packet is delivered, and the one a byte longer closes the session without
    // reaching the application.
    deliver({{"kind", "data"}, {"data", bytesJson(QByteArray(SecureSession::maxPacket, 'x'))}});
    EXPECT_EQ(b.packets.size(), 1u);
    deliver({{"kind", "data"}, {"data", bytesJson(QByteArray(SecureSession::maxPacket + 1, 'x'))}});
    EXPECT_EQ(b.packets.size(), 1u);
    EXPECT_EQ(sb->state(), SessionState::closed);
    EXPECT_EQ(*sb->closeReason(), QStringLiteral("Invalid or unavailable connection"));
}

// Data contents are written and read without the map form; the bytes are the map form's, and
// anything but their exact layout is left to the map reader.
TEST(SessionWireTest, DataContentBytesAreTheMapFormsAndReadBackExactly)
{
    // The sizes sit around the points where the CBOR length field grows: up to 23 it fits in the
    // head byte, up to 255 it takes one more byte, up to 65535 two more.
    for (const qsizetype size : {0, 1, 23, 24, 255, 256, 16384, int(DataContent::maxSize)}) {
        SCOPED_TRACE(size);
        QByteArray data(size, Qt::Uninitialized);
        for (qsizetype i = 0; i < size; ++i) {
            // Gives 7, 38, 69 and so on, without a repeat within 256 bytes, so shifted or swapped
            // data would show.
            data[i] = char(i * 31 + 7);
        }
        const QByteArray encoded = DataContent{data}.encode();
        EXPECT_EQ(encoded, BinaryCodec::encodeMap(DataContent{data}.toJson()));
        const SessionContent content = SessionContent::parse(encoded);
        EXPECT_EQ(content.kind, SessionContentKind::data);
        // For size 0 this expects a present but empty value, not a missing one.
        EXPECT_EQ(content.data, std::optional<QByteArray>(data));
    }
    const QByteArray five = DataContent{QByteArray("hello")}.encode();
    // Cuts off the one-byte head and the five letters, then writes the length in the longer form,
    // 58 05 instead of 45. The meaning is the same, but it is not the shortest encoding.
    const QByteArray longHead = five.chopped(6) + QByteArray("\x58\x05", 2) + "hello";
    const QByteArray oversized = BinaryCodec::encodeMap(DataContent{QByteArray(DataContent::maxSize + 1, 'x')}.toJson());
    // A trailing byte, a missing byte, a longer head and an oversized packet: the direct reader
    // returns nothing for each of them and does not throw.
    for (const QByteArray &bytes : {five + "x", five.chopped(1), longHead, oversized}) {
        EXPECT_FALSE(DataContent::fromEncoded(bytes).has_value());
    }
    EXPECT_THROW(SessionContent::parse(longHead), FormatError); // the canonical reader refuses it
    // The oversized content is still a valid map, so the first parse accepts it and the size check
    // in DataContent refuses it.
    test::expectError<FormatError>([&] { DataContent::parse(SessionContent::parse(oversized).map); },
                                   QStringLiteral("Oversized packet"));
}

TEST_F(ScriptedConsentTest, PingIsAnswered)
{
    scriptedConsent(*this, peer);
    deliver(peer.identity(7));
    deliver({{"kind", "ping"}});
    // Commitment, reveal, Noise message, policy, approval, identity and now the pong, which is at
    // index 6.
    ASSERT_EQ(link.written(1).size(), 7u);
    EXPECT_EQ(peer.open(link.written(1).at(6)).at("kind"), "pong");
}

TEST_F(SecureSessionTest, UseDatagramsRefusesWhileOrderedWritesAreQueued)
{
    // Left empty until the session is connected, so that the handshake frames pass straight
    // through the wrapper.
    std::optional<Completer<void>> gate;
    make(0, [&](SecureSessionSetup &setup) {
        // Keeps the harness's own write before it is replaced; the wrapper has to call that one
        // and not itself.
        auto write = setup.write;
        setup.write = [&gate, write](QByteArray frame) -> QCoro::Task<> {
            if (gate) {
                Future<void> open = gate->future();
                co_await open;
            }
            co_await write(std::move(frame));
        };
    });
    connect();
    gate.emplace();
    // The first send waits at the gate and the second queues behind it. Switching now would strand
    // ordered data, so it must be refused.
    Future<void> first = launch(sa->send(QByteArray("one")));
    Future<void> second = launch(sa->send(QByteArray("two")));
    expectError<StateError>([&] { sa->useDatagrams(); },
                            QStringLiteral("Ordered stream writes are still pending"));
    gate->complete();
    settle();
    EXPECT_FALSE(first.hasError());
    EXPECT_FALSE(second.hasError());
    // The same call succeeds once both writes have gone out, so the earlier refusal changed
    // nothing for good.
    sa->useDatagrams();
    EXPECT_TRUE(sa->isDatagramMode());
    gate.reset();
}

} // namespace

namespace {

TEST_F(SecureSessionTest, FramesThatArriveBeforeStartAreKeptInOrder)
{
    make(0);
    make(1);
    ASSERT_FALSE(launch(sa->start()).hasError()); // a's commitment reaches b before b listens
    ASSERT_FALSE(launch(sb->start()).hasError());
    // Without the kept commitment b could not go on with the handshake, and there would be no code
    // to compare.
    ASSERT_TRUE(sa->verificationCode());
    EXPECT_EQ(sa->verificationCode(), sb->verificationCode());
}

} // namespace

namespace {

TEST_F(SecureSessionTest, AutomaticConsentThatExpiresBeforeTheIdentityExchangeCloses)
{
    start();
    // The automatic consent is accepted at first. The authorisation is asked for again when b
    // consents and the identities are due, and a closes because it is not given.
    ASSERT_FALSE(launch(sa->consent(true)).hasError());
    EXPECT_TRUE(sa->automatic());
    launch(sb->consent()); // a's contact authorisation is gone by now
    EXPECT_EQ(sa->state(), SessionState::closed);
    EXPECT_EQ(*sa->closeReason(), QStringLiteral("Automatic conversation consent expired"));
}

TEST_F(SecureSessionTest, AutomaticConsentOfAnAuthorisedContactConnects)
{
    a.autoConsent = true;
    start();
    ASSERT_FALSE(launch(sa->consent(true)).hasError());
    // Succeeds without replacing the first consent: b still sees a's agreement as automatic below.
    ASSERT_FALSE(launch(sa->consent()).hasError()); // a second consent changes nothing
    ASSERT_FALSE(launch(sb->consent()).hasError());
    EXPECT_EQ(sa->state(), SessionState::connected);
    EXPECT_TRUE(sb->peerAutomatic());
    // Automatic consent does not count as a comparison of the codes.
    EXPECT_FALSE(sb->peerVerified());
}

TEST_F(ScriptedConsentTest, SecondPolicyClosesTheSession)
{
    // The policies have already been exchanged in SetUp. A second one closes the session even
    // though it asks for more, so the terms cannot change after the code is shown.
    deliver({{"kind", "sessionPolicy"}, {"requireCodeApproval", true}});
    EXPECT_EQ(sb->state(), SessionState::closed);
    EXPECT_EQ(*sb->closeReason(), QStringLiteral("Invalid or unavailable connection"));
}

TEST_F(ScriptedConsentTest, PeerDeclineClosesWithPairingDeclined)
{
    // The scripted peer refuses instead of approving, and b passes that on as its own close
    // reason.
    deliver({{"kind", "declined"}});
    EXPECT_EQ(sb->state(), SessionState::closed);
    EXPECT_EQ(*sb->closeReason(), QStringLiteral("Pairing declined"));
}

} // namespace

namespace {

TEST(SecureSessionSetupTest, HelloKeyAndNonceComeFromTheSetup)
{
    // Created once, outside the loop: fresh identities in each run would change the transcript and
    // hide what the test compares.
    const SessionIdentities ada(QStringLiteral("Ada"));
    const SessionIdentities bo(QStringLiteral("Bo"));
    const crypto::SecretBytes keys[2] = {crypto::SecretBytes(QByteArray(32, '\x31')),
                                         crypto::SecretBytes(QByteArray(32, '\x32'))};
    std::vector<QString> transcripts;
    std::vector<QByteArray> recognition;
    for (int run = 0; run < 2; ++run) {
        SecureSessionPair pair;
        pair.a.ids = ada;
        pair.b.ids = bo;
        for (int side = 0; side < 2; ++side) {
            pair.make(side, [&keys, side](SecureSessionSetup &setup) {
                // Replaces the random hello key with a fixed one for each side. Together with the
                // constant bytes from random below, this leaves nothing in the reveals that
                // differs between the runs.
                setup.helloKey = [&keys, side] {
                    return crypto::X25519KeyPair::fromPrivateKey(keys[side].view());
                };
                setup.random = [](qsizetype count) { return QByteArray(count, 'n'); };
            });
        }
        pair.start();
        ASSERT_TRUE(pair.sa->verificationCode());
        transcripts.push_back(pair.sa->transcriptHash());
        recognition.push_back(pair.sa->recognitionKey());
    }
    // Both reveals, and so everything derived from them, are the same on every run.
    EXPECT_EQ(transcripts[0], transcripts[1]);
    EXPECT_EQ(recognition[0], recognition[1]);
}

} // namespace
