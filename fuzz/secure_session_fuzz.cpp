// Arbitrary frames handed to a secure session in each of its states. Nothing may crash, hang or
// leak; a session either handles a frame or closes. The first byte picks the state, the second
// byte flags, and the rest is a list of frames, each prefixed by its 2-byte big-endian length:
//   0: started, nothing received yet (raw frames);
//   1: the scripted peer's commitment received, its reveal not yet (raw frames);
//   2: Noise complete with the scripted peer (frames are plaintexts it seals for the session);
//   3: two sessions connected (raw frames);
//   4: two sessions in datagram mode (frames go to receiveDatagram, every other one genuine);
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

// The scripted initiator's way to a completed handshake with side 1; false if the session closed.
bool scriptedHandshake(SessionPairHarness &pair, ScriptedPeer &peer, bool throughNoise)
{
    launch(pair.sb->start());
    launch(pair.link.write(0, peer.commitFrame()));
    if (!throughNoise) {
        return pair.sb->state() != SessionState::closed;
    }
    launch(pair.link.write(0, peer.revealFrame()));
    if (pair.link.written(1).size() < 2 || pair.sb->state() == SessionState::closed) {
        return false;
    }
    peer.takeReveal(pair.link.written(1).at(1));
    launch(pair.link.write(0, peer.noiseFrame()));
    if (pair.link.written(1).size() < 3 || pair.sb->state() == SessionState::closed) {
        return false;
    }
    peer.readNoise(pair.link.written(1).at(2));
    launch(pair.link.write(0, peer.noiseFrame()));
    return pair.sb->state() != SessionState::closed;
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
    const auto configure = [flags](SecureSessionSetup &setup) {
        inject(setup, 1);
        setup.requireCodeApproval = flags & 1;
        setup.supportsSociable = flags & 2;
    };
    const auto honest = [](int side) {
        return [side](SecureSessionSetup &setup) { inject(setup, side); };
    };
    switch (mode) {
    case 0:
        pair.make(1, configure);
        launch(pair.sb->start());
        feedRaw(pair, input);
        break;
    case 1:
    case 2: {
        ScriptedPeer peer = scriptedInitiator();
        if (flags & 4) {
            peer.body.erase("supportsSessionPolicy");
        }
        if (flags & 8) {
            peer.body["supportsSociable"] = true;
        }
        pair.make(1, configure);
        if (!scriptedHandshake(pair, peer, mode == 2)) {
            break;
        }
        if (mode == 1) {
            feedRaw(pair, input);
            break;
        }
        for (const QByteArray &plaintext : input) {
            if (!peer.noise->sendCipher() || plaintext.size() > NoiseCipher::maxPlaintext) {
                break;
            }
            const QByteArray sealed = BinaryCodec::frame(
                BinaryFrameType::noiseTransport, peer.noise->sendCipher()->encryptNow(plaintext));
            launch(pair.link.write(0, sealed));
        }
        if (pair.sb->verificationCode()) {
            launch(pair.sb->approve());
        }
        break;
    }
    case 3:
    case 4: {
        pair.make(0, honest(0));
        pair.make(1, honest(1));
        launch(pair.sa->start());
        launch(pair.sb->start());
        launch(pair.sa->approve());
        launch(pair.sb->approve());
        if (pair.sb->state() != SessionState::connected) {
            std::abort(); // two honest sessions always connect
        }
        if (mode == 3) {
            feedRaw(pair, input);
            break;
        }
        pair.sa->useDatagrams();
        pair.sb->useDatagrams();
        const QString id = QStringLiteral("fuzz");
        for (const QByteArray &frame : input) {
            Future<QByteArray> genuine = launch(pair.sa->sealDatagram(frame.left(64), id));
            for (const QByteArray &candidate : {frame, genuine.isReady() && !genuine.hasError()
                                                           ? genuine.result()
                                                           : QByteArray()}) {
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
