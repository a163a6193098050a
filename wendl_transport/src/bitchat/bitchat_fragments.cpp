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

// A fragment payload, header included: a view into the frame's bytes, or the inflated payload.
struct DecodedPart {
    int index = 0;
    int total = 0;
    int innerType = 0;
    QByteArrayView payload;
    QByteArray inflated;
    bool compressed = false;
};

// Received fragments are bounded by the link's received length and the codec's type-32 cap, not by
// the write length this device sends with: other clients fill larger fragments.
std::optional<DecodedPart> decodePart(const BitchatFrame &frame)
{
    if (frame.type() != BitchatFragments::fragmentType || frame.hasSignature()) {
        return std::nullopt;
    }
    DecodedPart part;
    if (frame.isCompressed()) {
        std::optional<QByteArray> inflated = BitchatPayload::tryDecode(frame);
        if (!inflated) {
            return std::nullopt;
        }
        part.inflated = std::move(*inflated);
        part.payload = part.inflated;
        part.compressed = true;
    } else {
        part.payload = frame.payloadSection();
        if (part.payload.size() > BitchatLimits::payloadCap(BitchatFragments::fragmentType)) {
            return std::nullopt;
        }
    }
    if (part.payload.size() < BitchatFragments::headerBytes) {
        return std::nullopt;
    }
    const char *p = part.payload.data();
    part.index = readU16(p + 8);
    part.total = readU16(p + 10);
    part.innerType = std::uint8_t(p[12]);
    const qsizetype data = part.payload.size() - BitchatFragments::headerBytes;
    if (part.total < 1 || part.total > BitchatFragment::maxTotal || part.index >= part.total ||
        (part.index != part.total - 1 && data < BitchatFragments::minDataBytes)) {
        return std::nullopt;
    }
    return part;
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

// Appends to a buffer that grows at least twice as large whenever it must grow.
void appendGrowing(QByteArray &buffer, QByteArrayView bytes)
{
    const qsizetype at = buffer.size();
    if (buffer.capacity() < at + bytes.size()) {
        buffer.reserve(std::max(2 * buffer.capacity(), at + bytes.size()));
    }
    buffer.resize(at + bytes.size());
    std::memcpy(buffer.data() + at, bytes.data(), std::size_t(bytes.size()));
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
    // All fragments are written into one buffer, and each one's bytes are a view of its own part of
    // it: one allocation instead of one per fragment. A fragment's array is shared with the others,
    // so writing to it copies it first, and a fragment left alone may write over the dead rest.
    const qsizetype fragmentBytes = payloadStart + headerBytes + data;
    const qsizetype lastBytes = payloadStart + headerBytes + (bytes.size() - (count - 1) * data);
    QByteArray whole((count - 1) * fragmentBytes + lastBytes, Qt::Uninitialized);
    char *out = whole.data();
    // The layout is fixed, so each fragment's offsets are known without parsing it again. Each one
    // starts as a copy of this shape in its place in the list and only takes its bytes there.
    BitchatFrame shape;
    shape.routeStart_ = payloadStart;
    shape.payloadStart_ = payloadStart;
    shape.local_ = true;
    QList<BitchatFrame> fragments;
    fragments.reserve(count);
    for (qsizetype i = 0; i < count; ++i) {
        const QByteArrayView slice = bytes.sliced(i * data, std::min(data, bytes.size() - i * data));
        const qsizetype payloadBytes = headerBytes + slice.size();
        prefix[12] = char(payloadBytes >> 8);
        prefix[13] = char(payloadBytes);
        prefix[payloadStart + 8] = char(i >> 8);
        prefix[payloadStart + 9] = char(i);
        std::memcpy(out, prefix.data(), std::size_t(payloadStart + headerBytes));
        std::memcpy(out + payloadStart + headerBytes, slice.data(), std::size_t(slice.size()));
        QByteArray::DataPointer view = whole.data_ptr();
        view.ptr = out;
        view.size = payloadStart + payloadBytes;
        out += view.size;
        BitchatFrame &fragment = fragments.emplaceBack(shape);
        fragment.bytes_ = QByteArray(std::move(view));
        fragment.payloadEnd_ = payloadStart + payloadBytes;
    }
    return fragments;
}

std::optional<BitchatFragment> BitchatFragment::tryDecode(const BitchatFrame &frame)
{
    std::optional<DecodedPart> part = decodePart(frame);
    if (!part) {
        return std::nullopt;
    }
    if (part->compressed) {
        const qsizetype size = part->payload.size();
        return BitchatFragment(part->index, part->total, part->innerType, std::move(part->inflated), 0, size);
    }
    return BitchatFragment(part->index, part->total, part->innerType, frame.byteArray(), frame.payloadStart(),
                           part->payload.size());
}

BitchatFragmentAssembler::BitchatFragmentAssembler(std::function<bool()> isCurrent, std::function<Micros()> now,
                                                   MalformedCallback onMalformed, BitchatRejectionCallback onRejected)
    : isCurrent_(std::move(isCurrent)),
      now_(std::move(now)),
      onMalformed_(std::move(onMalformed)),
      onRejected_(std::move(onRejected))
{
}

BitchatFragmentAssembler::Recipient BitchatFragmentAssembler::recipientOf(const BitchatFrame &frame)
{
    if (frame.isBroadcast()) {
        return {};
    }
    return {false, readU64(frame.recipient()->data())};
}

BitchatFragmentAssembler::Assembly *BitchatFragmentAssembler::findAssembly(const Key &key)
{
    // The parts of one frame mostly arrive together: the last assembly is looked at first.
    if (last_ && lastKey_ == key) {
        return last_;
    }
    auto it = assemblies_.find(key);
    if (it == assemblies_.end()) {
        return nullptr;
    }
    lastKey_ = key;
    last_ = &it.value();
    return last_;
}

void BitchatFragmentAssembler::forget(const Key &key)
{
    assemblies_.erase(key);
    last_ = nullptr;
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
            reservedBytes_ -= it->second.joined.size();
            it = assemblies_.erase(it);
            last_ = nullptr;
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

    std::optional<DecodedPart> fragment = decodePart(frame);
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
    const int index = fragment->index;
    const qsizetype limit = BitchatFragmentLimits::assemblyBytes(fragment->innerType);
    if (limit == 0 || qsizetype(fragment->total - 1) * BitchatFragments::minDataBytes > limit) {
        reject(BitchatIngressRejection::fragmentBounds);
        return std::nullopt;
    }
    const Key key{readU64(frame.sender().data()), readU64(fragment->payload.data())};
    const Recipient recipient = recipientOf(frame);
    const QByteArrayView data = fragment->payload.sliced(BitchatFragments::headerBytes);

    Assembly *assembly = findAssembly(key);
    if (assembly) {
        if (assembly->total != fragment->total || assembly->innerType != fragment->innerType ||
            assembly->recipient != recipient) {
            reject(BitchatIngressRejection::fragmentConflict);
            return std::nullopt;
        }
        std::optional<QByteArrayView> held;
        const qsizetype joinedParts = qsizetype(assembly->joinedEnds.size());
        if (index < joinedParts) {
            const qsizetype from = index == 0 ? 0 : assembly->joinedEnds[std::size_t(index - 1)];
            held = QByteArrayView(assembly->joined).sliced(from, assembly->joinedEnds[std::size_t(index)] - from);
        } else if (const auto later = findPart(assembly->later, index);
                   later != assembly->later.end() && later->index == index) {
            held = later->data();
        }
        if (held) {
            if (*held != data) {
                reject(BitchatIngressRejection::fragmentConflict);
            }
            return std::nullopt;
        }
    }
    if ((assembly ? assembly->heldBytes : 0) + data.size() > limit) {
        reject(BitchatIngressRejection::fragmentBounds);
        return std::nullopt;
    }

    if ((assembly ? assembly->storedParts() : 0) + 1 == fragment->total) {
        // The held parts are exactly the other indexes: the joined ones first, then the later
        // ones in order, with the new data in its gap.
        QByteArray joined;
        if (assembly) {
            joined = std::move(assembly->joined);
            reservedBytes_ -= joined.size();
            joined.resize(assembly->joinedEnds.empty() ? 0 : assembly->joinedEnds.back());
            joined.reserve(assembly->heldBytes + data.size());
            bool placed = false;
            for (const Part &later : assembly->later) {
                if (!placed && later.index > index) {
                    appendGrowing(joined, data);
                    placed = true;
                }
                appendGrowing(joined, later.data());
            }
            if (!placed) {
                appendGrowing(joined, data);
            }
            bufferedBytes_ -= assembly->heldBytes;
            forget(key);
        } else {
            joined = data.toByteArray();
        }
        // The joined buffer is this assembler's own: the frame takes it over without a copy, and
        // without the room it grew with.
        joined.squeeze();
        std::optional<BitchatFrame> rebuilt;
        if (joined.size() >= BitchatFrame::minimumBytes) {
            try {
                rebuilt = BitchatFrame::parse(std::move(joined), false);
            } catch (const FormatError &) {
            }
        }
        if (!rebuilt || rebuilt->type() != fragment->innerType || rebuilt->sender() != frame.sender() ||
            recipientOf(*rebuilt) != recipient) {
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
        fresh.total = fragment->total;
        fresh.innerType = fragment->innerType;
        fresh.recipient = recipient;
        fresh.startedAt = *time;
        assembly = &assemblies_.emplace(key, std::move(fresh)).first.value();
        lastKey_ = key;
        last_ = assembly;
    }
    assembly->heldBytes += data.size();
    bufferedBytes_ += data.size();
    if (index == qsizetype(assembly->joinedEnds.size())) {
        // The next part in order, and those after it that came early, join the others.
        // `joined` holds room past its last end: at first the size of the whole frame when its
        // parts are this one's size, while the room reserved so across all assemblies stays within
        // the buffered bytes' bound; after that, or past that, it grows at least twice as large
        // whenever it must grow.
        const auto join = [this, assembly, limit](QByteArrayView bytes) {
            std::vector<qsizetype> &ends = assembly->joinedEnds;
            QByteArray &joined = assembly->joined;
            qsizetype want = 0;
            if (ends.empty()) {
                // Bounded by what this device sends, not by the declared total a peer may inflate.
                ends.reserve(std::size_t(std::min(assembly->total - 1, BitchatFragments::maxFragments)));
                const qsizetype whole = std::min(qsizetype(assembly->total) * bytes.size(), limit);
                if (reservedBytes_ + whole <= maxBufferedBytes) {
                    want = whole;
                }
            }
            const qsizetype at = ends.empty() ? 0 : ends.back();
            if (joined.size() < at + bytes.size()) {
                want = std::max({want, 2 * joined.size(), at + bytes.size()});
            }
            if (want > joined.size()) {
                reservedBytes_ += want - joined.size();
                joined.resize(want);
            }
            std::memcpy(joined.data() + at, bytes.data(), std::size_t(bytes.size()));
            ends.push_back(at + bytes.size());
        };
        join(data);
        std::vector<Part> &later = assembly->later;
        auto next = later.begin();
        while (next != later.end() && next->index == qsizetype(assembly->joinedEnds.size())) {
            join(next->data());
            ++next;
        }
        if (next != later.begin()) {
            later.erase(later.begin(), next);
        }
        return std::nullopt;
    }
    // A compact received frame is held as it is (it is immutable and this fragment's alone to
    // share); anything padded beyond its data is copied, so held memory follows the counted bytes.
    Part part;
    if (fragment->compressed) {
        const qsizetype start = data.data() - fragment->inflated.constData();
        if (fragment->inflated.size() <= data.size() + kSharedPartSlack) {
            part = Part{index, std::move(fragment->inflated), start, data.size()};
        } else {
            part = Part{index, data.toByteArray(), 0, data.size()};
        }
    } else if (frame.byteArray().capacity() <= data.size() + kSharedPartSlack) {
        part = Part{index, frame.byteArray(), data.data() - frame.bytes().data(), data.size()};
    } else {
        part = Part{index, data.toByteArray(), 0, data.size()};
    }
    assembly->later.insert(findPart(assembly->later, index), std::move(part));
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
    last_ = nullptr;
    bufferedBytes_ = 0;
    reservedBytes_ = 0;
}

} // namespace wendl
