/*
 * Keeps the list of trusted peers, changing it in memory at once and queueing the write to the
 * preference store. add() and remove() both pass through writeList(), whose writes run one at a
 * time. init() has to come first, since a write replaces the whole stored list with the one in
 * memory.
 */
#include "service/contacts/trusted_peers_service.h"

#include "platform/preference_store.h"
#include "service/core/stored_preference.h"

namespace wendloper {

TrustedPeersService::TrustedPeersService(PreferenceStore &preferences) : preferences_(&preferences) {}

TrustedPeersService::~TrustedPeersService() = default;

void TrustedPeersService::init()
{
    trustedPeers_ = storedTextList(*preferences_, QString::fromLatin1(kKey)).value_or(QStringList());
}

bool TrustedPeersService::isTrusted(const QString &peerId) const
{
    return trustedPeers_.value().contains(peerId);
}

QCoro::Task<> TrustedPeersService::add(QString peerId)
{
    QStringList list = trustedPeers_.value();
    if (list.contains(peerId)) {
        co_return;
    }
    list.append(peerId);
    // Set before the first suspension, so isTrusted() already gives the new answer while the write
    // waits its turn.
    trustedPeers_ = list;
    const wendl::Future<void> written = writes_.run<void>([this] { return writeList(); });
    co_await written;
}

QCoro::Task<> TrustedPeersService::remove(QString peerId)
{
    QStringList list = trustedPeers_.value();
    // Leaving early for an unlisted peer avoids both a change signal and a needless write.
    if (!list.contains(peerId)) {
        co_return;
    }
    list.removeAll(peerId);
    trustedPeers_ = list;
    const wendl::Future<void> written = writes_.run<void>([this] { return writeList(); });
    co_await written;
}

// Each queued write stores the list as it stands when its turn comes, so the last write holds
// every change made before it.
QCoro::Task<> TrustedPeersService::writeList()
{
    QCoro::Task<bool> writing = preferences_->setStringList(QString::fromLatin1(kKey), trustedPeers_.value());
    co_await std::move(writing);
}

QCoro::Task<> TrustedPeersService::onClose()
{
    // The queue drains before the base marks the service closed.
    const wendl::Future<void> idle = writes_.idle();
    co_await idle.settled();
    co_await AppLifecycle::onClose();
}

} // namespace wendloper
