#pragma once

#include "service/core/app_lifecycle.h"

#include "core/async.h"

#include <QCoro/QCoroTask>
#include <QProperty>
#include <QString>
#include <QStringList>

namespace wendloper {

class PreferenceStore;

// The peers the user has verified and trusts, in the order of trusting ("trusted_peers"). A change
// takes effect in memory first and is then written whole; the outcome of the write is not checked.
class TrustedPeersService : public AppLifecycle {
    Q_OBJECT
    Q_PROPERTY(QStringList trustedPeers READ trustedPeers NOTIFY trustedPeersChanged BINDABLE bindableTrustedPeers)

public:
    static constexpr const char *kKey = "trusted_peers";

    // `preferences` must outlive the service.
    explicit TrustedPeersService(PreferenceStore &preferences);
    ~TrustedPeersService() override;

    // Reads the stored list (absent: empty). FormatError when the key holds another type.
    virtual void init();
    virtual bool isTrusted(const QString &peerId) const;
    virtual QCoro::Task<> add(QString peerId);
    virtual QCoro::Task<> remove(QString peerId);
    // Waits for the queued writes.
    QCoro::Task<> onClose() override;

    QStringList trustedPeers() const { return trustedPeers_.value(); }
    QBindable<QStringList> bindableTrustedPeers() { return &trustedPeers_; }

Q_SIGNALS:
    void trustedPeersChanged();

protected:
    // For a subclass that answers every call itself.
    TrustedPeersService() = default;

private:
    QCoro::Task<> writeList();

    PreferenceStore *preferences_ = nullptr;
    wendl::SerialChain writes_;
    Q_OBJECT_BINDABLE_PROPERTY(TrustedPeersService, QStringList, trustedPeers_,
                               &TrustedPeersService::trustedPeersChanged)
};

} // namespace wendloper
