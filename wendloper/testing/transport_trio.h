#pragma once

// Three transport stacks A, B and C on one manual clock, their routers joined A–B and B–C on the
// router link hub, so that A reaches C only through B. A and C are mutual contacts with
// conversation consent and pinned identities (or strangers, to pair); B is a stranger to both. Every router's data handler
// is spied on. A private Noise session pair between A and C, made over an in-memory session link,
// can be adopted on both sides.

#include "testing/memory_fast_lanes.h"
#include "testing/messaging_pair.h"
#include "testing/transport_service_test_access.h"
#include "testing/transport_test_stack.h"
#include "transport/contacts/contact_standing.h"
#include "transport/local/local_sessions.h"

#include "core/time_source.h"
#include "support/mesh_link_hub.h"
#include "support/mesh_router_spy.h"
#include "support/secure_session_harness.h"

#include <array>
#include <memory>
#include <vector>

namespace wendloper::test {

class TransportTrio {
public:
    enum Node { a = 0, b = 1, c = 2 };

    static inline const QString kLinkAB = QStringLiteral("hub:ab");
    static inline const QString kLinkBC = QStringLiteral("hub:bc");
    // With memory lanes only, while a lane opens: A and C meet directly, as a hotspot lane wants
    // a neighbour.
    static inline const QString kLinkAC = QStringLiteral("hub:ac");

    // Whether A and C begin as mutual contacts or as strangers that still have to pair.
    enum class Start { contacts, strangers };

    // Whether A and C have fast lanes over an in-memory medium (A joins, C hosts), with a
    // messaging device behind C that takes the files lanes are opened for; or no fast lanes.
    enum class Lanes { none, memory };

    // Builds and joins the three stacks; every step runs to its end on the shared clock.
    // `ui`, when given, is every stack's AppUi; `groupEnginesOfC`, when given, builds C's group engine.
    explicit TransportTrio(Start start = Start::contacts, AppUi *ui = nullptr, Lanes lanes = Lanes::none,
                           GroupEngineFactory groupEnginesOfC = {});
    // Shuts the services down, then lets the hub and the stacks go.
    ~TransportTrio();
    TransportTrio(const TransportTrio &) = delete;
    TransportTrio &operator=(const TransportTrio &) = delete;

    TransportTestStack &stack(Node node) { return *stacks_[node]; }
    TransportService &service(Node node) { return *stacks_[node]->service; }
    ContactStanding &contacts(Node node) { return TransportServiceTestAccess::contactStanding(service(node)); }
    LocalSessions &local(Node node) { return TransportServiceTestAccess::localSessions(service(node)); }
    wendl::MeshRouter &router(Node node) { return TransportServiceTestAccess::meshRouter(service(node)); }
    wendl::MeshRouterSpy &spy(Node node) { return *spies_[node]; }
    wendl::MeshLinkHub &hub() { return *hub_; }
    // The private (contact) id and the current alias id of a node.
    QString id(Node node) { return service(node).meshIdentity().id(); }
    QString alias(Node node) { return service(node).publicDiscoveryId(); }

    // Maps `peer` to "mesh:<its alias>" in `node`'s connection service.
    void mapMeshEndpoint(Node node, Node peer);
    // Both routers announce themselves again and the announcements travel.
    void announceAll();
    // Moves the shared clock in small steps so that relays, jitter and receipts run.
    void pump(wendl::Micros total = std::chrono::seconds(2));

    // A connected session pair between A (initiator) and C over an in-memory link, adopted as A's
    // private session for C and C's for A under one token, replacing the sessions adopted before.
    // Every pair lives as long as the trio.
    void adoptNoise();
    wendl::SecureSession *noiseSession(Node node);
    // Runs the pairing of both sides of `pair` to connected; std::logic_error when it does not get there.
    static void connectPair(wendl::test::SessionPairHarness &pair);
    QString noiseToken() const { return noiseToken_; }

    // The data frames `from` wrote on its links since the trio was built.
    int dataFramesWrittenBy(Node from) const;

    // With memory lanes, A opens a fast lane to C over a direct link, which goes again once the
    // lane stands (or not), so A reaches C only through B as before; the lease once both hold the
    // lane, or none.
    std::shared_ptr<FastLaneLease> openFastLane();
    // The link end of A's or C's side of the lane opened last.
    const std::shared_ptr<MemoryFastLaneLink> &laneLink(Node node) const { return lanes_.lastLink(node == a ? 0 : 1); }

    wendl::ManualTimeSource time;

private:
    void bindContacts();

    MemoryFastLanes lanes_;
    QTemporaryDir messagingFolder_;
    std::unique_ptr<MessagingDevice> messagingC_;
    std::array<TransportTestPlatform, 3> platforms_;
    std::array<std::unique_ptr<TransportTestStack>, 3> stacks_;
    std::unique_ptr<wendl::MeshLinkHub> hub_;
    std::array<std::unique_ptr<wendl::MeshRouterSpy>, 3> spies_;
    std::vector<std::unique_ptr<wendl::test::SessionPairHarness>> noisePairs_;
    QString noiseToken_;
};

} // namespace wendloper::test
