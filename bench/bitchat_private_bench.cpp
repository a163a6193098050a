// Cost of receiving a 1 MiB private file through a peer channel (decryption, the ingress and
// file checks, the packet decode and the file's local id) beside what it must do: one
// ChaCha20-Poly1305 open of the ciphertext and one SHA-256 of it. The closing line prints the ratio.

#include "bench_app.h"

#include "bitchat/bitchat_peer_channel.h"
#include "core/async.h"
#include "core/microtask_queue.h"
#include "crypto/crypto.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <cstdlib>
#include <memory>

using namespace wendl;

namespace {

constexpr qsizetype fileSize = 1'048'576;

std::shared_ptr<const crypto::X25519KeyPair> keyPair()
{
    return std::make_shared<const crypto::X25519KeyPair>(crypto::X25519KeyPair::generate());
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

// The value of an operation run to its end; a failure ends the program (a broken bench).
template<typename T>
T finish(QCoro::Task<T> task)
{
    Future<T> result = share(std::move(task));
    settle();
    if (!result.isReady() || result.hasError()) {
        std::abort();
    }
    return result.result();
}

void BM_ReceiveFile(benchmark::State &state)
{
    const auto always = [] { return true; };
    const auto farStatic = keyPair();
    auto far = std::make_shared<BitchatNoiseSession>(true, farStatic, keyPair(), always);
    auto near = std::make_shared<BitchatNoiseSession>(false, keyPair(), keyPair(), always);
    finish(near->readMessage(finish(far->writeMessage())));
    finish(far->readMessage(finish(near->writeMessage())));
    finish(near->readMessage(finish(far->writeMessage())));
    auto channel = BitchatPeerChannel::bind(always, crypto::sha256(farStatic->publicKey()).left(8), near);
    const QByteArray announced = bitchat_private::peerStateType
        + BitchatPeerState::local(BitchatPeerState::announced, QByteArray(32, 'k')).encode();
    finish(channel->receive(finish(far->sendCipher()->encrypt(announced)), always, always));
    const BitchatFilePacket packet = BitchatFilePacket::local(QByteArray(fileSize, 'f'), QStringLiteral("a.bin"),
                                                              QStringLiteral("application/octet-stream"));
    for (auto _ : state) {
        state.PauseTiming();
        const QByteArray ciphertext = finish(far->sendCipher()->encryptPrivateFile(packet));
        state.ResumeTiming();
        const BitchatChannelEventPtr event = finish(channel->receive(ciphertext, always, always));
        if (!event) {
            std::abort();
        }
        benchmark::DoNotOptimize(event.get());
    }
    state.SetBytesProcessed(state.iterations() * fileSize);
}
BENCHMARK(BM_ReceiveFile)->Unit(benchmark::kMillisecond);

void BM_OpenAndHash(benchmark::State &state)
{
    const QByteArray key(32, '\x07');
    const QByteArray nonce(12, '\0');
    const QByteArray sealed = crypto::chachaPolySeal(key, nonce, QByteArray(fileSize + 64, 'f'));
    for (auto _ : state) {
        benchmark::DoNotOptimize(crypto::chachaPolyOpen(key, nonce, sealed));
        benchmark::DoNotOptimize(crypto::sha256(sealed));
    }
    state.SetBytesProcessed(state.iterations() * fileSize);
}
BENCHMARK(BM_OpenAndHash)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    wendl::bench::BenchApp app(argc, argv);
    wendl::bench::TimeReporter reporter;
    if (app.run(&reporter) != 0) {
        return 1;
    }
    if (!reporter.ran("BM_ReceiveFile") || !reporter.ran("BM_OpenAndHash")) {
        return 0; // a filter left one of them out
    }
    // Throughput ratio: the floor's time over ours.
    const double speed = reporter.ratio("BM_OpenAndHash", "BM_ReceiveFile");
    wendl::bench::Figures figures;
    figures.atLeast("receive of a 1 MiB private file vs ChaCha20-Poly1305 open and SHA-256", speed, 0.7);
    return figures.exitCode();
}
