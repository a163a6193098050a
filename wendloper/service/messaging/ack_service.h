#pragma once

#include "model/ack_message.h"
#include "model/message.h"
#include "service/core/app_lifecycle.h"

#include "core/async.h"
#include "core/json.h"
#include "core/ordered_map.h"
#include "core/recent_map.h"
#include "core/time_source.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class AppServices;
class CommunityPolicyService;
class ReceiptOutbox;

// Delivery and read receipts end to end: tracks sent messages until their receipt arrives (and
// offers them for retry on a fixed schedule), queues and sends the receipts this device owes,
// and applies the receipts that peers send.
class AckService : public AppComponent {
    Q_OBJECT

public:
    static constexpr wendl::Micros kRetryInterval = std::chrono::seconds(30);
    static constexpr wendl::Micros kFileLimit = std::chrono::seconds(300);
    static constexpr wendl::Micros kMessageLimit = std::chrono::seconds(86'400);
    static constexpr int kMaxRetries = 8;
    // Recently sent messages kept to apply receipts without a database.
    static constexpr std::size_t kRecentLimit = 1000;

    // Collaborators are read from `services` when used; `time` drives the retry timer.
    AckService(AppServices &services, wendl::TimeSource &time);
    ~AckService() override;

    // Queues a receipt of the received message for its author; completes when it is queued.
    QCoro::Task<> sendDeliveredAck(Message message);
    QCoro::Task<> sendReadAck(Message message);
    // As sendDeliveredAck for a message just read from its row, which is not read again. With
    // `privateAt`, the row is a private one and the stored row at that message revision: the
    // queue's check before sending uses it while the revision holds.
    QCoro::Task<> sendDeliveredAckForRow(Message stored, std::optional<std::int64_t> privateAt = std::nullopt);
    // Whether a receipt of the received `message` still waits in the queue to its sender.
    QCoro::Task<bool> receiptWaiting(Message message);
    void addPendingMessage(const Message &message, bool retryAutomatically = true);
    // Applies a received "ack" payload that arrived over the link of `peerId`. Errors are raised
    // when `strict`, else reported.
    QCoro::Task<> processAck(wendl::Json payload, QString peerId, std::function<bool()> canAdmit = {},
                             bool strict = false);
    QCoro::Task<> recordRelayAcceptance(QString uniqueId);
    QCoro::Task<> flushReceipts();

    void onInit() override;
    QCoro::Task<> onClose() override;

    bool isPending(const QString &uniqueId) const { return pendingMessages_.contains(uniqueId); }

Q_SIGNALS:
    // A delivery state this service decided (the listener stores it).
    void messageStatusUpdates(const Message &message);
    // A tracked message due for another attempt, its retryCount raised.
    void messagesToRetry(const Message &message);

private:
    QCoro::Task<> sendAck(QString uniqueId, AckType type, QString peerId);
    // `checked` when the receipt was found wanted from `stored` already.
    QCoro::Task<> queueAck(Message stored, AckType type, QString peerId, bool checked = false,
                           std::optional<std::int64_t> privateAt = std::nullopt);
    // Starts a flush, or asks the running one for one more pass.
    void requestFlush();
    QCoro::Task<> flushWhileAsked();
    QCoro::Task<> applyAck(wendl::Json payload, QString peerId, std::function<bool()> canAdmit);
    void check();
    ReceiptOutbox &outbox();
    bool canReach(const QString &peerId) const;
    QCoro::Task<bool> receiptWanted(AckMessage ack);
    // Whether the receipt of the private message `message` (its row) is still wanted.
    bool receiptWantedFor(const AckMessage &ack, const Message &message) const;
    // Refused whatever the message: its peer is blocked, or it is a read receipt of hidden content.
    bool receiptRefused(const AckMessage &ack) const;
    const CommunityPolicyService *communityPolicy() const;
    QString ownId() const;
    void publishStatus(const Message &message);

    wendl::TimeSource &time_;
    wendl::OrderedMap<QString, Message> pendingMessages_;
    wendl::OrderedMap<QString, wendl::Timestamp> pendingSince_;
    wendl::RecentMap<QString, Message> recentMessages_{kRecentLimit};
    // Private rows receipts were queued for, each with the message revision it is current at.
    struct CheckedRow {
        Message message;
        std::int64_t revision;
    };
    wendl::RecentMap<QString, CheckedRow> checkedRows_{kRecentLimit};
    std::unique_ptr<wendl::Timer> retryTimer_;
    QMetaObject::Connection readyConnection_;
    std::unique_ptr<ReceiptOutbox> outbox_;
    bool closing_ = false;
    bool flushRunning_ = false;
    bool flushAgain_ = false;
    // Settles when the running flush has ended; close waits for it, so no flush outlives the service.
    wendl::Completer<void> flushEnded_;
};

} // namespace wendloper
