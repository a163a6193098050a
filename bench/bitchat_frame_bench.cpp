// Bitchat frames against their floors, in one run: decoding and verifying signed 99-byte messages
// against Ed25519 verification of their preimages alone; splitting a 120000-byte frame at a
// write length of 512 and reassembling it against copying its 256 slices into fresh buffers and
// joining them into one buffer again, the two copies of the bytes that a split and a reassembly
// both make; and inflating a 1 MiB payload against zlib alone. Each ratio is the floor's time over
// ours; the fragments' pair is timed in turn.

#include "bench_app.h"

#include "bitchat/bitchat_file_packet.h"
#include "bitchat/bitchat_fragments.h"
#include "bitchat/bitchat_frame.h"
#include "crypto/crypto.h"

#include <zlib.h>

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using namespace wendl;

const QByteArray kSender = QByteArray::fromHex("0102030405060708");

struct SignedMessage {
    QByteArray bytes;
    QByteArray preimage;
    QByteArray signature;
};

const crypto::Ed25519KeyPair &keyPair()
{
    static const crypto::Ed25519KeyPair pair = crypto::Ed25519KeyPair::fromSeed(QByteArray(32, '\x07'));
    return pair;
}

const std::vector<SignedMessage> &messages()
{
    static const std::vector<SignedMessage> all = [] {
        std::vector<SignedMessage> out;
        for (int i = 0; i < 64; ++i) {
            const BitchatFrame frame = BitchatFrame::v1(QByteArray(99, char('a' + i % 26)), kSender, 1000 + i, 7, 2);
            const QByteArray signature = keyPair().sign(frame.signaturePreimage());
            const BitchatFrame signedFrame = frame.withSignature(signature);
            out.push_back({signedFrame.byteArray(), frame.signaturePreimage(), signature});
        }
        return out;
    }();
    return all;
}

void verifyFrames(benchmark::State &state)
{
    const QByteArray key = keyPair().publicKey();
    std::size_t i = 0;
    for (auto _ : state) {
        const auto frame = BitchatFrame::tryDecode(messages()[i++ % messages().size()].bytes);
        if (!frame || !BitchatSigning::verifyNow(*frame, key)) {
            state.SkipWithError("a signed message did not verify");
            return;
        }
    }
}

void verifyPreimages(benchmark::State &state)
{
    const QByteArray key = keyPair().publicKey();
    std::size_t i = 0;
    for (auto _ : state) {
        const SignedMessage &message = messages()[i++ % messages().size()];
        if (!crypto::ed25519Verify(key, message.preimage, message.signature)) {
            state.SkipWithError("a preimage did not verify");
            return;
        }
    }
}

// 120000 bytes in all: a version-2 file frame of 40 bytes of framing and 119960 content bytes.
const BitchatFrame &largeFrame()
{
    static const BitchatFrame frame = [] {
        QByteArray content(119'960, Qt::Uninitialized);
        for (qsizetype i = 0; i < content.size(); ++i) {
            content[i] = char(i * 131 + (i >> 8));
        }
        return BitchatFrame::fileTransfer(BitchatFilePacket::local(content, std::nullopt, QStringLiteral("x")),
                                          kSender, 1);
    }();
    return frame;
}

// Splits the large frame and reassembles it; false when it did not come back whole.
bool roundTrip()
{
    static const QByteArray id(8, '\x01');
    const auto fragments = BitchatFragments::split(largeFrame(), 512, id);
    BitchatFragmentAssembler assembler([] { return true; }, [] { return Micros(0); }, {}, {});
    std::optional<BitchatReassembledFrame> rebuilt;
    for (const BitchatFrame &fragment : *fragments) {
        rebuilt = assembler.append(fragment);
    }
    benchmark::DoNotOptimize(rebuilt);
    return rebuilt && rebuilt->frame.bytes().size() == largeFrame().bytes().size();
}

void copySlicesOnce()
{
    const QByteArrayView bytes = largeFrame().bytes();
    const qsizetype slice = BitchatFragments::dataBytes(false, 512);
    std::vector<QByteArray> copies;
    copies.reserve(256);
    for (qsizetype at = 0; at < bytes.size(); at += slice) {
        copies.push_back(bytes.sliced(at, std::min(slice, bytes.size() - at)).toByteArray());
    }
    QByteArray joined;
    joined.reserve(bytes.size());
    for (const QByteArray &copy : copies) {
        joined.append(copy);
    }
    benchmark::DoNotOptimize(joined.data());
}

void splitAndReassemble(benchmark::State &state)
{
    for (auto _ : state) {
        if (!roundTrip()) {
            state.SkipWithError("the frame did not reassemble");
            return;
        }
    }
}

void copySlices(benchmark::State &state)
{
    for (auto _ : state) {
        copySlicesOnce();
    }
}

// Both in turn within each iteration, so that load on the machine hits them alike.
void fragmentsInTurn(benchmark::State &state)
{
    bool whole = true;
    wendl::bench::inTurn(
        state, [&] { whole = roundTrip() && whole; }, [] { copySlicesOnce(); }, 20);
    if (!whole) {
        state.SkipWithError("the frame did not reassemble");
    }
}

constexpr qsizetype kInflated = 1'048'576;

const QByteArray &plainMebibyte()
{
    static const QByteArray plain = [] {
        QByteArray out;
        out.reserve(kInflated);
        for (int i = 0; out.size() < kInflated; ++i) {
            out.append(QByteArray::number(i * 7919 % 100'003)).append(i % 5 ? " near " : " beside ");
        }
        out.truncate(kInflated);
        return out;
    }();
    return plain;
}

QByteArray rawDeflate(const QByteArray &plain)
{
    z_stream stream{};
    deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    QByteArray out(qsizetype(deflateBound(&stream, uLong(plain.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(plain.constData()));
    stream.avail_in = uInt(plain.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    deflate(&stream, Z_FINISH);
    out.truncate(qsizetype(stream.total_out));
    deflateEnd(&stream);
    return out;
}

const QByteArray &deflated()
{
    static const QByteArray data = rawDeflate(plainMebibyte());
    return data;
}

// A version-2 type-34 frame whose payload is the declared size and the DEFLATE data.
const BitchatFrame &compressedFrame()
{
    static const BitchatFrame frame = [] {
        const QByteArray &data = deflated();
        QByteArray bytes = QByteArray::fromHex("02220700000000000000010400000000") + kSender;
        const quint32 length = quint32(data.size() + 4);
        for (int i = 0; i < 4; ++i) {
            bytes[12 + i] = char(length >> (24 - 8 * i));
        }
        for (int i = 0; i < 4; ++i) {
            bytes.append(char(quint32(kInflated) >> (24 - 8 * i)));
        }
        return *BitchatFrame::tryDecode(bytes + data);
    }();
    return frame;
}

void inflateFrame(benchmark::State &state)
{
    for (auto _ : state) {
        const auto payload = BitchatPayload::tryDecode(compressedFrame());
        if (!payload || payload->size() != kInflated) {
            state.SkipWithError("the payload did not inflate");
            return;
        }
        benchmark::DoNotOptimize(payload);
    }
}

void inflateZlib(benchmark::State &state)
{
    const QByteArray &data = deflated();
    for (auto _ : state) {
        QByteArray out(kInflated, Qt::Uninitialized);
        z_stream stream{};
        inflateInit2(&stream, -MAX_WBITS);
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
        stream.avail_in = uInt(data.size());
        stream.next_out = reinterpret_cast<Bytef *>(out.data());
        stream.avail_out = uInt(out.size());
        inflate(&stream, Z_FINISH);
        inflateEnd(&stream);
        benchmark::DoNotOptimize(out);
    }
}

} // namespace

int main(int argc, char **argv)
{
    wendl::bench::BenchApp app(argc, argv);
    benchmark::RegisterBenchmark("verify/frames", verifyFrames);
    benchmark::RegisterBenchmark("verify/preimages", verifyPreimages);
    benchmark::RegisterBenchmark("fragments/split_reassemble", splitAndReassemble);
    benchmark::RegisterBenchmark("fragments/copy_slices", copySlices);
    benchmark::RegisterBenchmark("fragments/in_turn", fragmentsInTurn)->Iterations(51)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("inflate/frame", inflateFrame);
    benchmark::RegisterBenchmark("inflate/zlib", inflateZlib);
    wendl::bench::TimeReporter reporter;
    if (app.run(&reporter) != 0) {
        return 1;
    }
    wendl::bench::Figures figures;
    figures.atLeast("decode and verify signed messages vs Ed25519 alone", reporter.ratio("verify/preimages", "verify/frames"), 0.9);
    // The in-turn counter is our time over the floor's; the figure is the floor's over ours.
    const std::string inTurn = "fragments/in_turn/iterations:51";
    const double oursOverFloor = reporter.ran(inTurn) ? reporter.counter(inTurn, "ratio") : 0.0;
    figures.atLeast("split and reassemble 120000 bytes vs copying slices out and joining them",
                    oursOverFloor > 0 ? 1.0 / oursOverFloor : 0.0, 0.5);
    figures.atLeast("inflate 1 MiB vs zlib alone", reporter.ratio("inflate/zlib", "inflate/frame"), 0.9);
    return figures.exitCode();
}
