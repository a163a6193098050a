#pragma once

// Doubles of the services the transport service reads: each answers from public fields a test
// sets and records what it was told.

#include "transport/ports/transport_ports.h"

#include "core/async.h"
#include "platform/secure_store.h"

#include <QHash>
#include <QProperty>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <set>
#include <vector>

namespace wendloper {

class FakeBlacklistService final : public BlacklistService {
public:
    void init() override {}
    bool isBlacklisted(const QString &peerId) const override { return blocked.value().contains(peerId); }
    QBindable<QStringList> bindableBlacklist() override { return &blocked; }
    QCoro::Task<> add(QString peerId) override
    {
        QStringList ids = blocked.value();
        if (!ids.contains(peerId)) {
            ids.append(peerId);
            blocked = ids;
        }
        co_return;
    }
    QCoro::Task<> remove(QString peerId) override
    {
        QStringList ids = blocked.value();
        ids.removeAll(peerId);
        blocked = ids;
        co_return;
    }
    QProperty<QStringList> blocked;
};

// Adds and removals land in `trusted`, each recorded in `calls`; `onAdd` runs inside the add (a
// reset arriving during the write).
class FakeTrustedPeersService final : public TrustedPeersService {
public:
    void init() override {}
    QCoro::Task<> add(QString peerId) override;
    QCoro::Task<> remove(QString peerId) override;
    bool isTrusted(const QString &peerId) const override { return trusted.contains(peerId); }

    std::set<QString> trusted;
    std::vector<QString> calls;
    std::function<void(const QString &peerId)> onAdd;
};

class FakeTransportLogin final : public TransportLogin {
public:
    explicit FakeTransportLogin(QString id = QStringLiteral("device-local"), QString name = QStringLiteral("Ada"))
        : id(std::move(id)), name(std::move(name))
    {
    }
    QString deviceId() const override { return id; }
    QString nickname() const override { return name; }
    bool communicationAllowed() const override { return allowed; }
    QString gender() const override { return genderCode; }
    bool shareGender() const override { return sharesGender; }
    bool discoverable() const override { return visible; }
    bool isUserInfoComplete() const override { return name.value().trimmed().size() > 2; }
    AgeGateService *ageGate() const override { return gate; }
    QBindable<bool> bindableCommunicationAllowed() const override { return &allowed; }
    QBindable<QString> bindableUsername() const override { return &name; }
    QBindable<QString> bindableGender() const override { return &genderCode; }
    QBindable<bool> bindableDiscoverable() const override { return &visible; }
    QBindable<bool> bindableShareGender() const override { return &sharesGender; }

    QString id;
    // Mutable: the port hands out its signals from const members.
    mutable QProperty<QString> name;
    mutable QProperty<bool> allowed{true};
    mutable QProperty<QString> genderCode;
    mutable QProperty<bool> sharesGender{false};
    mutable QProperty<bool> visible{true};
    AgeGateService *gate = nullptr;
};

// A secure store in memory whose reads can be held back: while `holdReads` is set every read
// waits until releaseReads() (or forever), so a store that never answers can be shown. While
// `failWrites` is set every write fails and stores nothing.
class FakeSecureStore final : public wendl::SecureStore {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;
    // Lets the held reads answer from the entries as they are now.
    void releaseReads();
    // Lets the held writes go on, in the order they came.
    void releaseWrites();

    bool holdReads = false;
    bool holdWrites = false;
    bool failWrites = false;
    int reads = 0;
    int writes = 0;
    QHash<QString, QString> entries;

private:
    std::vector<wendl::Completer<void>> heldReads_;
    std::vector<wendl::Completer<void>> heldWrites_;
};

// A group engine whose start succeeds with `groupsAtStart` or throws `startError`.
class FakeGroupEngine final : public TransportGroupEngine {
public:
    explicit FakeGroupEngine(GroupEngineValues values) : values(std::move(values)) {}
    QCoro::Task<> clearHistory() override { co_return; }
    QCoro::Task<> start() override;
    QCoro::Task<> close() override { co_return; }
    QList<PrivateGroup> groups() const override { return groupsAtStart; }
    std::shared_ptr<const wendl::PrivateGroup> groupRecord(const QString &) const override { return nullptr; }
    QSet<QString> quarantinedGroups() const override { return {}; }
    bool hasQuarantinedData() const override { return quarantined; }
    QCoro::Task<> receive(wendl::PeerProfile contact, QByteArray frame, std::function<bool()>) override
    {
        received.push_back({contact.id, frame});
        co_return;
    }
    QCoro::Task<> resumeAfterSessionLoss(QString peerId) override
    {
        resumed.push_back(peerId);
        co_return;
    }
    // Counts the flush; fails with `flushError` when set.
    QCoro::Task<> flush() override;

    GroupEngineValues values;
    QList<PrivateGroup> groupsAtStart;
    bool quarantined = false;
    std::optional<QString> startError;
    std::vector<std::pair<QString, QByteArray>> received;
    std::vector<QString> resumed;
    int flushes = 0;
    std::optional<QString> flushError;
};

} // namespace wendloper
