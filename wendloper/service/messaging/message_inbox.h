#pragma once

#include "model/application_envelope.h"
#include "model/message.h"
#include "service/messaging/message_service_state.h"

#include "core/json.h"
#include "core/ordered_map.h"
#include "core/time_source.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <map>
#include <optional>

namespace wendloper {

class MessageOutbox;

// The receiving side of the message service: envelopes the transport opened, incoming texts and
// their duplicates, heartbeats, notification replies and the idle per-payload path.
class MessageInbox {
public:
    static constexpr int kMaxUniqueIdLength = 128;
    static constexpr qsizetype kMaxPayloadBytes = 65'536;
    // Receipts repeated for duplicates: once per message in this span, and this many per peer in
    // the peer window (authors retry at most every 30 s, so none is lost).
    static constexpr wendl::Micros kDuplicateSpan = std::chrono::seconds(15);
    static constexpr int kDuplicatePeerLimit = 100;
    static constexpr wendl::Micros kDuplicatePeerWindow = std::chrono::seconds(30);
    // Messages remembered for the once-per-span rule; the oldest give way.
    static constexpr std::size_t kDuplicateMemory = 4096;

    MessageInbox(MessagingState &state, MessageOutbox &outbox) : state_(state), outbox_(outbox) {}

    QCoro::Task<> onReceiveApplication(QString peerId, ApplicationEnvelope envelope,
                                       std::function<bool()> canAdmit = {});
    QCoro::Task<> onReceiveBytes(QString deviceId, QByteArray bytes);
    QCoro::Task<> sendHeartbeatMessage(QString deviceId, QString heartbeat);
    QCoro::Task<Message> queueNotification(Message message, wendl::Timestamp gestureAt);

    // Runs one receive-side task; StateError "Messaging is closed" once closed.
    template<typename T>
    QCoro::Task<T> ownIncoming(std::function<QCoro::Task<T>()> task)
    {
        if (state_.closed) {
            wendl::raise<wendl::StateError>("Messaging is closed");
        }
        auto running = state_.receiveTasks.track(task());
        co_return co_await running;
    }

    // The payload as a received message: local fields reset; FormatError "Invalid private
    // message metadata" for a bad uniqueId or type.
    static Message incomingMessage(const wendl::Json &payload, bool fileMetadata);
    // FormatError "Invalid message envelope" for a payload that is no map, "Invalid message type"
    // for a type messaging does not take.
    static void checkMessaging(const ApplicationEnvelope &envelope);

private:
    // The file side stores, fails and repeats receipts through the same steps.
    friend class MessageFiles;

    QCoro::Task<> applyEnvelope(QString peerId, ApplicationEnvelope envelope, FileHistoryOperationPtr operation,
                                bool strict, std::function<bool()> canAdmit);
    QCoro::Task<> incomingText(QString peerId, wendl::Json payload, bool strict, std::function<bool()> canAdmit);
    // The copy to store for a text received over the link of `peerId`, delivered now, or none when it
    // does not come from that peer to this device.
    std::optional<Message> admitted(const Message &message, const QString &peerId) const;
    QCoro::Task<> processBytes(QString deviceId, QByteArray bytes, FileHistoryOperationPtr operation);
    bool admitDuplicateReceipt(const QString &peerId, const QString &uniqueId);
    void report(const QString &text, const wendl::Json &context);

    MessagingState &state_;
    MessageOutbox &outbox_;
    wendl::OrderedMap<QString, wendl::Timestamp> duplicateReceipts_;
    struct PeerWindow {
        wendl::Timestamp start;
        int count = 0;
    };
    std::map<QString, PeerWindow> duplicatePeers_;
};

} // namespace wendloper
