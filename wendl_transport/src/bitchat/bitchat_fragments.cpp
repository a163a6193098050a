#include "bitchat/bitchat_fragments.h"
#include "bitchat/bitchat_wire_integers_p.h"

#include "core/errors.h"

#include <QtEndian>

#include <algorithm>
#include <array>
#include <cstring>

namespace wendl {

namespace {

using bitchat_wire::writeBig;

// Reassembled frames of the small types stay within this many bytes.
constexpr qsizetype kSmallAssemblyBytes = 65'884;
constexpr qsizetype kHeaderAndSender = 22;
constexpr qsizetype kRecipientBytes = 8;

int readU16(const char *p)
{
    return (std::uint8_t(p[0]) << 8) | std::uint8_t(p[1]);
}

std::uint64_t readU64(const char *p)
{
    return qFromBigEndian<quint64>(p);
}

// A held part may share its received frame's buffer when the frame carries at most this many
// bytes beyond the part's data (the version-2 header, two ids and the fragment header).
constexpr qsizetype kSharedPartSlack = 64;

QByteArray recipientKeyOf(const BitchatFrame &frame)
{
    return frame.isBroadcast() ? QByteArray() : frame.recipient()->toByteArray().toHex();
}

// The first held part whose index is not below `index`.
template<typename Parts>
auto findPart(Parts &parts, int index)
{
    if (parts.empty() || parts.back().index < index) {
        return parts.end();
    }
    return std::lower_bound(parts.begin(), parts.end(), index,
                            [](const auto &part, int wanted) { return part.index < wanted; });
}

struct BusyGuard {
    bool &busy;
    explicit BusyGuard(bool &flag) : busy(flag) { busy = true; }
    ~BusyGuard() { busy = false; }
};

} // namespace

qsizetype BitchatFragmentLimits::assemblyBytes(int type)
{
    switch (type) {
    case 17:
    case 34:
        return BitchatLimits::maxFrameBytes;
    case 1:
    case 2:
    case 3:
    case 16:
    case 33:
        return std::min(BitchatLimits::frameCeiling(type), kSmallAssemblyBytes);
    default:
        return 0;
    }
}

qsizetype BitchatFragments::dataBytes(bool hasRecipient, qsizetype writeLength)
{
    const qsizetype overhead = kHeaderAndSender + headerBytes + (hasRecipient ? kRecipientBytes : 0);
    return std::clamp(std::min(writeLength, maxWriteBytes) - overhead, qsizetype(0), maxDataBytes);
}

qsizetype BitchatFragments::maximumOriginalBytes(bool hasRecipient, qsizetype writeLength)
{
    const qsizetype data = dataBytes(hasRecipient, writeLength);
    return data >= minDataBytes ? maxFragments * data : data;
}

std::optional<QList<BitchatFrame>> BitchatFragments::split(const BitchatFrame &frame, qsizetype writeLength,
                                                           QByteArrayView fragmentId)
{
    return splitWithin(frame, BitchatFragmentLimits::assemblyBytes(frame.type()), writeLength, fragmentId);
}

std::optional<QList<BitchatFrame>> BitchatFragments::splitRelay(const BitchatFrame &frame, qsizetype writeLength,
                                                                QByteArrayView fragmentId)
{
    if (frame.type() == 32 || frame.type() == 33 || frame.type() == 160) {
        return std::nullopt;
    }
    return splitWithin(frame, maxWriteBytes, writeLength, fragmentId);
}

std::optional<QList<BitchatFrame>> BitchatFragments::splitWithin(const BitchatFrame &frame, qsizetype sizeLimit,
                                                                 qsizetype writeLength, QByteArrayView fragmentId)
{
    if (fragmentId.size() != 8) {
        raise<FormatError>("Invalid Bitchat fragment ID");
    }
    const QByteArrayView bytes = frame.bytes();
    if (sizeLimit == 0 || bytes.size() > sizeLimit) {
        return std::nullopt;
    }
    const qsizetype data = dataBytes(frame.hasRecipient(), writeLength);
    if (data == 0 || (data < minDataBytes && bytes.size() > data)) {
        return std::nullopt;
    }
    const qsizetype count = (bytes.size() + data - 1) / data;
    if (count > maxFragments) {
        return std::nullopt;
    }
    // Each fragment is a version-1 type-32 frame: the split frame's TTL, time, sender, recipient and
    // RSR flag, no signature, no compression.
    const QByteArrayView head = bytes.first(12);
    const std::uint8_t flags =
        (frame.hasRecipient() ? BitchatFrame::hasRecipientFlag : 0) | (frame.isRsr() ? BitchatFrame::isRsrFlag : 0);
    const qsizetype payloadStart = kHeaderAndSender + (frame.hasRecipient() ? kRecipientBytes : 0);
    // Everything before the slice: the fragment frame's header and ids, then the fragment header.
    std::array<char, kHeaderAndSender + kRecipientBytes + headerBytes> prefix{};
    prefix[0] = 1;
    prefix[1] = char(fragmentType);
    std::copy(head.begin() + 2, head.begin() + 11, prefix.begin() + 2); // TTL and time
    prefix[11] = char(flags);
    std::copy(frame.sender().begin(), frame.sender().end(), prefix.begin() + 14);
    if (frame.hasRecipient()) {
        std::copy(frame.recipient()->begin(), frame.recipient()->end(), prefix.begin() + 22);
    }
    std::copy(fragmentId.begin(), fragmentId.end(), prefix.begin() + payloadStart);
    prefix[payloadStart + 10] = char(count >> 8);
    prefix[payloadStart + 11] = char(count);
    prefix[payloadStart + 12] = char(frame.type());
    QList<BitchatFrame> fragments;
    fragments.reserve(count);
    for (qsizetype i = 0; i < count; ++i) {
        const QByteArrayView slice = bytes.sliced(i * data, std::min(data, bytes.size() - i * data));
        const qsizetype payloadBytes = headerBytes + slice.size();
        prefix[12] = char(payloadBytes >> 8);
        prefix[13] = char(payloadBytes);
        prefix[payloadStart + 8] = char(i >> 8);
        prefix[payloadStart + 9] = char(i);
        QByteArray out(payloadStart + payloadBytes, Qt::Uninitialized);
        std::memcpy(out.data(), prefix.data(), std::size_t(payloadStart + headerBytes));
        std::memcpy(out.data() + payloadStart + headerBytes, slice.data(), std::size_t(slice.size()));
        // The layout is fixed, so the frame's offsets are known without parsing it again.
        BitchatFrame fragment;
        fragment.bytes_ = std::move(out);
        fragment.routeStart_ = payloadStart;
        fragment.payloadStart_ = payloadStart;
        fragment.payloadEnd_ = payloadStart + payloadBytes;
        fragment.local_ = true;
        fragments.append(std::move(fragment));
    }
    return fragments;
}

std::optional<BitchatFragment> BitchatFragment::tryDecode(const BitchatFrame &frame)
{
    // Received fragments are bounded by the link's received length and the codec's type-32 cap,
    // not by the write length this device sends with: other clients fill larger fragments.
    if (frame.type() != BitchatFragments::fragmentType || frame.hasSignature()) {
        return std::nullopt;
    }
    QByteArray buffer;
    qsizetype offset = 0;
    qsizetype size = 0;
    if (frame.isCompressed()) {
        std::optional<QByteArray> inflated = BitchatPayload::tryDecode(frame);
        if (!inflated) {
            return std::nullopt;
        }
        buffer = std::move(*inflated);
        size = buffer.size();
    } else {
        if (frame.payloadSection().size() > BitchatLimits::payloadCap(frame.type())) {
            return std::nullopt;
        }
        buffer = frame.byteArray();
        offset = frame.payloadStart();
        size = frame.payloadSection().size();
    }
    if (size < BitchatFragments::headerBytes) {
        return std::nullopt;
    }
    const char *p = buffer.constData() + offset;
    const int index = readU16(p + 8);
    const int total = readU16(p + 10);
    const int innerType = std::uint8_t(p[12]);
    const qsizetype data = size - BitchatFragments::headerBytes;
    if (total < 1 || total > maxTotal || index >= total ||
        (index != total - 1 && data < BitchatFragments::minDataBytes)) {
        return std::nullopt;
    }
    return BitchatFragment(index, total, innerType, std::move(buffer), offset, size);
}

BitchatFragmentAssembler::BitchatFragmentAssembler(std::function<bool()> isCurrent, std::function<Micros()> now,
                                                   MalformedCallback onMalformed, BitchatRejectionCallback onRejected)
    : isCurrent_(std::move(isCurrent)),
      now_(std::move(now)),
      onMalformed_(std::move(onMalformed)),
      onRejected_(std::move(onRejected))
{
}

void BitchatFragmentAssembler::reject(BitchatIngressRejection reason) const
{
    reportBitchatIngressRejection(onRejected_, reason);
}

bool BitchatFragmentAssembler::live()
{
    bool current = false;
    try {
        current = isCurrent_();
    } catch (...) {
        close();
        throw;
    }
    if (!current || closed_) {
        close();
        return false;
    }
    return true;
}

std::optional<Micros> BitchatFragmentAssembler::readTime()
{
    if (!live()) {
        return std::nullopt;
    }
    Micros time{0};
    try {
        time = now_();
    } catch (...) {
        close();
        throw;
    }
    if (!live()) {
        return std::nullopt;
    }
    if (lastTime_ && time < *lastTime_) {
        close();
        return std::nullopt;
    }
    lastTime_ = time;
    return time;
}

int BitchatFragmentAssembler::expire(Micros time)
{
    int removed = 0;
    for (auto it = assemblies_.begin(); it != assemblies_.end();) {
        if (time - it->second.startedAt >= assemblyLifetime) {
            bufferedBytes_ -= it->second.heldBytes;
            it = assemblies_.erase(it);
            ++removed;
            reject(BitchatIngressRejection::fragmentExpired);
        } else {
            ++it;
        }
    }
    return removed;
}

std::optional<BitchatReassembledFrame> BitchatFragmentAssembler::append(const BitchatFrame &frame)
{
    if (closed_ || busy_) {
        return std::nullopt;
    }
    BusyGuard guard(busy_);
    const std::optional<Micros> time = readTime();
    if (!time) {
        return std::nullopt;
    }
    // Only an expiry reports anything, and so only then can the owner have let go meanwhile.
    if (expire(*time) > 0 && !live()) {
        return std::nullopt;
    }

    std::optional<BitchatFragment> fragment = BitchatFragment::tryDecode(frame);
    if (!fragment) {
        if (onMalformed_) {
            try {
                onMalformed_(frame.flags(), frame.bytes().size(), frame.declaredSize());
            } catch (...) {
                // The details only accompany the refusal reported next.
            }
        }
        reject(BitchatIngressRejection::fragmentSyntax);
        return std::nullopt;
    }
    const qsizetype limit = BitchatFragmentLimits::assemblyBytes(fragment->innerType());
    if (limit == 0 || qsizetype(fragment->total() - 1) * BitchatFragments::minDataBytes > limit) {
        reject(BitchatIngressRejection::fragmentBounds);
        return std::nullopt;
    }
    const Key key{readU64(frame.sender().data()), readU64(fragment->streamId().data())};
    const QByteArray recipientKey = recipientKeyOf(frame);
    const QByteArrayView data = fragment->data();

    auto it = assemblies_.find(key);
    Assembly *assembly = it == assemblies_.end() ? nullptr : &it.value();
    if (assembly) {
        if (assembly->total != fragment->total() || assembly->innerType != fragment->innerType() ||
            assembly->recipientKey != recipientKey) {
            reject(BitchatIngressRejection::fragmentConflict);
            return std::nullopt;
        }
        const auto held = findPart(assembly->received, fragment->index());
        if (held != assembly->received.end() && held->index == fragment->index()) {
            if (held->data() != data) {
                reject(BitchatIngressRejection::fragmentConflict);
            }
            return std::nullopt;
        }
    }
    if ((assembly ? assembly->heldBytes : 0) + data.size() > limit) {
        reject(BitchatIngressRejection::fragmentBounds);
        return std::nullopt;
    }

    const qsizetype stored = assembly ? qsizetype(assembly->received.size()) : 0;
    if (stored + 1 == fragment->total()) {
        // The held parts are exactly the other indexes, in order: the new data goes in its gap.
        QByteArray joined((assembly ? assembly->heldBytes : 0) + data.size(), Qt::Uninitialized);
        char *out = joined.data();
        const auto put = [&out](QByteArrayView bytes) {
            std::memcpy(out, bytes.data(), std::size_t(bytes.size()));
            out += bytes.size();
        };
        bool placed = false;
        if (assembly) {
            for (const Part &held : assembly->received) {
                if (!placed && held.index > fragment->index()) {
                    put(data);
                    placed = true;
                }
                put(held.data());
            }
        }
        if (!placed) {
            put(data);
        }
        if (assembly) {
            bufferedBytes_ -= assembly->heldBytes;
            assemblies_.erase(it);
        }
        // The joined buffer is this assembler's own: the frame takes it over without a copy.
        std::optional<BitchatFrame> rebuilt;
        if (joined.size() >= BitchatFrame::minimumBytes) {
            try {
                rebuilt = BitchatFrame::parse(std::move(joined), false);
            } catch (const FormatError &) {
            }
        }
        if (!rebuilt || rebuilt->type() != fragment->innerType() || rebuilt->sender() != frame.sender() ||
            recipientKeyOf(*rebuilt) != recipientKey) {
            reject(BitchatIngressRejection::fragmentReassembly);
            return std::nullopt;
        }
        return BitchatReassembledFrame{std::move(*rebuilt)};
    }

    if (bufferedBytes_ + data.size() > maxBufferedBytes) {
        reject(BitchatIngressRejection::fragmentCapacity);
        return std::nullopt;
    }
    if (!assembly) {
        if (assemblies_.size() >= maxAssemblies) {
            reject(BitchatIngressRejection::fragmentCapacity);
            return std::nullopt;
        }
        Assembly fresh;
        fresh.total = fragment->total();
        fresh.innerType = fragment->innerType();
        fresh.recipientKey = recipientKey;
        fresh.startedAt = *time;
        assembly = &assemblies_.emplace(key, std::move(fresh)).first.value();
    }
    // A compact received frame is held as it is (it is immutable and this fragment's alone to
    // share); anything padded beyond its data is copied, so held memory follows the counted bytes.
    Part part;
    const qsizetype start = data.data() - fragment->buffer().constData();
    if (fragment->buffer().size() <= data.size() + kSharedPartSlack) {
        part = Part{fragment->index(), fragment->takeBuffer(), start, data.size()};
    } else {
        part = Part{fragment->index(), data.toByteArray(), 0, data.size()};
    }
    std::vector<Part> &received = assembly->received;
    if (received.empty()) {
        // Bounded by what this device sends, not by the declared total a peer may inflate.
        received.reserve(std::size_t(std::min(fragment->total() - 1, BitchatFragments::maxFragments)));
    }
    received.insert(findPart(received, fragment->index()), std::move(part));
    assembly->heldBytes += data.size();
    bufferedBytes_ += data.size();
    return std::nullopt;
}

int BitchatFragmentAssembler::prune()
{
    if (closed_ || busy_) {
        return 0;
    }
    BusyGuard guard(busy_);
    const std::optional<Micros> time = readTime();
    if (!time) {
        return 0;
    }
    return expire(*time);
}

void BitchatFragmentAssembler::close()
{
    closed_ = true;
    assemblies_.clear();
    bufferedBytes_ = 0;
}

} // namespace wendl
