/*
 * Puts a mesh router on top of database-backed stores and turns its callbacks into plain data a
 * test can read. create() waits for the shared database factory and a fresh identity; the
 * constructor then calls open(), which builds the database, the stores and the router in that
 * order. Callbacks that report something append to the node's recorders, and callbacks that ask
 * something read the node's fields at that moment, so a test can change answers while the router
 * runs.
 */
#include "testing/mesh_test_node.h"

#include "platform/database_platform.h"

namespace wendloper {
namespace {

// The slot is empty until create() fills it; later nodes then share the same factory.
std::shared_ptr<const DatabaseFactory> &factorySlot()
{
    static std::shared_ptr<const DatabaseFactory> factory;
    return factory;
}

} // namespace

QCoro::Task<std::unique_ptr<MeshTestNode>> MeshTestNode::create(MeshTestClock &clock, QString directory)
{
    if (!factorySlot()) {
        factorySlot() = co_await initializeDatabasePlatform();
    }
    std::unique_ptr<wendl::MeshIdentity> identity = co_await wendl::MeshIdentity::create();
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<MeshTestNode> node(new MeshTestNode(clock, std::move(directory), std::move(identity)));
    co_return node;
}

MeshTestNode::MeshTestNode(MeshTestClock &clock, QString directory,
                           std::unique_ptr<wendl::MeshIdentity> identity)
    : clock_(clock), directory_(std::move(directory)), identity_(std::move(identity))
{
    ownProfile.name = QStringLiteral("Node");
    open();
}

MeshTestNode::~MeshTestNode() = default;

wendl::PeerProfile MeshTestNode::profile() const
{
    // Id and keys come from the identity, so values a test puts into those two fields of
    // ownProfile do not show up here.
    wendl::PeerProfile profile = ownProfile;
    profile.id = identity_->id();
    profile.identity = identity_->publicKeys();
    return profile;
}

QString MeshTestNode::databasePath() const
{
    return directory_ + QLatin1Char('/') + DatabaseService::fileName();
}

// Any former router must be gone before this runs, because it holds raw pointers to the stores
// replaced here.
void MeshTestNode::open()
{
    const QString directory = directory_;
    database_ = std::make_unique<DatabaseService>(
        databaseConnection(factorySlot(), [directory]() -> QCoro::Task<QString> { co_return directory; }),
        clock_.time);
    queueStore_ = std::make_unique<DatabaseMeshStore>(*database_);
    publicStore_ = std::make_unique<PublicMeshStore>(*database_);
    flagStore_ = std::make_unique<FeatureMeshStore>(QStringLiteral("area_flags"), *database_);
    updateStore_ = std::make_unique<FeatureMeshStore>(QStringLiteral("area_updates"), *database_);

    wendl::MeshRouterDeps deps;
    deps.localAddresses = [] { return QStringList(); };
    deps.areaVoiceAvailable = [this] { return areaVoiceAvailable; };
    deps.publicTunnelEgress = [] { return wendl::MeshRouterDeps::PublicTunnelEgress(); };
    deps.now = [this] { return clock_.time.now(); };
    // The node keeps ownership. router_ is declared last, so it is destroyed before the stores and
    // the identity it points to.
    deps.flagStore = flagStore_.get();
    deps.identity = identity_.get();
    deps.onData = [this](wendl::MeshPeer peer, QByteArray payload) -> QCoro::Task<> {
        deliveries.push_back({std::move(peer), std::move(payload)});
        co_return;
    };
    deps.onLinkUnresponsive = [this](const QString &linkId) { unresponsiveLinks.push_back(linkId); };
    deps.onAreaPost = [this](const wendl::AreaPost &post) -> QCoro::Task<> {
        areaPosts.push_back(post);
        co_return;
    };
    deps.onCustody = [this](QString packetId, std::optional<QString> reference, int count) -> QCoro::Task<> {
        custodyNotices.push_back({std::move(packetId), std::move(reference), count});
        co_return;
    };
    deps.onTalkieFloor = [this](const wendl::PeerProfile &, const wendl::TalkieFloorSignal &) { ++talkieFloors; };
    deps.ownProfile = [this] { return ownProfile; };
    deps.publicStore = publicStore_.get();
    deps.contactId = [this](const wendl::PeerProfile &sender) -> std::optional<QString> {
        // Keys win over the claimed id: a sender that claims "x" with keys yielding "y" is looked
        // up as "y".
        const QString id = sender.identity ? wendl::MeshIdentity::publicId(*sender.identity) : sender.id;
        const auto it = contacts.constFind(id);
        return it == contacts.constEnd() ? std::nullopt : std::optional<QString>(*it);
    };
    deps.ownRecipient = [this](const QString &id) -> const wendl::MeshIdentity * {
        // This reads router_, which is assigned at the end of open(), so the lookup works from
        // then on.
        if (id == router_->identity().id()) {
            return &router_->identity();
        }
        for (const wendl::MeshIdentity *alias : aliases) {
            if (alias->id() == id) {
                return alias;
            }
        }
        return nullptr;
    };
    deps.queueStore = queueStore_.get();
    deps.updateStore = updateStore_.get();
    deps.time = &clock_.time;
    // All nodes draw from the clock's one generator, so the values depend on the seed and on the
    // order of the draws.
    deps.jitter = [this] { return clock_.jitter(); };
    router_ = std::make_unique<wendl::MeshRouter>(std::move(deps));
}

// Recorders, scripted answers and identity are kept. The new router is not started; the test calls
// start() again.
QCoro::Task<> MeshTestNode::restart()
{
    if (!router_->isDisposed()) {
        co_await router_->dispose();
    }
    router_.reset();
    co_await database_->close();
    open();
}

} // namespace wendloper
