/*
 * Turns BLE fragments back into whole frames, with receive() driving everything. It first expires
 * old state, then checks the header, finds or opens the assembly for the fragment's link and frame
 * id, appends the payload and returns the frame once all its parts are there. Finished ids move to
 * a queue in expiry order and a set for lookup; the two hold the same ids and must change
 * together. Nothing here locks, so overlapping calls need synchronisation by the owner.
 */
#include "transport/ble/ble_reassembler.h"

#include "core/errors.h"

#include <QtEndian>

#include <algorithm>

namespace wendloper {

using wendl::FormatError;
using wendl::raise;

BleReassembler::BleReassembler(wendl::ProtocolNow now) : now_(std::move(now)) {}

// Counts the bytes received, not the larger room that assemblyFor() reserves.
qsizetype BleReassembler::heldBytes() const
{
    qsizetype total = 0;
    for (const auto &[key, assembly] : assemblies_) {
        total += assembly.size();
    }
    return total;
}

void BleReassembler::expire()
{
    const wendl::Timestamp now = now_();
    for (auto it = assemblies_.begin(); it != assemblies_.end();) {
        // The limit is inclusive: an assembly begun at 100 s is gone at 130 s exactly.
        it = it->second.expiresAt <= now ? assemblies_.erase(it) : std::next(it);
    }
    // Entries are added with the monotonic protocol time plus a fixed lifetime, so the oldest
    // always expires first.
    while (!completed_.empty() && completed_.front().second <= now) {
        completedIds_.remove(completed_.front().first);
        completed_.pop_front();
    }
}

// Erasing ends the life of any reference to this assembly, and the call does not return, so
// callers may go on using theirs after a passed check. The id is not marked completed, so a later
// fragment with it opens a new assembly.
void BleReassembler::dropAndRaise(Key key, const char *message)
{
    assemblies_.erase(key);
    raise<FormatError>(message);
}

BleReassembler::Assembly &BleReassembler::assemblyFor(Key key, BleFrameKind kind, std::uint32_t linkId,
                                                      std::optional<int> count, qsizetype payloadLength)
{
    if (assemblies_.size() >= maxAssemblies) {
        raise<wendl::StateError>("BLE reassembly limit");
    }
    Assembly assembly;
    assembly.kind = kind;
    assembly.linkId = linkId;
    assembly.count = count;
    // Set once, from the first fragment; later fragments do not extend it.
    assembly.expiresAt = now_().plusMicros(lifetime.count());
    // Room for the whole frame at once, so that appending never moves what arrived: the largest
    // frame unless this fragment is its only one (the rest is given back on completion), and a
    // place for each fragment of that size.
    if (count != 1) {
        assembly.buffer.reserve(BleFraming::maxFrameLength);
        // Payloads of 180 bytes get 23552 / 180 + 1 = 131 places, and 7-byte ones 3365. The
        // division relies on receive() having refused empty payloads.
        assembly.parts.reserve(
            count ? std::size_t(*count)
                  : std::size_t(std::min<qsizetype>(maxFragments, BleFraming::maxFrameLength / payloadLength + 1)));
    }
    return assemblies_.emplace(key, std::move(assembly)).first.value();
}

std::optional<BleFrame> BleReassembler::receive(QByteArrayView fragment,
                                                std::optional<std::uint32_t> expectedLinkId)
{
    // Runs before the lookup, so a stale assembly neither takes new fragments nor fills one of the
    // 8 places.
    expire();
    if (fragment.isEmpty()) {
        raise<FormatError>("Empty BLE fragment");
    }
    const auto *in = reinterpret_cast<const uchar *>(fragment.data());
    // Tested before the length, so that a peer with other framing gets the update error even for a
    // short fragment.
    if ((in[0] & BleFraming::markerBit) == 0) {
        raise<wendl::UpdateRequiredError>("Update required: incompatible BLE framing");
    }
    if (fragment.size() < BleFraming::headerLength + 1 || fragment.size() > BleFraming::maxPacketLength) {
        raise<FormatError>("Invalid BLE fragment length");
    }
    const std::uint32_t linkId = qFromBigEndian<quint32>(in + 1);
    if (expectedLinkId && *expectedLinkId != linkId) {
        return std::nullopt;
    }
    const std::uint32_t frameId = qFromBigEndian<quint32>(in + 5);
    const std::uint16_t word = qFromBigEndian<quint16>(in + 9);
    const int kindValue = in[0] & 0x7F;
    const int index = word & 0x7FFF;
    // Only the last fragment tells the total: index 4 with the last-fragment bit gives a count of
    // 5, while without the bit the count stays unknown.
    const std::optional<int> count =
        (word & BleFraming::lastFragmentBit) ? std::optional<int>(index + 1) : std::nullopt;
    if (kindValue < 1 || kindValue > 3 || linkId == 0 || index >= maxFragments) {
        raise<FormatError>("Invalid BLE fragment header");
    }
    const auto kind = BleFrameKind(kindValue);
    const QByteArrayView payload = fragment.sliced(BleFraming::headerLength);

    // Link 1 and frame 2 give 0x0000000100000002, so equal frame ids on different links stay
    // apart.
    const Key key = (Key(linkId) << 32) | frameId;
    // A frame in assembly was never completed since it began, so only a new one is looked up
    // among the completed.
    auto found = assemblies_.find(key);
    if (found == assemblies_.end() && completedIds_.contains(key)) {
        return std::nullopt;
    }
    Assembly &assembly =
        found != assemblies_.end() ? found.value() : assemblyFor(key, kind, linkId, count, payload.size());
    if (assembly.kind != kind || assembly.linkId != linkId) {
        dropAndRaise(key, "Conflicting BLE fragment");
    }
    if (count) {
        if (assembly.count && *assembly.count != *count) {
            dropAndRaise(key, "Conflicting BLE fragment");
        }
        assembly.count = count;
    }
    // Catches both orders of arrival: an index past a known end, and a final fragment that comes
    // after a higher index. With parts 0 and 5 held, a final index 3 sets the count to 4 and fails
    // because 5 is beyond it.
    if (assembly.count &&
        (index >= *assembly.count || (!assembly.parts.empty() && assembly.parts.back().index >= *assembly.count))) {
        dropAndRaise(key, "Conflicting compact final fragment");
    }

    // In order, each fragment goes after the last one; only others are searched for.
    const auto at = assembly.parts.empty() || assembly.parts.back().index < index
                        ? assembly.parts.end()
                        : std::lower_bound(assembly.parts.begin(), assembly.parts.end(), index,
                                           [](const Part &part, int wanted) { return part.index < wanted; });
    // A repeated index is harmless when its bytes match and changes nothing; different bytes drop
    // the whole frame.
    if (at != assembly.parts.end() && at->index == index) {
        if (QByteArrayView(assembly.buffer).sliced(at->offset, at->length) != payload) {
            dropAndRaise(key, "Conflicting BLE fragment bytes");
        }
        return std::nullopt;
    }
    if (assembly.size() + payload.size() > BleFraming::maxFrameLength) {
        dropAndRaise(key, "BLE frame too large");
    }
    // Must come before the insert, which invalidates the iterator. For arrivals 0, 2, 1 the flag
    // stays true through the gap and turns false when 1 goes in before 2.
    assembly.inOrder = assembly.inOrder && at == assembly.parts.end();
    assembly.parts.insert(at, Part{index, assembly.buffer.size(), payload.size()});
    assembly.buffer.append(payload);
    // Indexes are unique and below the count, so equal numbers mean that no part is missing.
    if (!assembly.count || int(assembly.parts.size()) != *assembly.count) {
        return std::nullopt;
    }

    BleFrame frame;
    frame.kind = assembly.kind;
    frame.linkId = assembly.linkId;
    if (assembly.inOrder) {
        frame.bytes = std::move(assembly.buffer);
        // With a capacity of 23552, a 10000-byte frame is shrunk and a 12000-byte one keeps its
        // room, which avoids a copy where less than half is wasted.
        if (frame.bytes.capacity() > 2 * frame.bytes.size()) {
            frame.bytes.squeeze();
        }
    } else {
        frame.bytes.reserve(assembly.size());
        // The parts are in index order while their offsets follow arrival, so this walk restores
        // the frame.
        for (const Part &part : assembly.parts) {
            frame.bytes.append(QByteArrayView(assembly.buffer).sliced(part.offset, part.length));
        }
    }
    const wendl::Timestamp now = now_();
    // Expiry minus lifetime is when the first fragment came: one at 100 s expires at 130 s, so a
    // frame finished at 104 s has an age of 4 s.
    frame.age = wendl::Micros(now.micros() - (assembly.expiresAt.micros() - lifetime.count()));
    assemblies_.erase(key);
    // At the limit the oldest id is forgotten early, and a late copy of that frame would then open
    // a new assembly.
    if (completed_.size() >= std::size_t(maxCompleted)) {
        completedIds_.remove(completed_.front().first);
        completed_.pop_front();
    }
    completed_.emplace_back(key, now.plusMicros(lifetime.count()));
    completedIds_.insert(key);
    return frame;
}

} // namespace wendloper
