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
#include <map>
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
    const QByteArray &payload() const { return payload_; }
    QByteArrayView data() const { return QByteArrayView(payload_).sliced(BitchatFragments::headerBytes); }
    QByteArrayView streamId() const { return QByteArrayView(payload_).first(8); }

private:
    BitchatFragment(int index, int total, int innerType, QByteArray payload)
        : index_(index), total_(total), innerType_(innerType), payload_(std::move(payload))
    {
    }

    int index_;
    int total_;
    int innerType_;
    QByteArray payload_;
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
    struct Assembly {
        int total = 0;
        int innerType = 0;
        QByteArray recipientKey;
        Micros startedAt{0};
        std::map<int, QByteArray> received;
        qsizetype heldBytes = 0;
    };

    std::optional<Micros> readTime();
    bool live();
    int expire(Micros time);
    void reject(BitchatIngressRejection reason) const;

    std::function<bool()> isCurrent_;
    std::function<Micros()> now_;
    MalformedCallback onMalformed_;
    BitchatRejectionCallback onRejected_;
    OrderedMap<QByteArray, Assembly> assemblies_;
    std::optional<Micros> lastTime_;
    qsizetype bufferedBytes_ = 0;
    bool closed_ = false;
    bool busy_ = false;
};

} // namespace wendl
