#pragma once

// Fragments of Bitchat frames: type-32 frames whose payload is a 13-byte header and a slice of the
// split frame's bytes (header, padding and signature included).
//
//   0 fragment id (8) | 8 index (2) | 10 total (2) | 12 inner type | 13 data

#include "bitchat/bitchat_frame.h"
#include "bitchat/bitchat_ingress.h"
#include "core/ordered_map.h"
#include "core/time_source.h"

#include <QByteArray>
#include <QList>

#include <functional>
#include <vector>
#include <optional>

namespace wendl {

struct BitchatFragmentLimits {
    // The largest frame of a type that is reassembled; 0 for types that are never split.
    static qsizetype assemblyBytes(int type);
};

struct BitchatFragments {
    static constexpr int fragmentType = 32;
    static constexpr qsizetype headerBytes = 13;
    static constexpr qsizetype maxWriteBytes = 512;
    static constexpr qsizetype maxDataBytes = 469;
    static constexpr qsizetype minDataBytes = 64;
    static constexpr int maxFragments = 256;

    // The fragment frames of `frame` for a link write length, or none when it cannot be split
    // (a type that is never reassembled, too long, too short a write). FormatError "Invalid
    // Bitchat fragment ID" unless the id is 8 bytes.
    static std::optional<QList<BitchatFrame>> split(const BitchatFrame &frame, qsizetype writeLength,
                                                    QByteArrayView fragmentId);
    // Re-splits a relayed frame of at most 512 bytes; none for types 32, 33 and 160.
    static std::optional<QList<BitchatFrame>> splitRelay(const BitchatFrame &frame, qsizetype writeLength,
                                                         QByteArrayView fragmentId);
    static qsizetype maximumOriginalBytes(bool hasRecipient, qsizetype writeLength);
    // Data bytes in each fragment for a link write length.
    static qsizetype dataBytes(bool hasRecipient, qsizetype writeLength);

private:
    static std::optional<QList<BitchatFrame>> splitWithin(const BitchatFrame &frame, qsizetype sizeLimit,
                                                          qsizetype writeLength, QByteArrayView fragmentId);
};

class BitchatFragment {
public:
    static constexpr int maxTotal = 10'000;

    // The fragment a type-32 frame carries, or none.
    static std::optional<BitchatFragment> tryDecode(const BitchatFrame &frame);

    int index() const { return index_; }
    int total() const { return total_; }
    int innerType() const { return innerType_; }
    // The fragment payload, header included.
    QByteArrayView payload() const { return QByteArrayView(buffer_).sliced(offset_, size_); }
    QByteArrayView data() const { return payload().sliced(BitchatFragments::headerBytes); }
    QByteArrayView streamId() const { return payload().first(8); }
    // The buffer behind the payload: the frame's own, or the inflated payload.
    const QByteArray &buffer() const { return buffer_; }
    // Hands the buffer over; payload() and data() stay valid while the taken buffer lives.
    QByteArray takeBuffer() { return std::move(buffer_); }

private:
    BitchatFragment(int index, int total, int innerType, QByteArray buffer, qsizetype offset, qsizetype size)
        : index_(index), total_(total), innerType_(innerType), buffer_(std::move(buffer)), offset_(offset), size_(size)
    {
    }

    int index_;
    int total_;
    int innerType_;
    QByteArray buffer_;
    qsizetype offset_;
    qsizetype size_;
};

struct BitchatReassembledFrame {
    BitchatFrame frame;
};

// Collects received fragments per sender and fragment id. At most 128 assemblies and 4 MiB of
// data are held, and an assembly lives less than 30 s of the injected clock.
class BitchatFragmentAssembler {
public:
    static constexpr std::size_t maxAssemblies = 128;
    static constexpr qsizetype maxBufferedBytes = 4'194'304;
    static constexpr Micros assemblyLifetime = std::chrono::seconds(30);

    using MalformedCallback = std::function<void(int flags, qsizetype wireBytes, std::optional<qsizetype> declared)>;

    BitchatFragmentAssembler(std::function<bool()> isCurrent, std::function<Micros()> now, MalformedCallback onMalformed,
                             BitchatRejectionCallback onRejected);

    // The rebuilt frame when `frame` completes one; none otherwise. Only failures of `isCurrent`
    // and `now` pass through, after closing the assembler.
    std::optional<BitchatReassembledFrame> append(const BitchatFrame &frame);
    // Drops expired assemblies and answers how many.
    int prune();
    void close();

    bool closed() const { return closed_; }
    std::size_t assemblyCount() const { return assemblies_.size(); }
    qsizetype bufferedBytes() const { return bufferedBytes_; }

private:
    // A held part past a gap: a view into a buffer the assembly shares (a compact received frame)
    // or owns.
    struct Part {
        int index = 0;
        QByteArray buffer;
        qsizetype offset = 0;
        qsizetype size = 0;
        QByteArrayView data() const { return QByteArrayView(buffer).sliced(offset, size); }
    };
    // Broadcast, or the recipient id.
    struct Recipient {
        bool broadcast = true;
        std::uint64_t id = 0;
        friend bool operator==(const Recipient &, const Recipient &) = default;
    };
    struct Assembly {
        int total = 0;
        int innerType = 0;
        Recipient recipient;
        Micros startedAt{0};
        // The data of parts 0 to n - 1, joined in order, and where each of them ends in it:
        // fragments mostly arrive in order, so the rebuilt frame is mostly joined as they come.
        QByteArray joined;
        std::vector<qsizetype> joinedEnds;
        // The parts after the first missing one, sorted by index.
        std::vector<Part> later;
        qsizetype heldBytes = 0;
        qsizetype storedParts() const { return qsizetype(joinedEnds.size() + later.size()); }
    };
    // The sender id and the fragment id.
    struct Key {
        std::uint64_t sender = 0;
        std::uint64_t stream = 0;
        friend bool operator==(const Key &, const Key &) = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key &key) const { return std::hash<std::uint64_t>()(key.sender * 31 + key.stream); }
    };

    static Recipient recipientOf(const BitchatFrame &frame);
    Assembly *findAssembly(const Key &key);
    void forget(const Key &key);
    std::optional<Micros> readTime();
    bool live();
    int expire(Micros time);
    void reject(BitchatIngressRejection reason) const;

    std::function<bool()> isCurrent_;
    std::function<Micros()> now_;
    MalformedCallback onMalformed_;
    BitchatRejectionCallback onRejected_;
    // Values stay in place until one is erased.
    tsl::ordered_map<Key, Assembly, KeyHash> assemblies_;
    Key lastKey_;
    Assembly *last_ = nullptr;
    std::optional<Micros> lastTime_;
    qsizetype bufferedBytes_ = 0;
    // The sizes of the assemblies' joined buffers, room included.
    qsizetype reservedBytes_ = 0;
    bool closed_ = false;
    bool busy_ = false;
};

} // namespace wendl
