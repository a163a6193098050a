/*
 * Gates what passes between the mesh router and the Bitchat side, and holds each permission open
 * to question after it is given. Incoming packets and ingress claims are checked once and handed
 * straight to the router. Publications and SOS copies run later, so they carry a predicate that
 * repeats the checks through a weak reference to the bridge. The bridge must therefore be owned by
 * a shared_ptr: without one, weak_from_this yields an empty reference and every such predicate
 * answers false.
 */
#include "transport/bitchat/bitchat_public_bridge.h"

#include "service/account/community_policy_service.h"
#include "service/contacts/blacklist_service.h"
#include "transport/bitchat/bitchat_sos_copy_lease.h"
#include "transport/bitchat/bitchat_tunnel.h"

#include "core/errors.h"
#include "mesh/mesh_router.h"

namespace wendloper {

namespace {

// Taking `work` by value keeps the callable and its captures in the coroutine frame until the
// future it returned has finished.
QCoro::Task<> awaitWork(std::function<wendl::Future<void>()> work)
{
    wendl::Future<void> done = work();
    co_await done;
}

} // namespace

BitchatPublicBridge::BitchatPublicBridge(TransportContext context, BitchatPublicBridgePort &port,
                                         const BitchatTunnel &tunnel)
    : context_(std::move(context)), port_(port), tunnel_(tunnel)
{
}

// The mesh is tested here, so a caller that sees true may dereference context_.mesh in the same
// step. The answer does not hold across a co_await.
bool BitchatPublicBridge::open() const
{
    return !context_.closed() && !port_.disposing() && context_.mesh.isSet() &&
           context_.dependencies.login->communicationAllowed() && !port_.restrictedContacts();
}

bool BitchatPublicBridge::usesDatabase(const DatabaseService &database) const
{
    return context_.dependencies.database == &database;
}

std::optional<QString> BitchatPublicBridge::signedInUserId() const
{
    const QString id = context_.dependencies.login->deviceId();
    if (id.isEmpty()) {
        return std::nullopt;
    }
    return id;
}

bool BitchatPublicBridge::claimBitchatPublicIngress(const QString &sourceId, bool counted, const QString &linkId)
{
    // The order matters: open() proves the mesh is set before it is dereferenced, and a closed
    // bridge uses up none of the router's rate.
    return open() && context_.mesh->claimExternalPublicIngress(sourceId, counted, linkId);
}

QCoro::Task<> BitchatPublicBridge::receive(std::shared_ptr<BitchatTunnelOwner> runtime, QString linkId,
                                           std::shared_ptr<const wendl::MeshPublicTunnelPacket> packet)
{
    // Comparing with the tunnel's present owner drops packets from an owner that has since been
    // replaced. Login and contact restrictions, which open() asks about, are not consulted here.
    if (!runtime || runtime != tunnel_.owner() || context_.closed() || port_.disposing() || port_.shuttingDown() ||
        !context_.mesh.isSet() || !packet) {
        co_return;
    }
    QCoro::Task<> received = context_.mesh->receivePublicTunnel(std::move(linkId), std::move(packet));
    co_await std::move(received);
}

QCoro::Task<> BitchatPublicBridge::publish(std::function<bool()> live, std::function<QCoro::Task<>()> publication)
{
    if (!context_.mesh.isSet()) {
        wendl::raise<wendl::StateError>("External public publication retired");
    }
    const std::weak_ptr<const BitchatPublicBridge> weak = weak_from_this();
    // The router gets a predicate in place of a single answer, so consent withdrawn while the
    // publication waits can still stop it. An empty `live` counts as refusal, and so does a bridge
    // that is gone.
    std::function<bool()> allowed = [weak, live]() {
        const std::shared_ptr<const BitchatPublicBridge> self = weak.lock();
        return self && self->open() && self->context_.dependencies.login->discoverable() && live && live();
    };
    QCoro::Task<> published = context_.mesh->publishExternalPublic(std::move(allowed), std::move(publication));
    co_await std::move(published);
}

wendl::Future<void> BitchatPublicBridge::publishBitchatPublic(std::function<bool()> live,
                                                              std::function<wendl::Future<void>()> work)
{
    // `work` is copied into each task, so the publication does not depend on this call's arguments
    // once it returns.
    std::function<QCoro::Task<>()> publication = [work]() { return awaitWork(work); };
    return wendl::share(publish(std::move(live), std::move(publication)));
}

// Runs once when the copy is borrowed and again whenever the lease asks. `author` and `account`
// are the values seen at borrowing: if the user signs in as someone else, or the alias now maps to
// another contact id, the comparison fails and the copy is refused.
bool BitchatPublicBridge::sosAdmitted(const std::shared_ptr<BitchatTunnelOwner> &runtime, const wendl::AreaPost &post,
                                      const QString &author, const QString &account) const
{
    const TransportLogin &login = *context_.dependencies.login;
    if (!runtime || runtime != tunnel_.owner() || port_.shuttingDown() || !open() || !login.discoverable() ||
        login.deviceId() != account) {
        return false;
    }
    const QString alias = post.profile().id;
    if (port_.areaAuthorId(alias) != author || context_.blocked(alias) || context_.blocked(author) ||
        port_.authorMuted(alias, author)) {
        return false;
    }
    const CommunityPolicyService *policy = context_.dependencies.communityPolicy;
    // A missing policy service hides nothing. An update is refused too when the post it refers to
    // is hidden, even if its own id is not.
    if (policy && (policy->isHidden(post.id()) || (post.update() && policy->isHidden(post.update()->ref)))) {
        return false;
    }
    return true;
}

std::shared_ptr<BitchatSosCopyLease>
BitchatPublicBridge::borrowSosCopy(const std::shared_ptr<BitchatTunnelOwner> &runtime, const wendl::AreaPost &post)
{
    const QString author = port_.areaAuthorId(post.profile().id);
    const QString account = context_.dependencies.login->deviceId();
    if (!sosAdmitted(runtime, post, author, account)) {
        return nullptr;
    }
    const std::weak_ptr<const BitchatPublicBridge> weakSelf = weak_from_this();
    const std::weak_ptr<BitchatTunnelOwner> weak = runtime;
    // The predicate owns copies of the post and both ids but holds the bridge and the owner
    // weakly, so an outstanding lease keeps neither alive.
    auto lease = std::make_shared<BitchatSosCopyLease>([weakSelf, weak, post, author, account]() {
        const std::shared_ptr<const BitchatPublicBridge> self = weakSelf.lock();
        const std::shared_ptr<BitchatTunnelOwner> owner = weak.lock();
        return self && owner && self->sosAdmitted(owner, post, author, account);
    });
    const std::weak_ptr<BitchatSosCopyLease> held = lease;
    // The connections hold the lease weakly, so a signal cannot prolong it. The result of
    // current() is dropped, as the call is made to have the lease ask its predicate again as soon
    // as a block or a hidden item changes.
    const auto recheck = [held]() {
        if (const std::shared_ptr<BitchatSosCopyLease> live = held.lock()) {
            live->current();
        }
    };
    if (CommunityPolicyService *policy = context_.dependencies.communityPolicy) {
        lease->observe(QObject::connect(policy, &CommunityPolicyService::hiddenContentIdsChanged, policy, recheck));
        lease->observe(QObject::connect(policy, &CommunityPolicyService::mutedAuthorIdsChanged, policy, recheck));
    }
    BlacklistService *blocks = context_.dependencies.blacklist;
    lease->observe(QObject::connect(blocks, &BlacklistService::blacklistChanged, blocks, recheck));
    return lease;
}

} // namespace wendloper
