#pragma once

// Recording doubles of the services the message repository calls while it erases history. Each
// appends what it was called with to a shared log ("-" for an absent value), runs the rest of the
// erasure inside, and appends its end once the rest has succeeded.

#include "service/messaging/message_repository_participants.h"
#include "service/shell/shell_ports.h"

#include <QStringList>

namespace wendloper {

class FakeNotificationActionErasure final : public NotificationActionErasure {
public:
    explicit FakeNotificationActionErasure(QStringList &log) : log_(log) {}
    QCoro::Task<> duringHistoryErasure(HistoryErasureAction action, std::optional<NotificationScope> scope,
                                       std::optional<QString> target, std::optional<QString> reference) override;

private:
    QStringList &log_;
};

class FakeSosHistoryParticipant final : public SosHistoryParticipant {
public:
    explicit FakeSosHistoryParticipant(QStringList &log) : log_(log) {}
    QCoro::Task<> duringHistoryErasure(HistoryErasureAction action, std::optional<QString> contactId,
                                       std::optional<QString> messageId) override;

private:
    QStringList &log_;
};

class FakeArrivalRuntime final : public ArrivalHistoryParticipant {
public:
    explicit FakeArrivalRuntime(QStringList &log) : log_(log) {}
    QCoro::Task<> eraseHistory(ArrivalErasureAction action, std::optional<QString> peerId,
                               std::optional<QString> messageId) override;
    bool hasActiveHistory(const std::optional<QString> &peerId) const override
    {
        return peerId ? activePeers.contains(*peerId) : !activePeers.isEmpty();
    }

    // The peers with an active check-in.
    QStringList activePeers;

private:
    QStringList &log_;
};

class FakeMessageFileHistory final : public MessageFileHistory {
public:
    explicit FakeMessageFileHistory(QStringList &log) : log_(log) {}
    QCoro::Task<> duringFileHistoryErasure(HistoryErasureAction action) override;

private:
    QStringList &log_;
};

class FakeSafetyStatusErasure final : public SafetyStatusErasure {
public:
    explicit FakeSafetyStatusErasure(QStringList &log) : log_(log) {}
    QCoro::Task<> clearPending() override;

private:
    QStringList &log_;
};

class FakePrivateGroupEngine final : public PrivateGroupEngine {
public:
    explicit FakePrivateGroupEngine(QStringList &log) : log_(log) {}
    QCoro::Task<> clearHistory() override;

private:
    QStringList &log_;
};

// The group engine counts as started while `groupsLoaded` is set.
class FakeTransportHistory final : public TransportHistory {
public:
    explicit FakeTransportHistory(QStringList &log) : log_(log), groups_(log) {}
    bool groupsLoaded = true;
    bool groupEngineStarted() const override { return groupsLoaded; }
    PrivateGroupEngine &groupEngine() override { return groups_; }
    QCoro::Task<> clearAreaHistory() override;

private:
    QStringList &log_;
    FakePrivateGroupEngine groups_;
};

// The login controller's profile gate, with a known device id.
class FakeLoginController final : public ProfileGate {
public:
    explicit FakeLoginController(QString deviceId) : deviceId_(std::move(deviceId)) {}
    QBindable<bool> bindableProfileLoading() override { return &loading_; }
    QBindable<bool> bindableUserInfoComplete() override { return &complete_; }
    QBindable<QString> bindableLocalDeviceId() override { return &deviceId_; }
    bool canCommunicate() const override { return false; }

private:
    QProperty<QString> deviceId_;
    QProperty<bool> loading_{false};
    QProperty<bool> complete_{true};
};

} // namespace wendloper
