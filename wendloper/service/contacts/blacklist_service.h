#pragma once

#include "service/core/app_lifecycle.h"
#include "service/messaging/messaging_peers.h"

#include "core/async.h"

#include <QCoro/QCoroTask>
#include <QProperty>
#include <QString>
#include <QStringList>

#include <functional>

namespace wendloper {

class DiscoveryRefresh;
class PreferenceStore;
class TrustedPeersService;

// The peers the user has blocked, in the order of blocking ("blacklist"). Every change is written
// whole before the list changes in memory; changes run one after another, so overlapping ones all
// persist.
class BlacklistService : public AppLifecycle, public BlockList {
    Q_OBJECT
    Q_PROPERTY(QStringList blacklist READ blacklist NOTIFY blacklistChanged BINDABLE bindableBlacklist)

public:
    static constexpr const char *kKey = "blacklist";
    static constexpr const char *kBlockUnsavedMessage = "Block could not be saved";
    static constexpr const char *kUnblockUnsavedMessage = "Unblock could not be saved";

    // The devices controller, while one is registered.
    using Discovery = std::function<DiscoveryRefresh *()>;

    // `preferences` and `trustedPeers` must outlive the service.
    BlacklistService(PreferenceStore &preferences, TrustedPeersService &trustedPeers, Discovery discovery = {});
    ~BlacklistService() override;

    // Reads the stored list (absent: empty). FormatError when the key holds another type.
    virtual void init();
    bool isBlacklisted(const QString &peerId) const override;
    // Blocks the peer and then removes it from the trusted peers. StateError "Block could not be
    // saved" when the store refuses; the list is then unchanged.
    virtual QCoro::Task<> add(QString peerId);
    // Unblocks the peer and then refreshes discovery. StateError "Unblock could not be saved".
    virtual QCoro::Task<> remove(QString peerId);
    // Waits for the queued changes.
    QCoro::Task<> onClose() override;

    QStringList blacklist() { return bindableBlacklist().value(); }
    virtual QBindable<QStringList> bindableBlacklist() { return &blacklist_; }

Q_SIGNALS:
    void blacklistChanged();

protected:
    // For a subclass that answers every call itself.
    BlacklistService() = default;

private:
    // Writes the changed list and then publishes it; false when the peer needed no change.
    QCoro::Task<bool> change(QString peerId, bool blocked);

    PreferenceStore *preferences_ = nullptr;
    TrustedPeersService *trustedPeers_ = nullptr;
    Discovery discovery_;
    wendl::SerialChain changes_;
    Q_OBJECT_BINDABLE_PROPERTY(BlacklistService, QStringList, blacklist_, &BlacklistService::blacklistChanged)
};

} // namespace wendloper
