#pragma once

#include "model/message.h"
#include "service/messaging/message_service_state.h"

#include "core/json.h"
#include "core/time_source.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <optional>

namespace wendloper {

// The sending side of the message service: storing outgoing messages, the durable outbox that
// bounds how long and how often a message is tried, the one transmit step, control messages,
// retries and resumption.
class MessageOutbox {
public:
    static inline const QString kNamespace = QStringLiteral("private_outbox");
    // Longest JSON string form of a text, in UTF-8 bytes.
    static constexpr int kMaxTextBytes = 12'000;
    // Undelivered messages one peer may have queued; the next is stored failed.
    static constexpr int kQueueLimit = 100;
    static constexpr wendl::Micros kWindow = std::chrono::hours(24);
    static constexpr int kMaxRetryCount = 8;
    static constexpr wendl::Micros kDepositLifetime = std::chrono::seconds(86'400);
    static constexpr wendl::Micros kShortLifetime = std::chrono::seconds(60);

    struct ControlFlags {
        bool sos = false;
        bool sosUpdate = false;
        bool notification = false;
        bool retryFailed = false;
        std::function<bool()> canAdmit;
        std::optional<wendl::Timestamp> activityAt;
    };

    explicit MessageOutbox(MessagingState &state) : state_(state) {}

    // The stored message, or none when refused (closed, no recipient, blank or too long).
    QCoro::Task<std::optional<Message>> sendMessage(QString text, QString recipientId, QString recipientName,
                                                    std::optional<Message> draft = std::nullopt,
                                                    std::optional<std::int64_t> express = std::nullopt,
                                                    bool isRetry = false);
    QCoro::Task<Message> queueControl(Message message, ControlFlags flags);
    QCoro::Task<> retryMessage(Message message, bool userInitiated = false);
    QCoro::Task<> resumePendingMessages(QString peerId, bool pendingOnly = false);
    QCoro::Task<> resumeAfterSessionLoss(QString peerId);
    QCoro::Task<> checkOutbox();
    // The message as it stands after one attempt; never raises.
    QCoro::Task<Message> transmit(Message message);

private:
    // The file side stores, fails and repeats receipts through the same steps.
    friend class MessageFiles;

    // A stored message and, when the store restarted it, the outbox record written with the row.
    struct Stored {
        Message message;
        std::optional<wendl::Json> record;
    };

    QCoro::Task<Message> storeOutgoing(Message draft, bool isRetry, std::function<bool()> canAdmit = {},
                                       std::optional<QString> preparedFileHash = std::nullopt,
                                       std::optional<bool> preparedVideoSafe = std::nullopt);
    QCoro::Task<Stored> storeWithRecord(Message draft, bool isRetry, std::function<bool()> canAdmit,
                                        std::optional<QString> preparedFileHash,
                                        std::optional<bool> preparedVideoSafe);
    QCoro::Task<Stored> storeNow(Message draft, bool isRetry, std::function<bool()> canAdmit,
                                 std::optional<QString> preparedFileHash, std::optional<bool> preparedVideoSafe);
    // One attempt; `record` is the outbox record when the caller holds it as stored.
    QCoro::Task<Message> attempt(Message message, std::optional<wendl::Json> record);
    QCoro::Task<Message> transmitNow(Message message, std::optional<wendl::Json> record);
    bool outgoingMetadataPermitted(const Message &message) const;
    QCoro::Task<std::optional<wendl::Json>> readRecord(QString uniqueId);
    // The record a restart leaves: `stored` without the file attempt keys, started now.
    wendl::Json restartedRecord(std::optional<wendl::Json> stored, const std::optional<QString> &preparedFileHash,
                                std::optional<bool> preparedVideoSafe) const;
    QCoro::Task<> restartOutbox(QString uniqueId, std::optional<QString> preparedFileHash = std::nullopt,
                                std::optional<bool> preparedVideoSafe = std::nullopt);
    QCoro::Task<bool> outboxPermits(Message message);
    bool recordPermits(const Message &message, const std::optional<wendl::Json> &record) const;
    QCoro::Task<std::optional<wendl::Micros>> depositLifetime(Message message);
    QCoro::Task<> releaseFailedDeposit(QString uniqueId);
    QCoro::Task<Message> failOutgoing(Message message);
    QCoro::Task<> checkNow();
    void validateControl(const Message &message, const ControlFlags &flags) const;
    void publish(const Message &message) const;

    MessagingState &state_;
};

} // namespace wendloper
