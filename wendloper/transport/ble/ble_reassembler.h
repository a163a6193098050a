#pragma once

#include "core/ordered_map.h"
#include "core/protocol_clock.h"
#include "transport/ble/ble_framing.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QSet>

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace wendloper {

// Puts one link's fragments together again. What a neighbour can make it hold is bounded: 8
// frames in assembly (each at most 23552 payload bytes, 30 s from its first fragment) and 256
// completed frame ids, each ignored for 30 s. Holds no timer: it expires on every receive and
// when the owner calls expire().
class BleReassembler {
public:
    static constexpr int maxAssemblies = 8;
    static constexpr int maxCompleted = 256;
    // A peer may cut a 23552-byte frame into 7-byte payloads: 3365 fragments.
    static constexpr int maxFragments = 3365;
    static constexpr wendl::Micros lifetime = std::chrono::seconds(30);

    explicit BleReassembler(wendl::ProtocolNow now);

    // The frame this fragment completes, else nothing; a fragment of another link than
    // `expectedLinkId` and a late copy of a completed frame give nothing too. Throws FormatError
    // ("Empty BLE fragment", "Invalid BLE fragment length", "Invalid BLE fragment header",
    // "Conflicting BLE fragment", "Conflicting compact final fragment", "Conflicting BLE fragment
    // bytes", "BLE frame too large"), UpdateRequiredError ("Update required: incompatible BLE
    // framing") and StateError ("BLE reassembly limit"). A conflict drops that frame's assembly.
    std::optional<BleFrame> receive(QByteArrayView fragment,
                                    std::optional<std::uint32_t> expectedLinkId = std::nullopt);

    // Drops the assemblies and the completed ids whose time has come.
    void expire();

    int assemblyCount() const { return int(assemblies_.size()); }
    int completedCount() const { return int(completedIds_.size()); }
    // Payload bytes held by every assembly together.
    qsizetype heldBytes() const;

private:
    // (link id, frame id) as one number.
    using Key = std::uint64_t;

    // Where one fragment's payload sits in its assembly's buffer.
    struct Part {
        int index = 0;
        qsizetype offset = 0;
        qsizetype length = 0;
    };

    // Payloads are appended to one buffer in arrival order; when they arrived in index order,
    // the buffer is the frame.
    struct Assembly {
        BleFrameKind kind = BleFrameKind::mesh;
        std::uint32_t linkId = 0;
        std::optional<int> count;
        wendl::Timestamp expiresAt;
        QByteArray buffer;
        std::vector<Part> parts; // sorted by index
        bool inOrder = true;
        qsizetype size() const { return buffer.size(); }
    };

    // A new assembly; StateError "BLE reassembly limit" when 8 are open.
    Assembly &assemblyFor(Key key, BleFrameKind kind, std::uint32_t linkId, std::optional<int> count,
                          qsizetype payloadLength);
    [[noreturn]] void dropAndRaise(Key key, const char *message);

    wendl::ProtocolNow now_;
    wendl::OrderedMap<Key, Assembly> assemblies_;
    // Until when each completed frame counts as delivered, oldest first, and the same ids for lookup.
    std::deque<std::pair<Key, wendl::Timestamp>> completed_;
    QSet<Key> completedIds_;
};

} // namespace wendloper
