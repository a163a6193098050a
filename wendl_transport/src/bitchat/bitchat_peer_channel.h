#pragma once

// The encrypted private link with one Bitchat peer over a completed Noise session, and the
// private payloads that travel inside its ciphertexts. The channel writes nothing on a link: a
// send gives the ciphertext for the caller's frame, a receive takes one and gives an event or
// nothing.

#include "bitchat/bitchat_file_packet.h"
#include "bitchat/bitchat_guard_kit.h"
#include "bitchat/bitchat_noise_session.h"
#include "core/async.h"
#include "core/errors.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace wendl {

// Plaintext type bytes.
namespace bitchat_private {
inline constexpr char messageType = 0x01;
inline constexpr char readType = 0x02;
inline constexpr char deliveredType = 0x03;
inline constexpr char fileType = 0x20;
inline constexpr char peerStateType = 0x21;
} // namespace bitchat_private

// The UTF-8 bytes of one local text field. FormatError "Invalid local Bitchat private field" over
// 255 bytes or for text that does not survive the round trip (an unpaired surrogate).
QByteArray bitchatLocalField(const QString &text);

class BitchatPrivateMessage {
public:
    static constexpr qsizetype maxPayload = 1'179'760;

    static BitchatPrivateMessage local(const QString &content, const QString &messageId);
    static std::optional<BitchatPrivateMessage> tryDecode(QByteArrayView payload);
    // StateError "A received Bitchat private message cannot encode".
    QByteArray encode() const;

    const QString &messageId() const { return messageId_; }
    const QString &content() const { return content_; }
    const QByteArray &payload() const { return payload_; }
    bool isLocal() const { return local_; }

private:
    BitchatPrivateMessage(QString messageId, QString content, QByteArray payload, bool local)
        : messageId_(std::move(messageId)), content_(std::move(content)), payload_(std::move(payload)), local_(local)
    {
    }

    QString messageId_;
    QString content_;
    QByteArray payload_;
    bool local_;
};

enum class BitchatReceiptKind { delivered, read };

char bitchatReceiptType(BitchatReceiptKind kind);

class BitchatReceipt {
public:
    static constexpr qsizetype maxPayload = 255;

    static BitchatReceipt local(BitchatReceiptKind kind, const QString &messageId);
    static std::optional<BitchatReceipt> tryDecode(BitchatReceiptKind kind, QByteArrayView payload);
    // StateError "A received Bitchat receipt cannot encode".
    QByteArray encode() const;

    BitchatReceiptKind kind() const { return kind_; }
    const QString &messageId() const { return messageId_; }
    const QByteArray &payload() const { return payload_; }
    bool isLocal() const { return local_; }

private:
    BitchatReceipt(BitchatReceiptKind kind, QString messageId, QByteArray payload, bool local)
        : kind_(kind), messageId_(std::move(messageId)), payload_(std::move(payload)), local_(local)
    {
    }

    BitchatReceiptKind kind_;
    QString messageId_;
    QByteArray payload_;
    bool local_;
};

// Version 0x01, then fields: capabilities (0x01, 1-8 bytes least significant first, minimal) and
// key (0x02, 32 bytes); others are skipped.
class BitchatPeerState {
public:
    static constexpr std::uint64_t maximumCapabilities = ~std::uint64_t(0);
    static constexpr std::uint64_t privateFiles = 0x100;
    static constexpr std::uint64_t automaticRetry = 0x200;
    static constexpr std::uint64_t announced = privateFiles | automaticRetry;
    static constexpr qsizetype keyLength = 32;
    static constexpr qsizetype maxPayload = 4'096;

    // FormatError "Invalid local Bitchat peer state" unless the key is 32 bytes.
    static BitchatPeerState local(std::uint64_t capabilities, QByteArrayView key);
    static std::optional<BitchatPeerState> tryDecode(QByteArrayView payload);
    // StateError "A received Bitchat peer state cannot encode".
    QByteArray encode() const;

    std::uint64_t capabilities() const { return capabilities_; }
    QByteArrayView key() const { return QByteArrayView(payload_).sliced(keyOffset_, keyLength); }
    const QByteArray &payload() const { return payload_; }
    bool isLocal() const { return local_; }

private:
    BitchatPeerState(std::uint64_t capabilities, qsizetype keyOffset, QByteArray payload, bool local)
        : capabilities_(capabilities), keyOffset_(keyOffset), payload_(std::move(payload)), local_(local)
    {
    }

    std::uint64_t capabilities_;
    qsizetype keyOffset_;
    QByteArray payload_;
    bool local_;
};

// Raised by bind when the session's remote static key is not the expected peer's.
class BitchatPeerIdentityMismatch : public FormatError {
public:
    BitchatPeerIdentityMismatch() : FormatError(QStringLiteral("Bitchat peer ID does not match Noise")) {}
    const char *typeName() const noexcept override { return "BitchatPeerIdentityMismatch"; }
};

class BitchatPeerChannel;

class BitchatChannelEvent {
public:
    virtual ~BitchatChannelEvent() = default;
    const std::shared_ptr<BitchatPeerChannel> &channel() const { return channel_; }
    bool current() const;

protected:
    explicit BitchatChannelEvent(std::shared_ptr<BitchatPeerChannel> channel) : channel_(std::move(channel)) {}

private:
    std::shared_ptr<BitchatPeerChannel> channel_;
};

class BitchatChannelMessage : public BitchatChannelEvent {
public:
    BitchatChannelMessage(std::shared_ptr<BitchatPeerChannel> channel, BitchatPrivateMessage message)
        : BitchatChannelEvent(std::move(channel)), message_(std::move(message))
    {
    }
    const BitchatPrivateMessage &message() const { return message_; }

private:
    BitchatPrivateMessage message_;
};

class BitchatChannelReceipt : public BitchatChannelEvent {
public:
    BitchatChannelReceipt(std::shared_ptr<BitchatPeerChannel> channel, BitchatReceipt receipt)
        : BitchatChannelEvent(std::move(channel)), receipt_(std::move(receipt))
    {
    }
    const BitchatReceipt &receipt() const { return receipt_; }

private:
    BitchatReceipt receipt_;
};

class BitchatChannelFile : public BitchatChannelEvent {
public:
    BitchatChannelFile(std::shared_ptr<BitchatPeerChannel> channel, BitchatFilePacket packet, QString localId)
        : BitchatChannelEvent(std::move(channel)), packet_(std::move(packet)), localId_(std::move(localId))
    {
    }
    const BitchatFilePacket &packet() const { return packet_; }
    // "local-" and the lowercase hex SHA-256 of the received ciphertext.
    const QString &localId() const { return localId_; }

private:
    BitchatFilePacket packet_;
    QString localId_;
};

using BitchatChannelEventPtr = std::shared_ptr<const BitchatChannelEvent>;

// Runs at most one receive and one send at a time; a second of the same kind fails at once. Every
// check runs again after each wait, and a received peer state is stored only after the last one.
class BitchatPeerChannel : public std::enable_shared_from_this<BitchatPeerChannel> {
    struct Key {};

public:
    static constexpr qsizetype peerIdLength = 8;
    static constexpr qsizetype keyLength = 32;
    static constexpr qsizetype minCiphertext = 20;
    static constexpr qsizetype maxPlaintext = 4'097;

    // FormatError "Invalid Bitchat expected peer ID", "Invalid Bitchat remote static key",
    // BitchatPeerIdentityMismatch; StateError "Original Bitchat session already has a channel",
    // "Original Bitchat session unavailable". A failed bind leaves the session free.
    static std::shared_ptr<BitchatPeerChannel> bind(BitchatGuard guard, QByteArrayView expectedPeerId,
                                                    std::shared_ptr<BitchatNoiseSession> session);

    BitchatPeerChannel(Key, std::shared_ptr<BitchatNoiseSession> session, BitchatNoiseCipher *sendCipher,
                       BitchatNoiseCipher *receiveCipher, BitchatGuard guard, QByteArray expectedPeerId,
                       QByteArray remoteStatic, QByteArray localStatic);
    BitchatPeerChannel(const BitchatPeerChannel &) = delete;
    BitchatPeerChannel &operator=(const BitchatPeerChannel &) = delete;

    // False (and the channel closed) once the guard fails or the session is no longer complete.
    bool current();

    // An event or nothing. Without a private-file guard files are ignored and ciphertexts are
    // bounded by one transport message.
    QCoro::Task<BitchatChannelEventPtr> receive(QByteArray ciphertext, BitchatGuard ingress,
                                                BitchatGuard privateFile = {});
    QCoro::Task<QByteArray> sendMessage(QString content, QString messageId);
    QCoro::Task<QByteArray> sendReceipt(BitchatReceiptKind kind, QString messageId);
    // Builds the state at once: a bad argument raises before anything starts.
    QCoro::Task<QByteArray> sendPeerState(std::uint64_t capabilities, QByteArrayView key);
    QCoro::Task<QByteArray> sendFile(BitchatFilePacket packet, BitchatGuard privateFile);

    // Every call gives the first call's result: the session's close and the operations that were
    // in flight at that call.
    Future<void> close();

    const QByteArray &expectedPeerId() const { return expectedPeerId_; }
    std::optional<QByteArray> remoteStatic();
    std::optional<QByteArray> localStatic();
    std::shared_ptr<const BitchatPeerState> peerState();
    bool isClosed() const { return closed_; }
    const std::shared_ptr<BitchatNoiseSession> &session() const { return session_; }

private:
    struct Receive;

    void check();
    void checkPrivateFile(const BitchatGuard &guard);
    void checkIngress(Receive &receive);
    void startClose();
    QCoro::Task<QByteArray> encrypt(char type, std::function<QByteArray()> payload);
    QCoro::Task<BitchatChannelEventPtr> runReceive(std::shared_ptr<BitchatPeerChannel> self,
                                                   std::shared_ptr<Receive> receive);
    QCoro::Task<QByteArray> runSend(std::shared_ptr<BitchatPeerChannel> self, std::function<void()> check,
                                    std::function<QCoro::Task<QByteArray>()> body);
    std::uint64_t begin(bool receive);
    void end(bool receive, std::uint64_t operation);

    std::shared_ptr<BitchatNoiseSession> session_;
    BitchatNoiseCipher *sendCipher_;
    BitchatNoiseCipher *receiveCipher_;
    BitchatGuard guard_;
    QByteArray expectedPeerId_;
    QByteArray remoteStatic_;
    QByteArray localStatic_;
    std::map<std::uint64_t, Completer<void>> pending_;
    std::uint64_t nextOperation_ = 0;
    std::optional<Future<void>> closing_;
    std::shared_ptr<const BitchatPeerState> peerState_;
    bool closed_ = false;
    bool receiving_ = false;
    bool sending_ = false;
};

} // namespace wendl
