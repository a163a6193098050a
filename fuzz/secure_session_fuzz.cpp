// Arbitrary frames handed to a secure session in each of its states. Nothing may crash, hang or
// leak; a session either handles a frame or closes. The first byte picks the state, the second
// byte flags, and the rest is a list of frames, each prefixed by its 2-byte big-endian length:
//   0: started, nothing received yet (raw frames);
//   1: the scripted peer's commitment received, its reveal not yet (raw frames);
//   2: Noise complete with the scripted peer (frames are plaintexts it seals for the session);
//   3: connected with the scripted peer (raw frames);
//   4: connected and in datagram mode (frames go to receiveDatagram, every other one genuine);
//   5: a wave pending between two sociable sessions (frames are plaintexts the peer cannot seal,
//      so they arrive raw, and again as wave photo frames with an ingress).
// Flag bits: 1 the session requires code comparison, 2 it supports sociable mode, 4 the scripted
// peer omits session-policy support, 8 the scripted peer announces sociable support.
//
// Identities, hello keys and nonces are fixed and injected, so each input costs only its own
// handshakes, and an input replays the same bytes on every run.

#include "../tests/support/secure_session_harness.h"

#include "core/microtask_queue.h"
#include "mesh/mesh_direct_ingress.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <vector>

namespace {

using namespace wendl;
using namespace wendl::test;
using namespace std::chrono_literals;

struct FuzzIngress : MeshDirectIngress {};

// Everything that would otherwise be generated per input.
struct Fixtures {
    SessionIdentities ada{QStringLiteral("Ada"), fixedIdentity(0x10), fixedIdentity(0x20)};
    SessionIdentities bo{QStringLiteral("Bo"), fixedIdentity(0x30), fixedIdentity(0x40)};
    SessionIdentities script{QStringLiteral("Script"), fixedIdentity(0x50), fixedIdentity(0x60)};
    crypto::SecretBytes adaHello{QByteArray(32, '\x71')};
    crypto::SecretBytes boHello{QByteArray(32, '\x72')};
    crypto::SecretBytes scriptHello{QByteArray(32, '\x73')};
};

const Fixtures &fixtures()
{
    static const Fixtures instance;
    return instance;
}

// Fixed key and random sources for one side.
void inject(SecureSessionSetup &setup, int side)
{
    const crypto::SecretBytes &key = side == 0 ? fixtures().adaHello : fixtures().boHello;
    setup.helloKey = [&key] { return crypto::X25519KeyPair::fromPrivateKey(key.view()); };
    setup.random = [side](qsizetype count) { return QByteArray(count, char(0x40 + side)); };
}

ScriptedPeer scriptedInitiator()
{
    return ScriptedPeer(true, fixtures().script,
                        crypto::X25519KeyPair::fromPrivateKey(fixtures().scriptHello.view()));
}

void settle()
{
    for (int round = 0; round < 10000; ++round) {
        QCoreApplication::sendPostedEvents();
        if (MicrotaskQueue::drain() == 0) {
            return;
        }
    }
}

template<typename T>
Future<T> launch(QCoro::Task<T> task)
{
    Future<T> future = share(std::move(task));
    settle();
    return future;
}

std::vector<QByteArray> frames(const std::uint8_t *data, std::size_t size)
{
    std::vector<QByteArray> out;
    std::size_t at = 0;
    while (at + 2 <= size && out.size() < 64) {
        const std::size_t length = std::min<std::size_t>((std::size_t(data[at]) << 8) | data[at + 1],
                                                         size - at - 2);
        out.emplace_back(reinterpret_cast<const char *>(data + at + 2), qsizetype(length));
        at += 2 + length;
    }
    return out;
}

// How far a scripted prefix takes side 1.
enum class Depth { committed, throughNoise, connected };

// One step of a prefix: a frame from the scripted initiator, or side 1's own approval.
struct Step {
    QByteArray frame;
    bool approve = false;
};

// The scripted initiator's frames that take side 1 to a depth. Keys, nonces and identities are
// fixed, so side 1 answers every replay with the same bytes, and the peer's ciphers, made once
// when the prefix was recorded, keep matching side 1's: only the send counter is rewound.
struct Prefix {
    std::unique_ptr<ScriptedPeer> peer;
    std::vector<Step> steps;
    std::uint64_t sealedByPeer = 0; // the peer's send counter at the end of the prefix
    bool reached = false;
};

void configureResponder(SecureSessionSetup &setup, int flags)
{
    inject(setup, 1);
    setup.requireCodeApproval = flags & 1;
    setup.supportsSociable = flags & 2;
}

Prefix record(Depth depth, int flags)
{
    Prefix prefix;
    prefix.peer = std::make_unique<ScriptedPeer>(scriptedInitiator());
    ScriptedPeer &peer = *prefix.peer;
    if (flags & 4) {
        peer.body.erase("supportsSessionPolicy");
    }
    if (flags & 8) {
        peer.body["supportsSociable"] = true;
    }
    SessionPairHarness pair(fixtures().ada, fixtures().bo);
    pair.make(1, [flags](SecureSessionSetup &setup) { configureResponder(setup, flags); });
    launch(pair.sb->start());
    const auto open = [&] { return pair.sb->state() != SessionState::closed; };
    const auto push = [&](QByteArray frame) {
        prefix.steps.push_back(Step{frame, false});
        launch(pair.link.write(0, std::move(frame)));
        return open();
    };
    const auto written = [&](std::size_t index) {
        return pair.link.written(1).size() > index ? pair.link.written(1).at(index) : QByteArray();
    };
    if (!push(peer.commitFrame()) || depth == Depth::committed) {
        prefix.reached = open();
        return prefix;
    }
    if (!push(peer.revealFrame()) || written(1).isEmpty()) {
        return prefix;
    }
    peer.takeReveal(written(1));
    if (!push(peer.noiseFrame()) || written(2).isEmpty()) {
        return prefix;
    }
    peer.readNoise(written(2));
    if (!push(peer.noiseFrame()) || depth == Depth::throughNoise) {
        prefix.reached = open();
        return prefix;
    }
    push(peer.sealed(PolicyContent{false}.toJson()));
    prefix.steps.push_back(Step{QByteArray(), true});
    launch(pair.sb->approve());
    push(peer.sealed(ApprovedContent{false, true}.toJson()));
    push(peer.sealed(peer.identity(3)));
    prefix.sealedByPeer = peer.noise->sendCipher()->nonce();
    prefix.reached = pair.sb->state() == SessionState::connected;
    if (!prefix.reached) {
        std::abort(); // an honest prefix always connects
    }
    return prefix;
}

// Recorded once per depth and flag set, on first use.
Prefix &prefixFor(Depth depth, int flags)
{
    static std::map<std::pair<int, int>, Prefix> prefixes;
    const std::pair<int, int> key(int(depth), flags & 0x0f);
    auto it = prefixes.find(key);
    if (it == prefixes.end()) {
        it = prefixes.emplace(key, record(depth, flags)).first;
    }
    return it->second;
}

// Replays a prefix into a fresh side 1; false if it did not get there.
bool replay(SessionPairHarness &pair, Prefix &prefix, int flags)
{
    pair.make(1, [flags](SecureSessionSetup &setup) { configureResponder(setup, flags); });
    launch(pair.sb->start());
    for (const Step &step : prefix.steps) {
        if (step.approve) {
            launch(pair.sb->approve());
        } else {
            launch(pair.link.write(0, step.frame));
        }
    }
    if (prefix.peer->noise && prefix.peer->noise->sendCipher()) {
        prefix.peer->noise->sendCipher()->setNonce(prefix.sealedByPeer);
    }
    return prefix.reached && pair.sb->state() != SessionState::closed;
}

QByteArray sequenceBytes(std::uint64_t sequence)
{
    QByteArray bytes(8, '\0');
    for (int i = 0; i < 8; ++i) {
        bytes[i] = char((sequence >> (8 * i)) & 0xff);
    }
    return bytes;
}

void feedRaw(SessionPairHarness &pair, const std::vector<QByteArray> &input)
{
    for (const QByteArray &frame : input) {
        launch(pair.link.write(0, frame));
    }
}

void run(int mode, int flags, const std::vector<QByteArray> &input)
{
    SessionPairHarness pair(fixtures().ada, fixtures().bo);
    switch (mode) {
    case 0:
        pair.make(1, [flags](SecureSessionSetup &setup) { configureResponder(setup, flags); });
        launch(pair.sb->start());
        feedRaw(pair, input);
        break;
    case 1:
        if (replay(pair, prefixFor(Depth::committed, flags), flags)) {
            feedRaw(pair, input);
        }
        break;
    case 2: {
        Prefix &prefix = prefixFor(Depth::throughNoise, flags);
        if (!replay(pair, prefix, flags)) {
            break;
        }
        NoiseCipher *cipher = prefix.peer->noise->sendCipher();
        for (const QByteArray &plaintext : input) {
            if (plaintext.size() > NoiseCipher::maxPlaintext) {
                break;
            }
            const QByteArray sealed =
                BinaryCodec::frame(BinaryFrameType::noiseTransport, cipher->encryptNow(plaintext));
            launch(pair.link.write(0, sealed));
        }
        if (pair.sb->verificationCode()) {
            launch(pair.sb->approve());
        }
        break;
    }
    case 3:
    case 4: {
        Prefix &prefix = prefixFor(Depth::connected, 0);
        if (!replay(pair, prefix, 0)) {
            std::abort(); // an honest prefix always connects
        }
        if (mode == 3) {
            feedRaw(pair, input);
            break;
        }
        pair.sb->useDatagrams();
        const QString id = QStringLiteral("fuzz");
        NoiseCipher *cipher = prefix.peer->noise->sendCipher();
        for (const QByteArray &frame : input) {
            const QByteArray sequence = sequenceBytes(cipher->nonce());
            const QByteArray data = cipher->encryptNow(
                frame.left(64), SessionDatagram::associatedData(id, sequence));
            const QByteArray genuine = SessionDatagram::frame(id, sequence, data);
            for (const QByteArray &candidate : {frame, genuine}) {
                if (pair.sb->state() != SessionState::connected) {
                    break;
                }
                launch(pair.sb->receiveDatagram(candidate, id,
                                                [](QByteArray) -> QCoro::Task<> { co_return; }));
            }
        }
        break;
    }
    default: {
        pair.a.band = WaveAgeBand::adults;
        pair.b.band = WaveAgeBand::adults;
        auto ingress = std::make_shared<FuzzIngress>();
        for (int side = 0; side < 2; ++side) {
            pair.make(side, [side, ingress](SecureSessionSetup &setup) {
                inject(setup, side);
                setup.supportsSociable = true;
                if (side == 0) {
                    setup.requestedByUser = true;
                    setup.localWaveBand = WaveAgeBand::adults;
                }
                setup.wavePhotoIngressCurrent =
                    [ingress](const std::shared_ptr<const MeshDirectIngress> &from) {
                        return from == ingress;
                    };
            });
        }
        launch(pair.sa->start());
        launch(pair.sb->start());
        for (const QByteArray &frame : input) {
            launch(pair.link.write(0, frame));
            try {
                pair.link.incoming(1).push(SecureSessionFrame(frame, ingress));
                settle();
            } catch (const WendlError &) {
                // Not a frame: a link never hands such bytes over as one.
            }
        }
        break;
    }
    }
    pair.time.advance(200s);
    settle();
    if (pair.sa) {
        pair.sa->close();
    }
    if (pair.sb) {
        pair.sb->close();
    }
    settle();
    pair.sa.reset();
    pair.sb.reset();
    settle();
}

} // namespace

// A whole session allocates a few hundred kilobytes per input. The default 256 MB quarantine keeps
// every input on fresh pages, and the page faults cost more than the session itself; 32 MB still
// holds the memory of many inputs, far longer than one input's objects live. The fill of new
// blocks only makes reads of uninitialised memory look odd, which AddressSanitizer does not
// check. ASAN_OPTIONS set at run time still override both.
extern "C" const char *__asan_default_options()
{
    return "quarantine_size_mb=32:max_malloc_fill_size=0";
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    // Closing after a malformed frame is the expected outcome here; its debug line is noise.
    QLoggingCategory::setFilterRules(QStringLiteral("wendl.*.debug=false"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2) {
        return 0;
    }
    run(data[0] % 6, data[1], frames(data + 2, size - 2));
    return 0;
}
