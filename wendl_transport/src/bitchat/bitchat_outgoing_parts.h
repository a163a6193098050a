#pragma once

// One outgoing private item from its first transmission to the peer's read receipt: it encrypts on
// demand, accepts only a writer that really hands the frame to the link, and stores each
// acknowledgement once, read superseding delivered. File parts pin the file's name, MIME type,
// size and digest, and lapse when the peer announces a new state.

#include "bitchat/bitchat_file_packet.h"
#include "bitchat/bitchat_guard_kit.h"
#include "bitchat/bitchat_peer_channel.h"
#include "bitchat/bitchat_private_consent.h"
#include "core/async.h"

#include <QByteArray>
#include <QString>
#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace wendl {

enum class BitchatAcknowledged { pending, delivered, read };

class BitchatOutgoingPart : public std::enable_shared_from_this<BitchatOutgoingPart> {
public:
    // Stores an acknowledgement; true when it was stored.
    using ReceiptWriter = std::function<QCoro::Task<bool>(bool read, BitchatGuard canCommit)>;
    // Hands the ciphertext to the link: calls beforeDispatch right before, sends only when it
    // answered true, and never after original answered false.
    using Writer = std::function<QCoro::Task<>(QByteArray ciphertext, BitchatGuard original, BitchatGuard beforeDispatch)>;

    virtual ~BitchatOutgoingPart() = default;
    BitchatOutgoingPart(const BitchatOutgoingPart &) = delete;
    BitchatOutgoingPart &operator=(const BitchatOutgoingPart &) = delete;

    // False, and retired for good, once the owner, the consent or the channel lapses.
    bool current();
    void retire() { retired_ = true; }
    bool busy() const { return !pending_.empty(); }

    // Encrypts and sends once. StateError "Bitchat part already acknowledged", "Original Bitchat
    // writer did not dispatch", "Original Bitchat part still owned", "Original Bitchat outgoing part
    // retired"; the channel's failures.
    Future<void> dispatch(Writer writer);
    // True when the acknowledgement was stored.
    Future<bool> receive(const BitchatChannelReceipt &receipt);
    Future<void> close();

    const QString &messageId() const { return messageId_; }
    BitchatAcknowledged acknowledged() const { return acknowledged_; }
    bool dispatched() const { return dispatched_; }
    const std::shared_ptr<BitchatPeerChannel> &channel() const { return channel_; }

protected:
    BitchatOutgoingPart(ReceiptWriter receiptWriter, const std::shared_ptr<BitchatPrivateConsent> &consent,
                        BitchatGuard ownerGuard, QString messageId);

    virtual bool kindCurrent() { return true; }
    bool sendInFlight() const { return sending_; }
    bool isRetired() const { return retired_; }
    virtual QCoro::Task<QByteArray> encrypt() = 0;

private:
    struct Window {
        bool active = true;
        bool gateUsed = false;
        bool sent = false;
    };

    void check();
    std::uint64_t begin(bool receipt);
    void end(bool receipt, std::uint64_t operation);
    QCoro::Task<> dispatchBody(std::shared_ptr<BitchatOutgoingPart> self, std::uint64_t operation, Writer writer);
    QCoro::Task<bool> receiptBody(std::shared_ptr<BitchatOutgoingPart> self, std::uint64_t operation, bool read);
    QCoro::Task<> closeBody(std::shared_ptr<BitchatOutgoingPart> self, std::vector<Future<void>> operations);
    bool receiptChecks();

    std::shared_ptr<BitchatPeerChannel> channel_;
    QString messageId_;
    BitchatGuard acceptedGuard_;
    BitchatGuard ownerGuard_;
    ReceiptWriter receiptWriter_;
    std::map<std::uint64_t, Completer<void>> pending_;
    std::uint64_t nextOperation_ = 0;
    std::optional<Future<void>> closing_;
    bool retired_ = false;
    bool checking_ = false;
    bool sending_ = false;
    bool receiving_ = false;
    bool dispatched_ = false;
    BitchatAcknowledged acknowledged_ = BitchatAcknowledged::pending;
};

// A text message's part. FormatError "An outgoing Bitchat UID must not be empty", "Invalid local
// Bitchat private field".
class BitchatOutgoingReceipt : public BitchatOutgoingPart {
    struct Key {};

public:
    static std::shared_ptr<BitchatOutgoingReceipt> create(ReceiptWriter receiptWriter,
                                                          const std::shared_ptr<BitchatPrivateConsent> &consent,
                                                          BitchatGuard ownerGuard, QString content, QString messageId);
    BitchatOutgoingReceipt(Key, ReceiptWriter receiptWriter, const std::shared_ptr<BitchatPrivateConsent> &consent,
                           BitchatGuard ownerGuard, QString content, QString messageId);

    const QString &content() const { return content_; }

protected:
    QCoro::Task<QByteArray> encrypt() override;

private:
    QString content_;
};

// The part of a photo or voice clip.
class BitchatOutgoingFileReceipt : public BitchatOutgoingPart {
public:
    static constexpr qsizetype maxPreparedBytes = 524'288;

    // Sends the packet read back from storage: StateError "Original outgoing voice still owned";
    // FormatError "Original voice bytes changed" unless it is the recorded file.
    Future<void> dispatchFile(BitchatFilePacket packet, Writer writer);
    // Whether the peer announced automatic retry of private files; false unless current.
    bool supportsAutomaticRetry();

    const QString &fileName() const { return fileName_; }
    const QString &sha256() const { return sha256_; }
    const QString &mimeType() const { return mimeType_; }
    qsizetype contentSize() const { return contentSize_; }

protected:
    BitchatOutgoingFileReceipt(ReceiptWriter receiptWriter, const std::shared_ptr<BitchatPrivateConsent> &consent,
                               BitchatGuard ownerGuard, const BitchatFilePacket &packet, QString messageId);

    bool kindCurrent() override;
    QCoro::Task<QByteArray> encrypt() override;

private:
    QString fileName_;
    QString sha256_;
    QString mimeType_;
    qsizetype contentSize_ = 0;
    std::shared_ptr<const BitchatPeerState> peerState_;
    std::optional<BitchatFilePacket> dispatching_;
    BitchatToken dispatchToken_;
};

class BitchatOutgoingImageReceipt : public BitchatOutgoingFileReceipt {
    struct Key {};

public:
    // FormatError "A local prepared Bitchat image is required", "A prepared bounded JPEG is
    // required", "A stable original image identity is required" and the image check's own.
    static std::shared_ptr<BitchatOutgoingImageReceipt> create(ReceiptWriter receiptWriter,
                                                               const std::shared_ptr<BitchatPrivateConsent> &consent,
                                                               BitchatGuard ownerGuard,
                                                               const BitchatFilePacket &packet);
    BitchatOutgoingImageReceipt(Key, ReceiptWriter receiptWriter, const std::shared_ptr<BitchatPrivateConsent> &consent,
                                BitchatGuard ownerGuard, const BitchatFilePacket &packet, QString messageId);

    static QString imageId(const std::shared_ptr<BitchatPrivateConsent> &consent, const BitchatFilePacket &packet);
};

class BitchatOutgoingVoiceReceipt : public BitchatOutgoingFileReceipt {
    struct Key {};

public:
    // FormatError "A local prepared Bitchat voice is required", "A stable original voice identity
    // is required" and the voice check's own.
    static std::shared_ptr<BitchatOutgoingVoiceReceipt> create(ReceiptWriter receiptWriter,
                                                               const std::shared_ptr<BitchatPrivateConsent> &consent,
                                                               BitchatGuard ownerGuard,
                                                               const BitchatFilePacket &packet);
    BitchatOutgoingVoiceReceipt(Key, ReceiptWriter receiptWriter, const std::shared_ptr<BitchatPrivateConsent> &consent,
                                BitchatGuard ownerGuard, const BitchatFilePacket &packet, QString messageId);

    static QString voiceId(const std::shared_ptr<BitchatPrivateConsent> &consent, const BitchatFilePacket &packet);
};

} // namespace wendl
