#pragma once

// One mesh node for tests: a router with its own identity over a real SQLite file (through the
// real DatabaseService and mesh stores), recorders for every callback it makes, and scripted
// answers for the lookups it asks. Reopening the file is a restart. All nodes of a test share one
// MeshTestClock.

#include "mesh/mesh_router.h"
#include "service/storage/database_mesh_store.h"
#include "service/storage/database_service.h"
#include "service/storage/feature_mesh_store.h"

#include "core/time_source.h"
#include "mesh/area/public_area.h"
#include "identity/mesh_identity.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <vector>

namespace wendloper {

// The one manual clock and the seeded retry jitter of every node in a test.
class MeshTestClock {
public:
    explicit MeshTestClock(std::uint32_t seed = 7) : seed_(seed), random_(seed) {}

    wendl::ManualTimeSource time;
    std::uint32_t seed() const { return seed_; }
    wendl::Micros jitter() { return std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 249)(random_)); }

private:
    std::uint32_t seed_;
    std::mt19937 random_;
};

class MeshTestNode {
public:
    struct Delivery {
        wendl::MeshPeer peer;
        QByteArray payload;
    };
    struct CustodyNotice {
        QString packetId;
        std::optional<QString> localReference;
        int count = 0;
    };

    // A node whose database file lives in `directory` (created there on first use).
    static QCoro::Task<std::unique_ptr<MeshTestNode>> create(MeshTestClock &clock, QString directory);
    ~MeshTestNode();

    wendl::MeshRouter &router() { return *router_; }
    const wendl::MeshIdentity &identity() const { return *identity_; }
    QString id() const { return identity_->id(); }
    // The profile others know this node by: its id and public keys.
    wendl::PeerProfile profile() const;
    DatabaseService &database() { return *database_; }
    DatabaseMeshStore &queueStore() { return *queueStore_; }
    QString databasePath() const;

    QCoro::Task<> start() { return router_->start(); }
    // Disposes the router, closes the database and opens the same file with a new router.
    QCoro::Task<> restart();

    // Scripted answers.
    bool areaVoiceAvailable = false;
    // Contact key per sender id; absent: a stranger.
    QHash<QString, QString> contacts;
    // Own identities besides the current one (retired aliases still answered for).
    std::vector<const wendl::MeshIdentity *> aliases;
    wendl::PeerProfile ownProfile;

    // Recorders.
    std::vector<Delivery> deliveries;
    std::vector<QString> unresponsiveLinks;
    std::vector<CustodyNotice> custodyNotices;
    // Posts handed to the area, in order.
    std::vector<wendl::AreaPost> areaPosts;
    int talkieFloors = 0;

private:
    MeshTestNode(MeshTestClock &clock, QString directory, std::unique_ptr<wendl::MeshIdentity> identity);
    void open();

    MeshTestClock &clock_;
    QString directory_;
    std::unique_ptr<wendl::MeshIdentity> identity_;
    std::unique_ptr<DatabaseService> database_;
    std::unique_ptr<DatabaseMeshStore> queueStore_;
    std::unique_ptr<PublicMeshStore> publicStore_;
    std::unique_ptr<FeatureMeshStore> flagStore_;
    std::unique_ptr<FeatureMeshStore> updateStore_;
    std::unique_ptr<wendl::MeshRouter> router_;
};

} // namespace wendloper
