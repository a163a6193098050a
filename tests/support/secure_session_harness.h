/*
 * Builds both ends of a session handshake so a test can run them in one process. make() turns a
 * SessionSide into callbacks for a SecureSession, which reads its answers from that side, while
 * the session's signals append to the same side's vectors. ScriptedPeer replaces one of the two
 * sessions: commitFrame, revealFrame, takeReveal, the Noise messages and then sealed or open are
 * called in that order, because each step uses state left by the one before. Identities are shared
 * pointers, so ones made once can serve many runs.
 */
#pragma once

// Secure sessions for tests and fuzzing: identities, two sessions over an in-memory link on the
// manual clock, and a scripted peer that speaks the hello and Noise steps by hand so that it can
// misbehave on purpose. No test framework here; the gtest fixture builds on it.

#include "codec/binary_codec.h"
#include "core/bytes.h"
#include "core/labels.h"
#include "identity/mesh_identity.h"
#include "session/memory_session_link.h"
#include "session/noise_xx.h"
#include "session/secure_session.h"

#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace wendl::test {

// A fresh identity (creation never waits).
inline std::shared_ptr<MeshIdentity> newIdentity()
{
    std::shared_ptr<MeshIdentity> identity;
    // The lambda captures nothing and takes the target as a parameter, because parameters are
    // copied into the coroutine frame while captures would stay in the lambda object. The pointer
    // leads to a local variable, so the coroutine has to finish before this function returns; the
    // assertion below checks that in debug builds.
    auto fill = [](std::shared_ptr<MeshIdentity> *target) -> QCoro::Task<> {
        *target = co_await MeshIdentity::create();
    };
    fill(&identity);
    Q_ASSERT_X(identity, "newIdentity", "identity creation completes at once");
    return identity;
}

// An identity restored from keys filled with `seed`: the same on every run (the fuzzer's).
inline std::shared_ptr<MeshIdentity> fixedIdentity(char seed)
{
    // The two keys come from neighbouring seeds so that they differ: seed 1 gives a signing key of
    // 32 bytes 0x01 and a recipient key of 32 bytes 0x02.
    Json secret = Json::object();
    secret["signing"] = json::fromString(base64Encode(QByteArray(32, seed)));
    secret["recipient"] = json::fromString(base64Encode(QByteArray(32, char(seed + 1))));
    secret["metadata"] = Json::object();
    std::shared_ptr<MeshIdentity> identity;
    auto fill = [](std::shared_ptr<MeshIdentity> *target, QString text) -> QCoro::Task<> {
        *target = co_await MeshIdentity::restore(std::move(text));
    };
    fill(&identity, json::writeString(secret));
    Q_ASSERT_X(identity, "fixedIdentity", "restoring completes at once");
    return identity;
}

// Copies the bytes into a binary JSON value, which the map codec can carry raw; keys and
// signatures in this harness travel as text instead.
inline Json bytesJson(QByteArrayView bytes)
{
    return Json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

// The inverse of bytesJson. The value has to hold binary, so a base64 string must not be passed
// here.
inline QByteArray jsonBytes(const Json &value)
{
    const auto &bytes = value.get_binary();
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
}

inline PeerProfile profileOf(const MeshIdentity &identity, const QString &name)
{
    PeerProfile profile;
    profile.id = identity.id();
    profile.name = name;
    profile.identity = identity.publicKeys();
    return profile;
}

// One side's identities: the long-term one and the discovery identity that signs its hello.
struct SessionIdentities {
    // The identities are declared before the profiles because members are initialised in
    // declaration order and both profiles are computed from the identities. The constructor that
    // takes identities skips these default initialisers, so it generates no keys.
    std::shared_ptr<MeshIdentity> privateIdentity = newIdentity();
    std::shared_ptr<MeshIdentity> publicIdentity = newIdentity();
    PeerProfile privateProfile;
    PeerProfile publicProfile;

    explicit SessionIdentities(const QString &name)
        : privateProfile(profileOf(*privateIdentity, name)),
          publicProfile(profileOf(*publicIdentity, name + QStringLiteral(" nearby")))
    {
    }
    // Both pointers must be non-null, as the profiles are read through them at once.
    SessionIdentities(const QString &name, std::shared_ptr<MeshIdentity> privateKeys,
                      std::shared_ptr<MeshIdentity> publicKeys)
        : privateIdentity(std::move(privateKeys)), publicIdentity(std::move(publicKeys)),
          privateProfile(profileOf(*privateIdentity, name)),
          publicProfile(profileOf(*publicIdentity, name + QStringLiteral(" nearby")))
    {
    }
};

// What one side of a test records and answers.
struct SessionSide {
    SessionIdentities ids;
    std::vector<SessionState> states;
    std::vector<QByteArray> packets;
    std::vector<ReceivedWavePhoto> photos;
    // The callbacks read these answers when the session asks, not when it is made, so a test may
    // change them between steps of a running session.
    bool admitPeer = true;
    bool admitIdentity = true;
    bool autoConsent = false;
    std::optional<WaveAgeBand> band; // what currentWaveBand answers
    std::int64_t generation = 3;

    explicit SessionSide(const QString &name) : ids(name) {}
    explicit SessionSide(SessionIdentities identities) : ids(std::move(identities)) {}
};

// Two sessions over one in-memory link: side 0 initiates, side 1 responds.
class SessionPairHarness {
public:
    SessionPairHarness() : a(QStringLiteral("Ada")), b(QStringLiteral("Bo")) {}
    // With identities made once (the fuzzer's), so that a pair costs no key generation.
    SessionPairHarness(SessionIdentities first, SessionIdentities second)
        : a(std::move(first)), b(std::move(second))
    {
    }

    // The clock, link and sides are declared before the sessions, so they are destroyed after
    // them. The sessions hold pointers and callbacks into these members, and for the same reason
    // the harness has to stay at one address once make() has run.
    ManualTimeSource time;
    MemorySessionLink link;
    SessionSide a;
    SessionSide b;
    std::unique_ptr<SecureSession> sa;
    std::unique_ptr<SecureSession> sb;

    // Fills every setup field from one side's record with answers that let a handshake through.
    // The lambdas hold a reference to the side, not a copy.
    SecureSessionSetup setupFor(int side)
    {
        SessionSide &s = side == 0 ? a : b;
        SecureSessionSetup setup;
        setup.incoming = &link.incoming(side);
        setup.write = link.writer(side);
        setup.close = link.closer();
        // The callback and the time source below read the same manual clock, so moving it moves
        // both together.
        setup.now = [this] { return time.now(); };
        setup.time = &time;
        setup.initiator = side == 0;
        setup.privateIdentity = s.ids.privateIdentity;
        setup.privateProfile = s.ids.privateProfile;
        setup.publicIdentity = s.ids.publicIdentity;
        setup.publicProfile = s.ids.publicProfile;
        // Built anew on each call, so raising the side's generation in mid-test changes the next
        // proof.
        setup.discoveryProof = [&s] {
            return SessionDiscoveryProof{s.generation, s.ids.publicIdentity, s.ids.publicProfile};
        };
        // The coroutine returns without suspending, so it reads the captured reference before the
        // call ends.
        setup.admitIdentity = [&s](PeerProfile, PeerProfile, bool) -> QCoro::Task<bool> {
            co_return s.admitIdentity;
        };
        setup.autoConsentAllowed = [&s](const PeerProfile &) { return s.autoConsent; };
        setup.admitPeer = [&s](PeerProfile) -> QCoro::Task<bool> { co_return s.admitPeer; };
        // This answer has no switch in SessionSide; a test that wants a refusal replaces the
        // callback through make()'s configure argument.
        setup.admitPublicPeer = [](const PeerProfile &) { return true; };
        setup.currentWaveBand = [&s] { return s.band; };
        return setup;
    }

    // Configure runs after the defaults are set and before the session exists, so it can override
    // any field. A second call for the same side replaces the session and ends the reference
    // returned earlier, but the side's recorded states, packets and photos stay and go on growing.
    SecureSession &make(int side, const std::function<void(SecureSessionSetup &)> &configure = {})
    {
        SecureSessionSetup setup = setupFor(side);
        if (configure) {
            configure(setup);
        }
        auto &slot = side == 0 ? sa : sb;
        SessionSide &s = side == 0 ? a : b;
        slot = std::make_unique<SecureSession>(std::move(setup));
        // Signals are connected after construction, so anything emitted inside the constructor is
        // not recorded. The connections end with the session that sends them.
        QObject::connect(slot.get(), &SecureSession::states,
                         [&s](SessionState state) { s.states.push_back(state); });
        QObject::connect(slot.get(), &SecureSession::packets,
                         [&s](const QByteArray &data) { s.packets.push_back(data); });
        QObject::connect(slot.get(), &SecureSession::wavePhotos,
                         [&s](const ReceivedWavePhoto &photo) { s.photos.push_back(photo); });
        return *slot;
    }

};

// A hand-driven peer: builds its commit and reveal from an editable hello body and runs its Noise
// side with an ephemeral it chooses, so tests can break one step at a time.
class ScriptedPeer {
public:
    SessionIdentities ids{QStringLiteral("Script")};
    bool initiator = false;
    Json body;
    crypto::X25519KeyPair helloKey = crypto::X25519KeyPair::generate();
    // A key set here differs from the one named in the hello, which breaks the tie between
    // commitment and handshake. takeReveal moves it out, so set it again before a second call.
    std::optional<crypto::X25519KeyPair> noiseEphemeral; // none: the committed hello key
    QByteArray reveal;
    QByteArray peerReveal;
    QString transcriptHash;
    std::unique_ptr<NoiseXX> noise;

    explicit ScriptedPeer(bool initiatorRole) : initiator(initiatorRole) { buildBody(); }
    // With a fixed identity and hello key, so that its frames are the same on every run.
    ScriptedPeer(bool initiatorRole, SessionIdentities identities, crypto::X25519KeyPair key)
        : ids(std::move(identities)), initiator(initiatorRole), helloKey(std::move(key))
    {
        buildBody();
    }

    // Resets the body to a full hello and discards earlier edits. It reads ids and helloKey, so
    // call it again after changing either, then make test edits, and only then call commitFrame.
    void buildBody()
    {
        body = Json::object();
        body["version"] = 4;
        body["initiator"] = initiator;
        body["verificationOnly"] = false;
        body["supportsSessionPolicy"] = true;
        body["supportsConsent"] = true;
        body["supportsGroups"] = true;
        body["supportsGroupMedia"] = true;
        body["supportsBinary"] = true;
        body["supportsNoiseXX"] = true;
        body["wireVersion"] = 4;
        body["requestedConversation"] = false;
        body["profile"] = ids.publicProfile.toJson();
        body["key"] = json::fromString(base64Encode(helloKey.publicKey()));
        // A constant nonce keeps the body the same from run to run when identity and key are
        // fixed.
        body["nonce"] = json::fromString(base64Encode(QByteArray(32, '\x07')));
    }

    static QByteArray control(const Json &map)
    {
        return BinaryCodec::frame(BinaryFrameType::sessionControl, BinaryCodec::encodeMap(map));
    }

    // Encodes the body once, then signs and embeds those same bytes, so the signature does not
    // depend on encoding the map a second time. The result is kept in reveal for the later steps.
    QByteArray revealBytes()
    {
        const QByteArray bodyBytes = BinaryCodec::encodeMap(body);
        Json signedHello = Json::object();
        signedHello["body"] = bytesJson(bodyBytes);
        signedHello["proof"] = json::fromString(ids.publicIdentity->signNow(bodyBytes));
        reveal = BinaryCodec::encodeMap(signedHello);
        return reveal;
    }

    // Hashes a freshly built reveal, which fixes what revealFrame will send. The version argument
    // changes only the commit; the version inside the hello body is edited separately.
    QByteArray commitFrame(int version = 4)
    {
        Json commit = Json::object();
        commit["type"] = "commit";
        commit["version"] = version;
        commit["hash"] = bytesJson(crypto::sha256(revealBytes()));
        return control(commit);
    }

    // Sends the stored bytes, so commitFrame or revealBytes has to run first. Editing the body
    // after the commit changes nothing here unless revealBytes is called again, and then the
    // reveal no longer matches the committed hash.
    QByteArray revealFrame() const
    {
        Json map = Json::object();
        map["type"] = "reveal";
        map["hello"] = bytesJson(reveal);
        return control(map);
    }

    // Takes the session's reveal frame and sets up this side's Noise state.
    void takeReveal(const QByteArray &frame)
    {
        const Json map = BinaryCodec::decodeMap(BinaryCodec::parse(frame).payload);
        peerReveal = jsonBytes(map.at("hello"));
        // The initiator's reveal goes first whichever role this peer has, so both sides hash the
        // same bytes. This peer's own reveal must already be built.
        const QByteArray transcript = initiator ? reveal + peerReveal : peerReveal + reveal;
        const QString hash = base64Encode(crypto::sha256(transcript));
        transcriptHash = hash;
        // The prologue ties the Noise handshake to both hellos: if the two sides saw different
        // reveals, their prologues differ and the handshake fails to authenticate.
        const QByteArray prologue =
            QByteArray(labels::noiseSession.data(), qsizetype(labels::noiseSession.size())) +
            hash.toUtf8();
        // This aliasing pointer leads to the key pair inside the public identity and shares
        // ownership of the whole identity, so the key lives as long as the handshake needs it.
        std::shared_ptr<const crypto::X25519KeyPair> staticKey(
            ids.publicIdentity, &ids.publicIdentity->recipientKeyPair());
        // Rebuilding the pair from its private key leaves helloKey usable afterwards.
        crypto::X25519KeyPair ephemeral =
            noiseEphemeral ? std::move(*noiseEphemeral)
                           : crypto::X25519KeyPair::fromPrivateKey(helloKey.privateKey().view());
        noise = NoiseXX::createNow(std::move(ephemeral), initiator, prologue, staticKey);
    }

    // Needs takeReveal first, which creates noise. In the XX pattern the initiator writes the
    // first and third messages and the responder the second, so calls to noiseFrame and readNoise
    // must alternate to match.
    QByteArray noiseFrame() { return BinaryCodec::frame(BinaryFrameType::noiseHandshake, noise->writeMessageNow()); }
    void readNoise(const QByteArray &frame) { noise->readMessageNow(BinaryCodec::parse(frame).payload); }

    // Usable only once all three handshake messages are done, since the transport ciphers come
    // from the finished handshake.
    QByteArray sealed(const Json &content)
    {
        return BinaryCodec::frame(BinaryFrameType::noiseTransport,
                                  noise->sendCipher()->encryptNow(BinaryCodec::encodeMap(content)));
    }
    // The identity message of this peer; the discovery signature may cover another generation.
    Json identity(std::int64_t generation, std::optional<std::int64_t> signedGeneration = std::nullopt)
    {
        // The profiles are turned into text once, and the same strings are both signed and sent,
        // so the signatures cover exactly what the receiver reads.
        const QString profile = json::writeString(ids.privateProfile.toJson());
        const QString discovery = json::writeString(ids.publicProfile.toJson());
        const auto statement = [&](std::int64_t g) {
            return (QString::fromUtf8(labels::sessionIdentity.data(),
                                      qsizetype(labels::sessionIdentity.size())) +
                    transcriptHash + ':' + profile + ':' + discovery + ':' + QString::number(g))
                .toUtf8();
        };
        Json content = Json::object();
        content["kind"] = "identity";
        content["profile"] = json::fromString(profile);
        content["proof"] = json::fromString(ids.privateIdentity->signNow(statement(generation)));
        content["discovery"] = json::fromString(discovery);
        content["generation"] = generation;
        // With identity(3, 2) the message states generation 3 and the private identity signs a
        // statement ending in 3, while the discovery signature covers one ending in 2. Without the
        // second argument both sign the same statement.
        content["wireProof"] = json::fromString(
            ids.publicIdentity->signNow(statement(signedGeneration.value_or(generation))));
        return content;
    }

    // Decrypts with the receive cipher, whose counter advances with each message, so open the
    // session's frames in the order they were sent.
    Json open(const QByteArray &frame)
    {
        return BinaryCodec::decodeMap(
            noise->receiveCipher()->decryptNow(BinaryCodec::parse(frame).payload));
    }
};

} // namespace wendl::test
