#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <optional>

namespace wendl {

// The FiRa UWB session a source offers: its own UWB address, the channel, the preamble and the
// session key. Canonical CBOR [1, peerAddress, channel, preamble, sessionKey]; a decoder takes
// longer arrays and ignores the items after those.
class FindingFiraOffer {
public:
    static constexpr qsizetype maxEncodedBytes = 8164;
    static constexpr qsizetype sessionKeyBytes = 16;
    static constexpr std::int64_t maxNativeInteger = 2147483647;

    // FormatError "Invalid FiRa address" for an address of other than 2 or 8 bytes, "Invalid
    // provisioned FiRa session key" for a key of other than 16 bytes, "Invalid provisioned FiRa
    // parameters" for a channel or preamble outside 1..2147483647.
    FindingFiraOffer(std::int64_t channel, QByteArray peerAddress, std::int64_t preamble, QByteArray sessionKey);

    std::int64_t channel() const { return channel_; }
    const QByteArray &peerAddress() const { return peerAddress_; }
    std::int64_t preamble() const { return preamble_; }
    const QByteArray &sessionKey() const { return sessionKey_; }

    QByteArray encode() const;
    // None for an offer of a later version. FormatError "Oversized FiRa parameters", the CBOR
    // decoder's own, "Invalid FiRa version", "Invalid FiRa offer", and the constructor's.
    static std::optional<FindingFiraOffer> decode(QByteArrayView bytes);

    friend bool operator==(const FindingFiraOffer &, const FindingFiraOffer &) = default;

private:
    std::int64_t channel_;
    QByteArray peerAddress_;
    std::int64_t preamble_;
    QByteArray sessionKey_;
};

// The answering device's UWB address. Canonical CBOR [1, address].
class FindingFiraAnswer {
public:
    // FormatError "Invalid FiRa address" for an address of other than 2 or 8 bytes.
    explicit FindingFiraAnswer(QByteArray address);

    const QByteArray &address() const { return address_; }

    QByteArray encode() const;
    // None for an answer of a later version. FormatError "Oversized FiRa parameters", the CBOR
    // decoder's own, "Invalid FiRa version", "Invalid FiRa answer", "Invalid FiRa address".
    static std::optional<FindingFiraAnswer> decode(QByteArrayView bytes);

    friend bool operator==(const FindingFiraAnswer &, const FindingFiraAnswer &) = default;

private:
    QByteArray address_;
};

} // namespace wendl
