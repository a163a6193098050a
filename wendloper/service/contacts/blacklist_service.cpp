/*
 * Keeps the list of blocked peers in memory and in the preference store. add() and remove() queue
 * change() on one serial chain and act on its answer: only a real change goes on to withdraw trust
 * or refresh discovery. init() has to come first, because change() writes the whole list from
 * memory and would otherwise replace the stored one.
 */
#include "service/contacts/blacklist_service.h"

#include "platform/preference_store.h"
#include "service/contacts/trusted_peers_service.h"
#include "service/shell/shell_ports.h"
#include "service/core/stored_preference.h"

#include "core/errors.h"

namespace wendloper {

BlacklistService::BlacklistService(PreferenceStore &preferences, TrustedPeersService &trustedPeers,
                                   Discovery discovery)
    : preferences_(&preferences), trustedPeers_(&trustedPeers), discovery_(std::move(discovery))
{
}

BlacklistService::~BlacklistService() = default;

void BlacklistService::init()
{
    blacklist_ = storedTextList(*preferences_, QString::fromLatin1(kKey)).value_or(QStringList());
}

bool BlacklistService::isBlacklisted(const QString &peerId) const
{
    return blacklist_.value().contains(peerId);
}

QCoro::Task<bool> BlacklistService::change(QString peerId, bool blocked)
{
    // Read inside the queued step, not in add() or remove(), so it includes the changes queued
    // earlier.
    QStringList list = blacklist_.value();
    // Unblocking a peer that is not listed compares false with false and ends here without a
    // write.
    if (list.contains(peerId) == blocked) {
        co_return false;
    }
    if (blocked) {
        list.append(peerId);
    } else {
        list.removeAll(peerId);
    }
    QCoro::Task<bool> writing = preferences_->setStringList(QString::fromLatin1(kKey), list);
    if (!co_await std::move(writing)) {
        wendl::raise<wendl::StateError>(blocked ? kBlockUnsavedMessage : kUnblockUnsavedMessage);
    }
    // Published only after the store accepted it, so a refused write leaves readers with the old
    // list.
    blacklist_ = list;
    co_return true;
}

QCoro::Task<> BlacklistService::add(QString peerId)
{
    const wendl::Future<bool> changed = changes_.run<bool>([this, peerId] { return change(peerId, true); });
    if (!co_await changed) {
        co_return;
    }
    // A blocked peer is never trusted.
    QCoro::Task<> untrusting = trustedPeers_->remove(peerId);
    co_await std::move(untrusting);
}

QCoro::Task<> BlacklistService::remove(QString peerId)
{
    const wendl::Future<bool> changed = changes_.run<bool>([this, peerId] { return change(peerId, false); });
    if (!co_await changed) {
        co_return;
    }
    // Both an empty callback and a null result mean there is nothing to refresh.
    if (DiscoveryRefresh *discovery = discovery_ ? discovery_() : nullptr) {
        QCoro::Task<> refreshing = discovery->refreshDiscovery();
        co_await std::move(refreshing);
    }
}

QCoro::Task<> BlacklistService::onClose()
{
    const wendl::Future<void> idle = changes_.idle();
    co_await idle.settled();
    co_await AppLifecycle::onClose();
}

} // namespace wendloper
