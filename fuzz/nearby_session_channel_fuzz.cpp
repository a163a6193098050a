// NearbySessionChannel.receive on fragments cut from arbitrary bytes. A fragment is either taken or
// refused with a format error; every delivered frame holds 1 to 65536 bytes; a closed channel takes
// nothing. In the round-trip mode the frames one channel writes, fed to another with whole groups
// of up to eight frames reversed, come out whole and in order.

#include "fuzz_application.h"

#include "core/errors.h"
#include "core/microtask_queue.h"
#include "session/nearby_session_channel.h"

#include <QCoreApplication>
#include <QObject>
#include <QtEndian>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

using wendl::NearbySessionChannel;

void require(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

struct Site {};

QCoro::Task<> done()
{
    co_return;
}

// Runs the deferred steps and the posted events that wake them, so that no event piles up
// between inputs.
void settle()
{
    for (int round = 0; round < 10000; ++round) {
        QCoreApplication::sendPostedEvents();
        if (wendl::MicrotaskQueue::drain() == 0) {
            return;
        }
    }
}

// Reads the input front to back; past its end every read gives zeros.
class Reader {
public:
    Reader(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
    bool atEnd() const { return offset_ >= size_; }
    std::uint8_t byte() { return offset_ < size_ ? data_[offset_++] : 0; }
    std::size_t length() { return std::size_t(byte()) << 8 | byte(); }
    QByteArray bytes(std::size_t count)
    {
        count = std::min(count, size_ - std::min(offset_, size_));
        const QByteArray out(reinterpret_cast<const char *>(data_ + offset_), qsizetype(count));
        offset_ += count;
        return out;
    }

private:
    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t offset_ = 0;
};

// A fragment whose header fields come from the input: sequence, index and count of one byte each.
QByteArray structuredFragment(Reader &in)
{
    QByteArray fragment("NSC1");
    char fields[8];
    qToBigEndian<quint32>(in.byte(), fields);
    qToBigEndian<quint16>(in.byte(), fields + 4);
    qToBigEndian<quint16>(in.byte(), fields + 6);
    fragment.append(fields, 8);
    fragment.append(in.bytes(in.length()));
    return fragment;
}

} // namespace

// Byte 0: the mode in its low two bits (0 raw fragments, 1 fragments with a built header, 2 round
// trip; 3 counts as 0) and, in bit 2, whether the reader listens only after the last fragment.
// Then records: a 16-bit length and the bytes (after three header bytes in mode 1); mode 2 reads
// the group size first.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    wendl::fuzz::processSite<Site>("nearby_session_channel_fuzz");
    Reader in(data, size);
    const std::uint8_t flags = in.byte();
    const int mode = (flags & 0x03) % 3;
    const bool listenLate = (flags & 0x04) != 0;

    NearbySessionChannel channel([] { return done(); }, [](QByteArray) { return done(); });
    std::vector<QByteArray> frames;
    QObject context;
    const auto listen = [&] {
        QObject::connect(&channel.stream(), &wendl::SessionIncoming::received, &context,
                         [&frames](const wendl::SessionLinkMessage &message) {
                             frames.push_back(std::get<QByteArray>(message));
                         });
    };
    if (!listenLate) {
        listen();
    }
    const auto feed = [&channel](const QByteArray &fragment) {
        try {
            channel.receive(fragment);
        } catch (const wendl::FormatError &) {
            // refused; the channel stays as it was
        }
    };

    std::vector<QByteArray> written;
    if (mode == 2) {
        const std::size_t group = 1 + in.byte() % NearbySessionChannel::sequenceWindow;
        std::vector<std::vector<QByteArray>> fragments;
        // Without a listener nothing is delivered, so the window bounds the frames in flight.
        const std::uint32_t frameLimit = listenLate ? NearbySessionChannel::sequenceWindow : 64;
        for (std::uint32_t sequence = 0; !in.atEnd() && sequence < frameLimit; ++sequence) {
            QByteArray frame = in.bytes(in.length() + 1);
            if (frame.isEmpty()) {
                break;
            }
            const QList<QByteArray> pieces = NearbySessionChannel::fragmentsOf(sequence, frame);
            fragments.emplace_back(pieces.begin(), pieces.end());
            written.push_back(std::move(frame));
        }
        for (std::size_t start = 0; start < fragments.size(); start += group) {
            const std::size_t end = std::min(fragments.size(), start + group);
            for (std::size_t frame = end; frame-- > start;) {
                for (auto piece = fragments[frame].rbegin(); piece != fragments[frame].rend(); ++piece) {
                    channel.receive(*piece); // well-formed fragments are never refused
                }
            }
        }
    } else {
        for (int count = 0; !in.atEnd() && count < 64; ++count) {
            feed(mode == 1 ? structuredFragment(in) : in.bytes(in.length()));
        }
    }
    if (listenLate) {
        listen();
    }
    settle();

    for (const QByteArray &frame : frames) {
        require(!frame.isEmpty() && frame.size() <= NearbySessionChannel::maxFrame);
    }
    if (mode == 2) {
        require(frames == written);
    }

    const std::size_t delivered = frames.size();
    QCoro::Task<> closing = channel.close();
    settle();
    require(channel.isClosed());
    channel.receive(QByteArray(3, 'x')); // ignored once closed, malformed or not
    settle();
    require(frames.size() == delivered);
    return 0;
}
