#pragma once

// The storing half of one private Bitchat conversation: takes one incoming text, voice clip or
// photo at a time, decides under the consent record and the commit guards whether it may be kept,
// writes it to the history once and reads the row back. It keeps nothing but the item it works on.

#include "service/bitchat/bitchat_history_store.h"
#include "service/bitchat/bitchat_media_key.h"
#include "service/bitchat/bitchat_prepared_media.h"

#include "bitchat/bitchat_guard_kit.h"
#include "bitchat/bitchat_peer_channel.h"
#include "bitchat/bitchat_private_consent.h"
#include "core/async.h"
#include "core/errors.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class DatabaseService;

// What the inbox takes from the account's mode runtime.
struct BitchatInboxAccount {
    // The mesh identity id (the consent record's account) and the logged-in account of the history.
    QString accountId;
    QString historyAccount;
    DatabaseService *database = nullptr;
    // The reading and photo guards captured from the mode runtime.
    wendl::BitchatGuard read;
    wendl::BitchatGuard images;
    // Prepare a received clip or photo within the media budgets (the media service's in the app).
    BitchatAttachmentPreparer voicePreparer;
    BitchatAttachmentPreparer imagePreparer;
};

// Given the incoming item and whether history holds no row for it yet: a guard under which it may
// be stored, or nothing to refuse it.
using BitchatAdmission = std::function<wendl::Future<std::optional<wendl::BitchatGuard>>(
    std::shared_ptr<const wendl::BitchatChannelEvent> item, bool fresh)>;

// A stored incoming item; valid while its guard holds, and failed for good once it did not.
class BitchatIncomingItem {
public:
    BitchatIncomingItem(std::int64_t sequence, bool fresh, wendl::BitchatGuard guard)
        : sequence_(sequence), fresh_(fresh), guard_(std::move(guard))
    {
    }
    virtual ~BitchatIncomingItem() = default;
    std::int64_t sequence() const { return sequence_; }
    bool fresh() const { return fresh_; }
    bool current();

private:
    std::int64_t sequence_;
    bool fresh_;
    wendl::BitchatGuard guard_;
    bool retired_ = false;
};

class BitchatIncomingText final : public BitchatIncomingItem {
public:
    BitchatIncomingText(QString id, QString body, std::int64_t sequence, bool fresh, wendl::BitchatGuard guard)
        : BitchatIncomingItem(sequence, fresh, std::move(guard)), id_(std::move(id)), body_(std::move(body))
    {
    }
    const QString &id() const { return id_; }
    const QString &body() const { return body_; }

private:
    QString id_;
    QString body_;
};

// A stored clip or photo: its media key and the receipt id its file name gives (empty for none).
class BitchatIncomingMedia : public BitchatIncomingItem {
public:
    BitchatIncomingMedia(BitchatMediaKey key, QString receiptId, std::int64_t sequence, bool fresh,
                         wendl::BitchatGuard guard)
        : BitchatIncomingItem(sequence, fresh, std::move(guard)), key_(std::move(key)),
          receiptId_(std::move(receiptId))
    {
    }
    const BitchatMediaKey &key() const { return key_; }
    const QString &id() const { return key_.messageId(); }
    const QString &receiptId() const { return receiptId_; }

private:
    BitchatMediaKey key_;
    QString receiptId_;
};

class BitchatIncomingVoice final : public BitchatIncomingMedia {
    using BitchatIncomingMedia::BitchatIncomingMedia;
};
class BitchatIncomingImage final : public BitchatIncomingMedia {
    using BitchatIncomingMedia::BitchatIncomingMedia;
};

class BitchatPrivateInbox final : public std::enable_shared_from_this<BitchatPrivateInbox> {
    struct Key {};

public:
    // A peer never accepted keeps at most this many stored incoming rows.
    static constexpr int kMaxUndecidedRows = 100;

    // ArgumentError "Bitchat inbox needs its original journal" for parts of another account,
    // identity, database or persona.
    static std::shared_ptr<BitchatPrivateInbox>
    create(BitchatInboxAccount account, BitchatAdmission text, BitchatAdmission voice, BitchatAdmission image,
           std::shared_ptr<wendl::BitchatPrivateConsent> consent, wendl::BitchatGuard conversation,
           BitchatHistoryStore &history);
    BitchatPrivateInbox(Key, BitchatInboxAccount account, BitchatAdmission text, BitchatAdmission voice,
                        BitchatAdmission image, std::shared_ptr<wendl::BitchatPrivateConsent> consent,
                        wendl::BitchatGuard conversation, BitchatHistoryStore &history);

    // Once false, false for good.
    bool current();
    void retire() { retired_ = true; }

    // StateError "Original Bitchat inbox still owned" while another item is worked on or once
    // retired; "Original Bitchat incoming part retired" when a guard fails after a read or write
    // began; "Original Bitchat incoming result retired" when the text is no longer current.
    wendl::Future<std::shared_ptr<BitchatIncomingText>>
    receive(std::shared_ptr<const wendl::BitchatChannelMessage> message);
    // "Original private voice input retired" / "Original Bitchat incoming voice retired" and the
    // image counterparts.
    wendl::Future<std::shared_ptr<BitchatIncomingVoice>> receiveVoice(std::shared_ptr<const wendl::BitchatChannelFile> file,
                                                                      wendl::BitchatGuard guard);
    wendl::Future<std::shared_ptr<BitchatIncomingImage>> receiveImage(std::shared_ptr<const wendl::BitchatChannelFile> file,
                                                                      wendl::BitchatGuard guard);
    wendl::Future<void> close();

    const QString &noise() const { return noise_; }

private:
    using Self = std::shared_ptr<BitchatPrivateInbox>;
    struct Stored;

    template<typename T>
    wendl::Future<T> receiveOriginal(std::function<QCoro::Task<T>()> body);
    QCoro::Task<std::shared_ptr<BitchatIncomingText>> store(Self self,
                                                            std::shared_ptr<const wendl::BitchatChannelMessage> message);
    QCoro::Task<std::shared_ptr<BitchatIncomingMedia>> storeFile(Self self, BitchatStoredKind kind,
                                                                 std::shared_ptr<const wendl::BitchatChannelFile> file,
                                                                 wendl::BitchatGuard guard);
    // Whether a peer never accepted may store one more row.
    QCoro::Task<bool> roomForUndecided(wendl::BitchatGuard guard);
    bool channelCurrent(const std::shared_ptr<wendl::BitchatPeerChannel> &channel);

    wendl::BitchatGuard read_;
    wendl::BitchatGuard images_;
    BitchatAttachmentPreparer voicePreparer_;
    BitchatAttachmentPreparer imagePreparer_;
    std::shared_ptr<wendl::BitchatPrivateConsent> consent_;
    BitchatHistoryStore &history_;
    DatabaseService &database_;
    wendl::BitchatGuard conversation_;
    BitchatAdmission textAdmission_;
    BitchatAdmission voiceAdmission_;
    BitchatAdmission imageAdmission_;
    std::int64_t historyGeneration_ = 0;
    QString noise_;
    QByteArray remoteStatic_;
    QByteArray localStatic_;
    wendl::BitchatJobSet jobs_;
    bool retired_ = false;
    bool checking_ = false;
    bool busy_ = false;
    std::optional<wendl::Future<void>> closing_;
};

// One item at a time: a second fails at once, it is never queued.
template<typename T>
wendl::Future<T> BitchatPrivateInbox::receiveOriginal(std::function<QCoro::Task<T>()> body)
{
    if (retired_ || busy_) {
        return wendl::Future<T>::failed(
            std::make_exception_ptr(wendl::StateError(QStringLiteral("Original Bitchat inbox still owned"))));
    }
    busy_ = true;
    Self self = shared_from_this();
    return jobs_.run<T>([self, body]() -> QCoro::Task<T> {
        return [](Self self, std::function<QCoro::Task<T>()> body) -> QCoro::Task<T> {
            try {
                T result = co_await body();
                self->busy_ = false;
                co_return result;
            } catch (...) {
                self->busy_ = false;
                throw;
            }
        }(self, body);
    });
}

} // namespace wendloper
