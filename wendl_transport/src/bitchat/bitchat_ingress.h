#pragma once

// Counters of received Bitchat traffic and the first reason a received frame or file was refused.

#include <QByteArrayView>

#include <cstdint>
#include <functional>
#include <optional>

namespace wendl {

enum class BitchatIngressRejection : std::uint8_t {
    // The receive path of a discovery generation.
    frameSyntax,
    frameSize,
    receiveCapacity,
    physicalScope,
    // The fragment assembler.
    fragmentSyntax,
    fragmentBounds,
    fragmentCapacity,
    fragmentConflict,
    fragmentReassembly,
    fragmentExpired,
    // The public channel.
    compressedPayload,
    fileSyntax,
    mediaPurpose,
    publicRoute,
    senderKeyMismatch,
    senderKeyMissing,
    signatureInvalid,
    signatureMissing,
    timestamp,
    // The public room's ingress.
    aacContainer,
    audioPreparation,
    history,
    imageContainer,
    imagePreparation,
    imagePurpose,
    mediaLength,
    mediaMime,
    policyOrQuota,
};

using BitchatRejectionCallback = std::function<void(BitchatIngressRejection)>;

// Calls `onRejected` with the reason when there is one; its failure is ignored.
void reportBitchatIngressRejection(const BitchatRejectionCallback &onRejected, BitchatIngressRejection reason);

class BitchatIngressDiagnostics {
public:
    static constexpr std::int32_t counterLimit = 2'147'483'647;

    struct FragmentDetails {
        std::optional<int> fragmentFlags;
        std::optional<qsizetype> fragmentWireBytes;
        std::optional<qsizetype> fragmentDecodedBytes;
    };

    // Each operation does nothing once closed.
    void frame(int type);
    void accepted();
    void file();
    // Keeps the first reason only; the details are taken and not kept.
    void reject(BitchatIngressRejection reason, const FragmentDetails &details = {});
    // Tells an ADTS header from an MP4 one and records nothing.
    void audioHeader(QByteArrayView bytes);
    // Clears everything for good.
    void close();

    std::optional<BitchatIngressRejection> firstRejection() const { return firstRejection_; }
    std::int32_t frames() const { return frames_; }
    std::int32_t fragments() const { return fragments_; }
    std::int32_t files() const { return files_; }
    std::int32_t acceptedFrames() const { return accepted_; }
    bool closed() const { return closed_; }

private:
    friend struct BitchatIngressDiagnosticsTestAccess;

    std::optional<BitchatIngressRejection> firstRejection_;
    std::int32_t frames_ = 0;
    std::int32_t fragments_ = 0;
    std::int32_t files_ = 0;
    std::int32_t accepted_ = 0;
    bool closed_ = false;
};

} // namespace wendl
