#pragma once

// What the Bitchat pages need of the transport: its Bluetooth status and the way to start it.

#include "transport/ble/ble_mesh_transport.h"

#include <QCoro/QCoroTask>
#include <QProperty>

namespace wendloper {

class BitchatPagesTransport {
public:
    virtual ~BitchatPagesTransport() = default;
    virtual QBindable<BleStatus> bindableBleStatus() = 0;
    virtual QCoro::Task<> startBluetooth() = 0;
};

} // namespace wendloper

// What the Bitchat private chat page reads and runs, for one peer at a time.
#include "bitchat/bitchat_announcement.h"
#include "bitchat/bitchat_file_packet.h"
#include "core/async.h"
#include "view/pages/bitchat/bitchat_private_row.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace wendl {
class SocialProfileAction;
}

namespace wendloper {

enum class BitchatPrivateConsent;
class MediaOptimizationService;
class PreparedBitchatImage;
class PreparedBitchatVoice;

// The peer's conversation, outbox and the runtime's gates as read at one moment.
struct BitchatPrivateSnapshot {
    // The conversation's identity, compared and never followed; null without one.
    std::shared_ptr<const void> conversation;
    QString conversationPersona;
    QString conversationNoise;
    BitchatPrivateConsent consent{};
    bool conversationCurrent = false;
    bool requested = false;
    std::optional<bool> pendingChoice;
    bool hasOutbox = false;
    std::optional<QString> textDraft;
    bool voiceDraft = false;
    bool imageDraft = false;
    // Replaced by the outbox every time it admits a draft into its queue.
    std::shared_ptr<const void> admissionMark;
    bool runtimeCurrent = false;
    bool running = false;
    bool canRead = false;
    bool canBeVisible = false;
    bool canUseImages = false;
    bool roomCurrent = false;
    bool connecting = false;
    bool startFailed = false;
    // The active persona's id, none without an active persona generation.
    std::optional<QString> activePersona;
    QString account;
};

// The peer's stored block and mute choice; `pending` while a choice's write failed.
struct BitchatPrivateModeration {
    bool blocked = false;
    bool muted = false;
    bool pending = false;
    bool operator==(const BitchatPrivateModeration &) const = default;
};

enum class BitchatPrivateDraftKind { text, voice, image };

// A read receipt's outcome: `busy` while another receipt was in flight, worth asking again.
enum class BitchatPrivateReadAnswer { sent, refused, busy };

class BitchatPrivatePort {
public:
    using Action = std::shared_ptr<wendl::SocialProfileAction>;
    using Guard = std::function<bool()>;

    virtual ~BitchatPrivatePort() = default;
    // Calls `changed` on `receiver`'s thread on every notification of the runtime.
    virtual QMetaObject::Connection listen(QObject *receiver, std::function<void()> changed) = 0;
    virtual BitchatPrivateSnapshot read(const QString &peerId) = 0;
    // Holds while the runtime's private generation is the one of this moment.
    virtual Guard captureRead() = 0;
    // At most 256 rows of the thread below `before` (all when none), the newest of them, oldest first.
    virtual wendl::Future<std::vector<BitchatPrivateRow>> threadPage(std::optional<std::int64_t> before,
                                                                     Guard current, QString persona,
                                                                     QString noise) = 0;
    virtual wendl::Future<std::optional<BitchatPrivateModeration>> moderation(QString noise) = 0;
    // Stores a block or mute choice (absent: keep), or settles a pending one; notifies listeners.
    virtual wendl::Future<void> moderate(QString noise, std::optional<bool> blocked, std::optional<bool> muted,
                                         Action action) = 0;
    virtual wendl::Future<void> decide(QString peerId, bool accept, Guard valid) = 0;
    virtual wendl::Future<void> send(QString peerId, wendl::BitchatTextPlan plan, Action action) = 0;
    virtual wendl::Future<void> start(QString peerId, Action action) = 0;
    virtual wendl::Future<void> draft(QString peerId, BitchatPrivateDraftKind kind, bool retry, Action action) = 0;
    virtual wendl::Future<void> retryMessage(QString peerId, int messageType, QString messageId, Action action) = 0;
    virtual void withdrawNotices(QString noise) = 0;
    // The received revision of an incoming text while it is current; null otherwise.
    virtual std::shared_ptr<const void> receivedRevision(QString peerId, QString messageId) = 0;
    virtual wendl::Future<BitchatPrivateReadAnswer> read(QString peerId, QString messageId, Guard visible) = 0;
    // The content id of a row, whether it is hidden on this device, and hiding or showing it.
    virtual QString contentId(const QString &account, const QString &persona, const QString &noise, bool outgoing,
                              const QString &messageId) = 0;
    virtual bool isHidden(const QString &contentId) = 0;
    virtual wendl::Future<void> hide(QString contentId, bool hidden) = 0;
    // Photos (`image`) and voice clips to the peer: the guard under which one may be prepared now,
    // the link's frame size and the send; the service photos are prepared by, and the object the
    // media pages keep their controllers on.
    virtual Guard captureMediaPurpose(QString peerId, bool image) = 0;
    virtual wendl::Future<std::int64_t> mediaFrameBytes(QString peerId, bool image) = 0;
    virtual wendl::Future<void> sendImage(QString peerId, std::shared_ptr<PreparedBitchatImage> image,
                                          Action action) = 0;
    virtual wendl::Future<void> sendVoice(QString peerId, std::shared_ptr<PreparedBitchatVoice> voice,
                                          Action action) = 0;
    virtual MediaOptimizationService *imageMedia() = 0;
    virtual QObject *mediaRuntime() = 0;
    // A stored photo or voice clip of the thread (none when it is not stored); the received
    // revision of an incoming one while it is current (null otherwise); and marking a shown
    // incoming photo read, answering whether its receipt went out.
    virtual wendl::Future<std::optional<wendl::BitchatImageClip>> storedImage(QString messageId, QString noise,
                                                                              bool outgoing, QString persona,
                                                                              Guard current) = 0;
    virtual wendl::Future<std::optional<wendl::BitchatVoiceClip>> storedVoice(QString messageId, QString noise,
                                                                              bool outgoing, QString persona,
                                                                              Guard current) = 0;
    virtual std::shared_ptr<const void> receivedMediaRevision(QString peerId, QString messageId, bool image) = 0;
    virtual wendl::Future<bool> readImage(QString peerId, QString messageId, Guard visible) = 0;
};

} // namespace wendloper
