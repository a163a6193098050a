#pragma once

// The private group engine behind the transport's group port: the engine's inputs are the
// transport's values, and its records are listed the way the transport publishes them.

#include "transport/ports/transport_ports.h"

#include "groups/private_group_engine.h"

#include <memory>

namespace wendloper {

class TransportPrivateGroupEngine final : public TransportGroupEngine {
public:
    explicit TransportPrivateGroupEngine(GroupEngineValues values);

    QCoro::Task<> clearHistory() override;
    QCoro::Task<> start() override;
    QCoro::Task<> close() override;
    QList<PrivateGroup> groups() const override;
    std::shared_ptr<const wendl::PrivateGroup> groupRecord(const QString &groupId) const override;
    QSet<QString> quarantinedGroups() const override;
    bool hasQuarantinedData() const override;
    QCoro::Task<> receive(wendl::PeerProfile contact, QByteArray frame,
                          std::function<bool()> tunnelAdmission) override;
    QCoro::Task<> resumeAfterSessionLoss(QString peerId) override;
    QCoro::Task<> flush() override;
    QCoro::Task<std::shared_ptr<const wendl::PrivateGroup>> create(QString name,
                                                                  QList<wendl::PeerProfile> members) override;
    QCoro::Task<> decide(QString groupId, bool accept) override;
    QCoro::Task<> leave(QString groupId) override;
    QCoro::Task<> markRead(QString groupId, std::optional<QSet<QString>> messageIds) override;
    QCoro::Task<QString> post(QString groupId, QString text, wendl::GroupPostRequest request) override;
    QCoro::Task<> retryArrival(QString groupId, QString messageId, std::int64_t epoch) override;
    QCoro::Task<> sendTalkieFloor(QString groupId, wendl::TalkieFloorSignal signal,
                                  std::function<bool()> stillCurrent) override;

    wendl::PrivateGroupEngine &engine() { return *engine_; }

private:
    std::unique_ptr<wendl::PrivateGroupEngine> engine_;
};

// The listing of one engine record.
PrivateGroup groupListing(const wendl::PrivateGroup &record);
// The same, carrying the record itself.
PrivateGroup groupListing(const std::shared_ptr<const wendl::PrivateGroup> &record);

// Builds the real engine; what the application hands the transport.
GroupEngineFactory privateGroupEngines();

} // namespace wendloper
