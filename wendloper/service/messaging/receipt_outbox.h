#pragma once

#include "model/ack_message.h"
#include "service/storage/feature_store.h"

#include "core/async.h"
#include "core/protocol_clock.h"
#include "core/time_source.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

namespace wendloper {

// The durable queue of receipts owed to the authors of received messages: one record per
// (author, message) in the shared record store, oldest first, sent when a route to the author
// exists. Who may be reached and which receipts are still wanted is decided by the owner.
class ReceiptOutbox {
public:
    static inline const QString kNamespace = QStringLiteral("private_receipts");
    // Receipts kept for one peer and in all; the oldest give way.
    static constexpr int kPeerLimit = 100;
    static constexpr int kTotalLimit = 1000;
    // Longest a receipt may wait between being queued and being sent.
    static constexpr wendl::Micros kMaxAge = std::chrono::seconds(86'400);
    static constexpr int kMaxIdLength = 128;

    using Wanted = std::function<QCoro::Task<bool>(AckMessage)>;
    using CanSend = std::function<bool(const QString &peerId)>;
    using Send = std::function<QCoro::Task<>(AckMessage)>;

    ReceiptOutbox(FeatureStore store, wendl::ProtocolNow now, Wanted isWanted, CanSend canSend, Send send);

    // Stores the receipt, unless it is no longer wanted or a read receipt (or the same kind) is
    // already queued for the message; fails when the store fails.
    QCoro::Task<> enqueue(AckMessage ack);
    // As enqueue for a receipt the caller has just found wanted; it is not asked again.
    QCoro::Task<> enqueueWanted(AckMessage ack);
    // Whether a receipt of the message still waits to be sent to `peerId`.
    QCoro::Task<bool> queued(QString peerId, QString uniqueId);
    // Sends what can be sent now, one pump per peer; fails with the first store error.
    QCoro::Task<> flush();
    // Ends sends in progress at once (their receipts stay) and waits for every write and pump.
    QCoro::Task<> close();

    struct Saved {
        wendl::Timestamp created;
        AckMessage ack;
    };
    // FormatError "Invalid saved receipt" for anything but a valid record.
    static Saved decode(const QString &data);
    static std::optional<Saved> tryDecode(const QString &data);
    static QString encode(wendl::Timestamp created, const AckMessage &ack);
    static QString recordId(const AckMessage &ack) { return ack.toDeviceId + QLatin1Char(':') + ack.originalMessageId; }

private:
    template<typename T>
    QCoro::Task<T> write(std::function<QCoro::Task<T>()> step)
    {
        auto pending = chain_.run<T>(std::move(step));
        co_return co_await pending;
    }
    QCoro::Task<> enqueueNow(AckMessage ack, bool askWanted);
    QCoro::Task<> pump(QString peerId);
    // Removes (or replaces with `replacement`) the record only while it still holds `data`.
    QCoro::Task<bool> changeRevision(QString id, QString data, std::optional<QString> replacement);
    QCoro::Task<bool> sendOne(AckMessage ack);
    // tryDecode, remembered per record id while its text stays the same.
    std::optional<Saved> decodeCached(const QString &id, const QString &data);

    FeatureStore store_;
    wendl::ProtocolNow now_;
    Wanted isWanted_;
    CanSend canSend_;
    Send send_;
    wendl::SerialChain chain_;
    // The running pump of each peer, with the generation that started it.
    using Pumps = std::map<QString, std::pair<std::uint64_t, wendl::Future<void>>>;
    std::shared_ptr<Pumps> pumps_ = std::make_shared<Pumps>();
    std::uint64_t pumpGeneration_ = 0;
    std::map<QString, std::pair<QString, std::optional<Saved>>> decoded_;
    wendl::Completer<void> closing_;
    bool closed_ = false;
};

} // namespace wendloper
