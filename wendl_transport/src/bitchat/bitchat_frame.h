#pragma once

// Frames of the Bitchat mesh protocol, versions 1 and 2, big-endian.
//
//   v1:  0 ver | 1 type | 2 TTL | 3..10 time (ms) | 11 flags | 12..13 length | 14 sender (8)
//        [recipient (8), flag 0x01] | payload | [signature (64), flag 0x02] | padding
//   v2:  as v1 with a 4-byte length at 12..15, the sender at 16 and, with flag 0x08 after the
//        recipient, a route: one count byte N and N hop ids of 8 bytes.
//
// A compressed payload (flag 0x04) is a declared size (2 bytes in v1, 4 in v2) and raw DEFLATE
// data (RFC 1951). Only frames built here (local) are signed; received ones come from tryDecode.

#include <QByteArray>
#include <QByteArrayView>
#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace wendl {

struct BitchatLimits {
    // Header and payload of any frame together.
    static constexpr qsizetype maxFrameBytes = 1'179'760;
    static constexpr qsizetype ceilingAllowance = 2396;

    // The largest plain payload of a type, or the largest declared size of a compressed one.
    static qsizetype payloadCap(int type);
    // The largest whole frame of a type: its payload cap plus 2396.
    static qsizetype frameCeiling(int type) { return payloadCap(type) + ceilingAllowance; }
};

struct BitchatPadding {
    // The first of 256, 512, 1024 and 2048 that holds length + 16, else the length itself.
    // ArgumentError "length" for a negative length.
    static qsizetype targetSize(qsizetype length);
    // n = targetSize - length bytes of value n appended when n is 1 to 255; else unchanged.
    static QByteArray pad(QByteArray bytes);
};

struct BitchatCompressionPolicy {
    // Whether a payload is repetitive enough to compress (the signing rule of type-34 files).
    static bool shouldCompress(QByteArrayView payload);
};

// The named arguments of BitchatFrame::v1.
struct BitchatFrameOptions {
    std::optional<QByteArray> recipient;
    bool isRsr = false;
};

class BitchatFrame {
public:
    static constexpr std::uint8_t hasRecipientFlag = 0x01;
    static constexpr std::uint8_t hasSignatureFlag = 0x02;
    static constexpr std::uint8_t isCompressedFlag = 0x04;
    static constexpr std::uint8_t routeFlag = 0x08;
    static constexpr std::uint8_t isRsrFlag = 0x10;
    static constexpr qsizetype idBytes = 8;
    static constexpr qsizetype signatureBytes = 64;
    static constexpr qsizetype minimumBytes = 22;
    static constexpr int mediaTtl = 7;

    using Options = BitchatFrameOptions;

    // A local version-1 frame; types 16 and 17 are padded. FormatError "Invalid Bitchat byte
    // field" (type or TTL outside 0..255), "Invalid Bitchat field" (ids, payload over 65535 bytes
    // or over the type's cap).
    static BitchatFrame v1(QByteArrayView payload, QByteArrayView sender, std::uint64_t timestamp, int ttl,
                           int type, const Options &options = {});
    // Local version-2 type-17 frame to one peer. FormatError "Invalid Bitchat private file frame"
    // for a broadcast recipient or a payload under 20 bytes, and those of the media builder.
    static BitchatFrame encryptedPrivateFile(QByteArrayView payload, QByteArrayView recipient, QByteArrayView sender,
                                             std::uint64_t timestamp);
    // Local version-2 type-34 broadcast frame carrying the encoded local file packet.
    static BitchatFrame fileTransfer(const class BitchatFilePacket &packet, QByteArrayView sender,
                                     std::uint64_t timestamp);

    // The frame of received bytes (copied), or none for anything malformed or oversized.
    static std::optional<BitchatFrame> tryDecode(QByteArrayView bytes);
    // The same, sharing the caller's array instead of copying it where the array owns a buffer
    // not much larger than the frame.
    static std::optional<BitchatFrame> tryDecodeShared(const QByteArray &bytes);

    QByteArrayView bytes() const { return bytes_; }
    const QByteArray &byteArray() const { return bytes_; }
    int version() const { return std::uint8_t(bytes_[0]); }
    int type() const { return std::uint8_t(bytes_[1]); }
    int ttl() const { return std::uint8_t(bytes_[2]); }
    std::uint8_t flags() const { return std::uint8_t(bytes_[11]); }
    qsizetype headerBytes() const { return version() == 1 ? 14 : 16; }
    qsizetype routeStart() const { return routeStart_; }
    qsizetype payloadStart() const { return payloadStart_; }
    qsizetype payloadEnd() const { return payloadEnd_; }
    int routeCount() const { return routeCount_; }
    bool local() const { return local_; }
    std::optional<qsizetype> declaredSize() const { return declaredSize_; }

    std::uint64_t timestampMilliseconds() const;
    QByteArrayView sender() const { return view(headerBytes(), headerBytes() + idBytes); }
    bool hasRecipient() const { return flags() & hasRecipientFlag; }
    std::optional<QByteArrayView> recipient() const;
    bool isBroadcast() const;
    bool hasSignature() const { return flags() & hasSignatureFlag; }
    bool isCompressed() const { return flags() & isCompressedFlag; }
    bool isRsr() const { return flags() & isRsrFlag; }
    QByteArrayView route() const { return view(routeStart_, payloadStart_); }
    QByteArrayView payloadSection() const { return view(payloadStart_, payloadEnd_); }
    std::optional<QByteArrayView> compressedPayload() const;
    std::optional<QByteArrayView> plainPayload() const;
    std::optional<QByteArrayView> signature() const;

    // Local, unsigned, uncompressed, and a payload under 100 bytes or a v2 type-34 payload that
    // does not call for compression.
    bool canAttachSignature() const;
    // What an Ed25519 frame signature covers: header, ids and route with TTL 0 and only the
    // recipient, compression and route flags kept, then the payload section, padded.
    QByteArray signaturePreimage() const;
    // StateError "Bitchat frame is not signable", FormatError "Invalid Bitchat signature".
    BitchatFrame withSignature(QByteArrayView signature) const;
    // A copy of the whole frame with a lower TTL; FormatError "Invalid Bitchat relay TTL".
    QByteArray relayBytes(int ttl) const;

private:
    // Fragments are built and rebuilt from buffers of their own, without another copy.
    friend struct BitchatFragments;
    friend class BitchatFragmentAssembler;

    BitchatFrame() = default;
    static BitchatFrame localMedia(QByteArrayView payload, QByteArrayView sender, std::uint64_t timestamp, int type,
                                   const std::optional<QByteArray> &recipient);
    // FormatError "Invalid Bitchat frame".
    static BitchatFrame parse(QByteArray bytes, bool local);
    static QByteArray paddingForType(QByteArray bytes, int type);
    QByteArrayView view(qsizetype start, qsizetype end) const
    {
        return QByteArrayView(bytes_.constData() + start, end - start);
    }

    QByteArray bytes_;
    qsizetype routeStart_ = 0;
    qsizetype payloadStart_ = 0;
    qsizetype payloadEnd_ = 0;
    int routeCount_ = 0;
    bool local_ = false;
    std::optional<qsizetype> declaredSize_;
};

struct BitchatPayload {
    // The plain payload, or the compressed one inflated to exactly its declared size; none for
    // anything else (over the cap, a short or long stream, a bad back reference, a zlib header).
    static std::optional<QByteArray> tryDecode(const BitchatFrame &frame);
};

enum class BitchatKeyType : std::uint8_t { ed25519, x25519 };

struct BitchatPublicKey {
    BitchatKeyType type = BitchatKeyType::ed25519;
    QByteArray bytes;
};

// A signing key pair as the persona lends it; both steps may suspend.
class BitchatSigningKeyPair {
public:
    virtual ~BitchatSigningKeyPair() = default;
    virtual QCoro::Task<BitchatPublicKey> publicKey() const = 0;
    virtual QCoro::Task<QByteArray> sign(QByteArray message) const = 0;
};

struct BitchatSigning {
    // The frame with its Ed25519 signature. StateError "Retired Bitchat signing purpose" when
    // `purposeCurrent` answers false before or after a step, "Bitchat frame is not signable";
    // ArgumentError "Expected a Bitchat Ed25519 key".
    static QCoro::Task<BitchatFrame> sign(BitchatFrame frame, std::function<bool()> purposeCurrent,
                                          std::shared_ptr<const BitchatSigningKeyPair> keyPair);
    // Whether the frame carries a valid signature of `publicKey` (32 raw bytes); never throws.
    static QCoro::Task<bool> verify(BitchatFrame frame, QByteArray publicKey);
    // The same check without suspending.
    static bool verifyNow(const BitchatFrame &frame, QByteArrayView publicKey);
};

} // namespace wendl
