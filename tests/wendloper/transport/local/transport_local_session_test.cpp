// Local sessions between real transport stacks over loopback WebSockets: pairing and binding,
// endpoint numbering, the committed channel, refusals, the duplicate rule and the direct packet
// receiver; nearby sessions between two stacks whose nearby facilities carry each other's payloads;
// and nearby sessions attached by hand over an in-memory link.

#include "testing/contact_fingerprints.h"
#include "testing/fake_nearby_service.h"
#include "transport/hosting/in_person_hosting.h"
#include "transport/local/local_sessions.h"
#include "testing/attached_sociable.h"
#include "testing/fake_sociable_endpoint.h"
#include "testing/messaging_pair.h"
#include "testing/transport_service_test_access.h"
#include "testing/transport_test_stack.h"
#include "transport/sociable/wave_requests.h"
#include "transport/pairing/pairing_broker.h"
#include "transport/peers/peer_directory.h"
#include "transport/social/social_links.h"

#include "codec/binary_codec.h"
#include "crypto/crypto.h"
#include "crypto/random.h"
#include "identity/discovery_identity.h"
#include "identity/mesh_identity.h"
#include "lan/app_invitation.h"
#include "lan/lan_transport.h"
#include "platform/application_state.h"
#include "platform/database_platform.h"
#include "service/shell/app_ui.h"
#include "support/async_test_support.h"
#include "support/secure_session_harness.h"
#include "support/temp_dir.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <tuple>

namespace wendloper {
namespace {

using wendl::test::run;
using wendl::test::settle;

// Real milliseconds, not the manual clock's. A wait ends as soon as its condition holds, so the
// full 15 seconds pass only when a test is about to fail.
constexpr int kWaitMs = 15000;

// What a stack's LAN sessions showed: the close reason and handshake digest of each, in order.
struct SessionLog {
    // Held by shared pointer because the signal handler in follow keeps its entry too. Replacing
    // the log, as reinstall does, leaves a handler of an older session with a valid entry to write
    // to.
    struct Entry {
        QPointer<wendl::SecureSession> session;
        bool dialled = false;
        QString digest;
        // Unset means the session has not closed. An empty string means it closed without giving a
        // reason.
        std::optional<QString> closeReason;
    };
    std::vector<std::shared_ptr<Entry>> entries;

    // Has to be called as soon as a session is announced: the digest is taken at the change to
    // connected, and a session followed after that change would keep an empty one. The session is
    // the context of the connection, so the handler goes away with it.
    void follow(wendl::SecureSession *session)
    {
        auto entry = std::make_shared<Entry>();
        entry->session = session;
        entry->dialled = session->initiator();
        entries.push_back(entry);
        QObject::connect(session, &wendl::SecureSession::states, session, [entry](wendl::SessionState state) {
            if (!entry->session) {
                return;
            }
            if (state == wendl::SessionState::connected) {
                entry->digest = entry->session->transcriptHash();
            }
            if (state == wendl::SessionState::closed) {
                // A missing reason becomes an empty string, so that closeReasons still counts the
                // session as closed.
                entry->closeReason = entry->session->closeReason().value_or(QString());
            }
        });
    }

    // Skips sessions that are still open. The order is that of arrival and not of closing, so the
    // last element belongs to the newest session among the closed ones.
    std::vector<QString> closeReasons() const
    {
        std::vector<QString> out;
        for (const auto &entry : entries) {
            if (entry->closeReason) {
                out.push_back(*entry->closeReason);
            }
        }
        return out;
    }
};

// Every Qt log message while it lives.
class MessageCapture {
public:
    // Qt takes a plain function as message handler, which is why the capture is reached through a
    // static pointer. One capture may live at a time, since a second would take over that pointer.
    // Messages are kept here and not passed on to the earlier handler.
    MessageCapture() : previous_(qInstallMessageHandler(&MessageCapture::record)) { active_ = this; }
    ~MessageCapture()
    {
        // The earlier handler comes back before the pointer is cleared, and record checks the
        // pointer as well, so a message during destruction finds either a live capture or none.
        qInstallMessageHandler(previous_);
        active_ = nullptr;
    }
    bool contains(const QString &text) const
    {
        return std::any_of(lines_.cbegin(), lines_.cend(), [&text](const QString &line) { return line.contains(text); });
    }

private:
    static void record(QtMsgType, const QMessageLogContext &, const QString &message)
    {
        if (active_) {
            active_->lines_.push_back(message);
        }
    }
    static inline MessageCapture *active_ = nullptr;
    QtMessageHandler previous_;
    QStringList lines_;
};

class LocalSessionTest : public ::testing::Test {
public:
    struct Node {
        // Declared before the stack that is created on it, so the stack is destroyed first. Code
        // that replaces the platform has to drop the stack beforehand, as reinstall does.
        std::unique_ptr<TransportTestPlatform> platform = std::make_unique<TransportTestPlatform>();
        std::unique_ptr<TransportTestStack> stack;
        FakeNearbyService nearby;
        SessionLog sessions;

        TransportService &service() const { return *stack->service; }
        ContactStanding &contacts() const { return TransportServiceTestAccess::contactStanding(*stack->service); }
        LocalSessions &local() const { return TransportServiceTestAccess::localSessions(*stack->service); }
        QString id() const { return stack->login.id; }
        wendl::MeshRouter &router() const { return TransportServiceTestAccess::meshRouter(*stack->service); }
        QString url() const
        {
            // The port is chosen when hosting starts, so it is asked for on each call. The node
            // must be hosting, because the optional port is dereferenced without a check.
            return QStringLiteral("ws://127.0.0.1:%1/wendl/v1").arg(*TransportServiceTestAccess::lanPort(service()));
        }
        wendl::SecureSession *session(const QString &endpointId) const
        {
            // Null when the node holds no session under this id, for example after it closed and
            // left the table.
            return local().sessions().value(endpointId).data();
        }
    };

    // Also called in the middle of tests that build fresh nodes for each case, followed there by
    // clearing the nodes. A node whose stack is already gone is skipped. The messaging device
    // closes last, after the services that may still hand it messages.
    void TearDown() override
    {
        for (auto &node : nodes) {
            if (node->stack) {
                run(node->service().shutdown());
            }
        }
        if (messaging) {
            run(messaging->close());
        }
    }

    // A started stack hosting on 127.0.0.1 only, on a free port, on the first node's clock.
    // With `browse`, the stack starts communication in full on the first node's local network:
    // it announces itself there and browses it. `ui`, when given, is the stack's screen.
    Node &add(const QString &id, const QString &name, bool browse = false, AppUi *ui = nullptr)
    {
        Node &node = addIdle(id, name, ui);
        launch(node, browse);
        return node;
    }

    // The node again as a new install: a fresh identity under the same device id.
    void reinstall(Node &node)
    {
        const QString id = node.id();
        const QString name = node.stack->login.name;
        // The id and the name are copied first because they live in the stack's login. Then the
        // service shuts down, the stack goes, and only after that is its platform replaced.
        run(node.service().shutdown());
        node.stack.reset();
        // The new platform would otherwise run on its own clock. The pointer leads into the
        // platform of the first node, so this helper suits later nodes and not the first, whose
        // clock the others use.
        wendl::ManualTimeSource *shared = node.platform->sharedTime;
        node.platform = std::make_unique<TransportTestPlatform>();
        node.platform->sharedTime = shared;
        // An empty log, so that the entries seen after the reinstall belong to the new identity.
        node.sessions = SessionLog();
        prepare(node, id, name);
        launch(node, false);
    }

    // A node on the first node's clock and local network, initialized but neither hosting nor
    // browsing yet.
    Node &addIdle(const QString &id, const QString &name, AppUi *ui = nullptr)
    {
        auto node = std::make_unique<Node>();
        // The first node owns the clock and the service bus, and each later one points at them.
        // Advancing the time therefore moves all nodes at once, and an announcement of one can be
        // found by another.
        if (!nodes.empty()) {
            node->platform->sharedTime = &nodes.front()->platform->time;
            node->platform->sharedBus = &nodes.front()->platform->serviceBus;
        }
        node->platform->serviceBrowsing = &node->platform->bus();
        node->platform->dialogHost = ui;
        prepare(*node, id, name);
        // The vector holds pointers, so a reference returned here stays valid when more nodes are
        // added. It ends when the nodes are cleared.
        nodes.push_back(std::move(node));
        return *nodes.back();
    }

    // Shared by new and reinstalled nodes, and dependent on its order. The platform is set up
    // before the stack is created on it, the login gets its id and name before the service
    // initializes, and the session log is connected before launch, so that it misses no session.
    void prepare(Node &node, const QString &id, const QString &name)
    {
        // Port zero lets the system pick a free one, so several nodes can host on the same
        // machine. The empty address list below names no network interface of the machine.
        node.platform->defaultLanPort = 0;
        node.platform->nearby = &node.nearby;
        node.platform->lanInterfaceAddresses = []() -> QCoro::Task<QStringList> { co_return QStringList(); };
        node.stack = run(TransportTestStack::create(*node.platform));
        node.stack->login.id = id;
        node.stack->login.name = name;
        run(node.service().initialize());
        node.service().onInit();
        // The node sits on the heap, so its address holds while the vector grows. The service is
        // the context of the connection, which ends the handler together with the stack.
        Node *raw = &node;
        QObject::connect(&TransportServiceTestAccess::lanTransport(node.service()), &wendl::LanTransport::sessions, node.stack->service.get(),
                         [raw](wendl::SecureSession *session) { raw->sessions.follow(session); });
    }

    // Starts hosting; with `browse`, communication in full.
    static void launch(Node &node, bool browse)
    {
        if (browse) {
            run(node.service().start());
        } else {
            run(node.service().startHosting());
        }
    }

    // Needs at least one node, as the clock belongs to the first. After the nodes are cleared, the
    // next one added brings a new clock.
    wendl::ManualTimeSource &time() { return nodes.front()->platform->time; }

    // The endpoint id the node gives its next LAN session ("lan:<n>" after n numbered ones), read
    // from a probe session that closes and leaves again.
    QString nextLanEndpoint(Node &node)
    {
        // The harness is kept in the fixture and not in this function, so the probe session is
        // still there for anything that refers to it after the return.
        probes.push_back(std::make_unique<wendl::test::SessionPairHarness>());
        wendl::SecureSession &probe = probes.back()->make(0);
        node.local()._attach(&probe);
        QString taken;
        // The table is searched by session because the id is chosen inside the attach call. With
        // "lan:0" and "lan:1" given out before, the probe is found under "lan:2". The probe uses
        // up that number, so a second call would answer "lan:3".
        for (auto entry = node.local().sessions().cbegin(); entry != node.local().sessions().cend(); ++entry) {
            if (entry.value() == &probe) {
                taken = entry.key();
            }
        }
        EXPECT_FALSE(taken.isEmpty());
        const wendl::Future<void> closing = probe.close(QStringLiteral("Disconnected"));
        // Both conditions matter: the close has finished, and the table has forgotten the probe.
        // Otherwise a test could still count it among the sessions.
        EXPECT_TRUE(waitUntil([&] { return closing.isReady() && !node.local().sessions().contains(taken); }));
        return taken;
    }

    // Lets sockets, posted events and due timers run until `done` holds.
    bool waitUntil(const std::function<bool()> &done)
    {
        // The limit is real time, while the stacks' timers follow the manual clock. Advancing by
        // zero runs the timers already due without moving that clock, so a long wait cannot make a
        // consent or an addition window expire.
        QDeadlineTimer deadline(kWaitMs);
        while (!done() && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            settle();
            carryNearby();
            time().advance(wendl::Micros(0));
        }
        // Asked once more, so that a condition met in the last round still counts and a run out of
        // time gives false.
        return done();
    }

    // Lets whatever is under way run for a moment of real time.
    void drain()
    {
        // Always takes the full 200 ms. It stands before checks that something did not happen,
        // such as a second dial, where no condition exists to wait for.
        QDeadlineTimer deadline(200);
        while (!deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            settle();
            carryNearby();
            time().advance(wendl::Micros(0));
        }
    }

    // What one stack sent over its nearby facility arrives at the other under `endpointId`; when
    // the one disconnects, the other loses the endpoint.
    struct NearbyRoute {
        Node *from;
        Node *to;
        QString endpointId;
        // How many disconnects of the sending side have already been passed on, so that each round
        // reacts to new ones alone.
        std::size_t disconnects = 0;
    };

    void carryNearby()
    {
        for (NearbyRoute &route : nearbyRoutes) {
            // The list is emptied before anything is delivered. A payload sent in answer to a
            // delivery then waits for the next pass, and none arrives twice.
            const std::vector<std::pair<QString, QByteArray>> sent = std::exchange(route.from->nearby.sent, {});
            for (const auto &payload : sent) {
                route.to->service().receiveNearbySession(route.endpointId, payload.second);
            }
            // Payloads go first, so what was sent before the disconnect still arrives. Several new
            // disconnects become one removal: with the count at 0 and two recorded, the endpoint
            // is removed once and the count becomes 2.
            if (route.from->nearby.disconnected.size() > route.disconnects) {
                route.disconnects = route.from->nearby.disconnected.size();
                route.to->service().removeNearbyEndpoint(route.endpointId);
            }
        }
    }

    // No session the node has seen still has its binding running.
    static bool noBindingRuns(const Node &node)
    {
        return std::none_of(node.sessions.entries.begin(), node.sessions.entries.end(),
                            [&node](const auto &entry) { return node.local().directBindingRunning(entry->session); });
    }

    // Empty until the broker holds a request for this endpoint, and empty again once it is gone,
    // so tests wait on it in both directions. The id is the node's own number for the session; the
    // peer may know the same session under another.
    static std::optional<PeerConnectionRequest> requestAt(const Node &node, const QString &endpointId)
    {
        return TransportServiceTestAccess::pairingBroker(node.service()).requestOf(endpointId);
    }

    // True when three things agree: the mesh has a link, the connection map names exactly this
    // endpoint for the peer, and the binding has ended. Comparing the endpoint tells this session
    // from an older one to the same peer, and the last term keeps a test from looking at a
    // half-finished binding.
    static bool bound(const Node &node, const Node &peer, const QString &endpointId)
    {
        return node.router().hasLink(endpointId) &&
               node.stack->connections.getEndpointId(peer.id()) == std::optional<QString>(endpointId) &&
               !node.local().directBindingRunning(node.session(endpointId));
    }

    // `from` dials `to`; `to` answers the request its user sees; both bind under the given ids.
    void pair(Node &from, const QString &fromEndpoint, Node &to, const QString &toEndpoint)
    {
        // A failed assertion leaves this helper but not the test that called it. Callers therefore
        // wrap the call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(run(from.service().connect(to.url())));
        ASSERT_TRUE(waitUntil([&] { return requestAt(to, toEndpoint).has_value(); }));
        std::optional<PeerConnectionRequest> request = requestAt(to, toEndpoint);
        // One acceptance is enough, because the dialling side counts as having agreed by asking
        // for the connection.
        run(request->accept());
        ASSERT_TRUE(waitUntil([&] { return bound(from, to, fromEndpoint) && bound(to, from, toEndpoint); }));
    }

    // `self` knows `peer` as a verified contact from an earlier run: their shared recognition
    // secret and `peer`'s pinned identity, bound to an alias `peer` no longer shows, so that only
    // the recognition tags of `peer`'s announcement can name it.
    static void befriend(Node &self, const Node &peer, const QByteArray &secret)
    {
        // A throwaway identity supplies the alias id and keys of the binding. They match nothing
        // the peer announces now, so the peer cannot be found by its alias.
        const std::unique_ptr<wendl::MeshIdentity> earlier = run(wendl::MeshIdentity::create());
        wendl::DiscoveryIdentity::Binding binding;
        binding.alias.id = earlier->id();
        binding.alias.identity = earlier->publicKeys();
        // The contact part is the peer's present profile, so the peer must have been initialized.
        // The fingerprint restored below is computed from the same profile and thus fits the keys
        // the peer will show.
        binding.contact = peer.service().social().profile();
        binding.secret = secret;
        binding.verified = true;
        run(wendl::toTask(TransportServiceTestAccess::discovery(self.service()).bind(binding)));
        const QString fingerprint = wendl::MeshIdentity::publicId(*binding.contact.identity);
        restoreKnownFingerprint(self.contacts(), peer.id(), fingerprint);
        restoreVerifiedFingerprint(self.contacts(), peer.id(), fingerprint);
    }

    // Two idle nodes, Ada and Bo, that know each other as contacts; also named by which of their
    // aliases sorts first.
    struct Friends {
        Node &ada;
        Node &bo;
        // These two refer to the same nodes as the pair above and are no further ones. Tests use
        // them where the rule depends on the alias order, which the names Ada and Bo do not
        // settle.
        Node &smaller;
        Node &larger;
    };
    Friends idleFriends()
    {
        Node &ada = addIdle(QStringLiteral("device-ada"), QStringLiteral("Ada"));
        Node &bo = addIdle(QStringLiteral("device-bo"), QStringLiteral("Bo"));
        // Both sides get the same 32 bytes. With different secrets, neither could recognise the
        // tags made by the other.
        const QByteArray secret = wendl::crypto::randomBytes(32);
        befriend(ada, bo, secret);
        befriend(bo, ada, secret);
        const bool adaFirst = ada.service().publicDiscoveryId() < bo.service().publicDiscoveryId();
        return {ada, bo, adaFirst ? ada : bo, adaFirst ? bo : ada};
    }

    // The SHA-256 of the public signing key as 64 lowercase hex digits, computed apart from the
    // contact store so that it can check what the store recorded.
    static QString signingFingerprint(const Node &node)
    {
        return QString::fromLatin1(
            wendl::crypto::sha256(node.service().meshIdentity().signingPublicKey()).toHex());
    }

    // A message of `from` as its messaging would send it to `to`.
    static ApplicationEnvelope chat(const Node &from, const Node &to, const QString &text, const wendl::Timestamp &at)
    {
        Message message(at, from.id(), from.stack->login.name, true, to.id(), to.stack->login.name);
        message.message = text;
        message.uniqueId.clear();
        message.normalize();
        return ApplicationEnvelope(ApplicationType::chat, message.toJson());
    }

    // Searches everything the stack has logged since it was created, since the entries are not
    // cleared between checks.
    static bool logged(const Node &node, const QString &text)
    {
        return std::any_of(node.stack->logEntries.cbegin(), node.stack->logEntries.cend(),
                           [&text](const QString &entry) { return entry.contains(text); });
    }

    std::vector<std::unique_ptr<Node>> nodes;
    std::vector<NearbyRoute> nearbyRoutes;
    std::vector<std::unique_ptr<wendl::test::SessionPairHarness>> probes;
    // Declared before the messaging device that receives its path, so the folder is removed after
    // the device is destroyed.
    wendl::test::TempDir folder;
    std::unique_ptr<MessagingDevice> messaging;
};

TEST_F(LocalSessionTest, PairingOverLanShowsOneCodeAndBindsBothSides)
{
    Node &ada = add(QStringLiteral("device-ada"), QStringLiteral("Ada"));
    Node &bo = add(QStringLiteral("device-bo"), QStringLiteral("Bo"));

    ASSERT_TRUE(run(ada.service().connect(bo.url())));
    ASSERT_TRUE(waitUntil([&] { return requestAt(bo, QStringLiteral("lan:0")).has_value(); }));
    ASSERT_TRUE(waitUntil([&] { return requestAt(ada, QStringLiteral("lan:0")).has_value(); }));
    const PeerConnectionRequest asked = *requestAt(ada, QStringLiteral("lan:0"));
    PeerConnectionRequest shown = *requestAt(bo, QStringLiteral("lan:0"));
    // Both sides must show the same six-character code, since two people can compare it only if it
    // comes out equal on both screens.
    EXPECT_EQ(asked.code(), shown.code());
    EXPECT_EQ(asked.code().size(), 6);
    EXPECT_TRUE(asked.outgoing());
    EXPECT_TRUE(asked.waiting()); // accepted at once: the user asked for this connection
    EXPECT_FALSE(shown.outgoing());
    EXPECT_FALSE(shown.waiting());
    EXPECT_TRUE(shown.anonymous());
    EXPECT_FALSE(shown.requiresCodeComparison());

    run(shown.accept());
    ASSERT_TRUE(waitUntil([&] {
        return bound(ada, bo, QStringLiteral("lan:0")) && bound(bo, ada, QStringLiteral("lan:0"));
    }));
    // The manual clock stands still while the test waits, so the consent can be compared exactly:
    // now plus 86,400 seconds, which is 86,400,000,000 microseconds or one day.
    const wendl::Timestamp now = ada.service().areaNow();
    // Everything below has to hold in both directions, although one side dialled and the other
    // accepted. The trace names the side in a failure message.
    for (const auto &pair : {std::pair{&ada, &bo}, std::pair{&bo, &ada}}) {
        Node *self = pair.first, *peer = pair.second;
        SCOPED_TRACE(self->id().toStdString());
        EXPECT_EQ(self->contacts().knownFingerprint(peer->id()), signingFingerprint(*peer));
        EXPECT_EQ(self->contacts().consentUntil(peer->id()),
                  now.plusMicros(std::chrono::microseconds(std::chrono::seconds(86'400)).count()));
        EXPECT_TRUE(self->service().hasConversationConsent(peer->id()));
        EXPECT_EQ(self->local().connectedLanSessionCount(), 1);
        // A finished pairing leaves no request behind, neither in the broker nor in the list shown
        // to the user.
        EXPECT_TRUE(TransportServiceTestAccess::pairingBroker(self->service()).requestsByPeer().isEmpty());
        EXPECT_TRUE(self->service().bindableConnectionRequests().value().isEmpty());
        EXPECT_FALSE(self->local().ingressAdmitted(self->session(QStringLiteral("lan:0"))));
    }
}

TEST_F(LocalSessionTest, LanSessionsAreNumberedInArrivalOrder)
{
    Node &ada = add(QStringLiteral("device-ada"), QStringLiteral("Ada"));
    Node &bo = add(QStringLiteral("device-bo"), QStringLiteral("Bo"));
    Node &cy = add(QStringLiteral("device-cy"), QStringLiteral("Cy"));

    struct Case {
        Node *peer;
        QString endpoint;
    };
    // Ada counts her own sessions and so gives 0 and then 1. Bo and Cy each see their first
    // session, which is why the far side is "lan:0" in both rounds.
    const std::vector<Case> cases{{&bo, QStringLiteral("lan:0")}, {&cy, QStringLiteral("lan:1")}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.endpoint.toStdString());
        ASSERT_NO_FATAL_FAILURE(pair(ada, c.endpoint, *c.peer, QStringLiteral("lan:0")));
        EXPECT_EQ(ada.session(c.endpoint)->peerProfile().id, c.peer->id());
        // Whatever became of the earlier session, the next one takes the next number.
        ada.session(c.endpoint)->close(QStringLiteral("Disconnected"));
        // Closing is asynchronous. Once the session has left the table, its link, its connection
        // entry and its channel must be gone too.
        ASSERT_TRUE(waitUntil([&] { return !ada.local().sessions().contains(c.endpoint); }));
        EXPECT_FALSE(ada.router().hasLink(c.endpoint));
        EXPECT_FALSE(ada.stack->connections.getEndpointId(c.peer->id()).has_value());
        EXPECT_EQ(ada.local().committedChannel(c.endpoint), nullptr);
        EXPECT_EQ(ada.local().connectedLanSessionCount(), 0);
    }
    // The two closed sessions do not free their numbers, so the probe gets 2 and not 0.
    EXPECT_EQ(nextLanEndpoint(ada), QStringLiteral("lan:2"));
}

TEST_F(LocalSessionTest, AChatCrossesTheCommittedChannelWithItsReceipt)
{
    Node &ada = add(QStringLiteral("device-ada"), QStringLiteral("Ada"));
    Node &bo = add(QStringLiteral("device-bo"), QStringLiteral("Bo"));
    // The messaging device is opened and connected to Bo's stack before the pairing, so it is
    // ready when the chat arrives.
    messaging = std::make_unique<MessagingDevice>(bo.id(), folder.path(), time());
    messaging->open(run(initializeDatabasePlatform()));
    bo.stack->messages = [this] { return &messaging->messages(); };
    ASSERT_NO_FATAL_FAILURE(pair(ada, QStringLiteral("lan:0"), bo, QStringLiteral("lan:0")));

    // Taken after the pairing, so that mesh traffic of the binding itself does not count.
    const int routedBefore = ada.router().diagnostics().queued;
    MessagingTransport::EnvelopeOptions options;
    // With this set, a finished send means that the receipt came back and not merely that the
    // bytes left.
    options.waitForReceipt = true;
    // Started without waiting for it, because waitUntil has to keep both stacks moving until the
    // chat has reached Bo and the receipt has returned.
    wendl::Future<void> sent = wendl::share(
        ada.service().sendEnvelope(bo.id(), chat(ada, bo, QStringLiteral("over the channel"), time().now()), options));
    ASSERT_TRUE(waitUntil([&] { return sent.isReady(); }));
    ASSERT_FALSE(sent.hasError()) << wendl::exceptionMessage(sent.error()).toStdString();
    ASSERT_EQ(messaging->incoming.size(), 1u);
    EXPECT_EQ(messaging->incoming[0].message, QStringLiteral("over the channel"));
    EXPECT_EQ(messaging->incoming[0].fromDeviceId, ada.id());
    EXPECT_EQ(ada.router().diagnostics().queued, routedBefore); // nothing went to the mesh queue
}

TEST_F(LocalSessionTest, AReinstalledPeerUnderTheSameDeviceIdIsRefused)
{
    Node &ada = add(QStringLiteral("device-ada"), QStringLiteral("Ada"));
    Node &bo = add(QStringLiteral("device-bo"), QStringLiteral("Bo"));
    ASSERT_NO_FATAL_FAILURE(pair(bo, QStringLiteral("lan:0"), ada, QStringLiteral("lan:0")));
    // The state after the first pairing. The refused attempt must leave known identities, consents
    // and verified identities exactly as they are here.
    const QMap<QString, QString> known = ada.contacts().knownIdentities();
    const QHash<QString, wendl::Timestamp> consents = ada.contacts().conversationConsents();
    const QMap<QString, QString> verified = ada.contacts().verifiedIdentities();

    reinstall(bo);
    // Starts after the reinstall, so the message looked for below comes from the new attempt.
    const MessageCapture messages;
    ASSERT_TRUE(waitUntil([&] { return !ada.local().sessions().contains(QStringLiteral("lan:0")); }));
    ASSERT_TRUE(run(bo.service().connect(ada.url())));
    ASSERT_TRUE(waitUntil([&] { return requestAt(ada, QStringLiteral("lan:1")).has_value(); }));
    // The user's acceptance is given on purpose: it must not outweigh the identity already known
    // for this device id.
    run(requestAt(ada, QStringLiteral("lan:1"))->accept());
    ASSERT_TRUE(waitUntil([&] { return !ada.local().sessions().contains(QStringLiteral("lan:1")); }));

    // The identity admission refuses the new keys; the session tells the peer no more than that.
    EXPECT_TRUE(messages.contains(QStringLiteral("Identity changed or blocked")));
    // The refused session arrived last, so its reason is the last one. It is the general wording,
    // while the exact cause stays in the local log.
    EXPECT_EQ(ada.sessions.closeReasons().back(), QStringLiteral("Invalid or unavailable connection"));
    EXPECT_EQ(ada.contacts().knownIdentities(), known);
    EXPECT_EQ(ada.contacts().conversationConsents(), consents);
    EXPECT_EQ(ada.contacts().verifiedIdentities(), verified);
    EXPECT_FALSE(ada.router().hasLink(QStringLiteral("lan:1")));
    EXPECT_TRUE(TransportServiceTestAccess::pairingBroker(ada.service()).requestsByPeer().isEmpty());
}

TEST_F(LocalSessionTest, TwoAutomaticSessionsKeepTheSmallerDigestOnBothSides)
{
    Node &ada = add(QStringLiteral("device-ada"), QStringLiteral("Ada"));
    Node &bo = add(QStringLiteral("device-bo"), QStringLiteral("Bo"));
    ASSERT_NO_FATAL_FAILURE(pair(ada, QStringLiteral("lan:0"), bo, QStringLiteral("lan:0")));
    // Each side has written to the other, so each recognises the other from now on.
    run(wendl::toTask(TransportServiceTestAccess::discovery(ada.service()).recordOutbound(bo.id(), ada.service().areaNow())));
    run(wendl::toTask(TransportServiceTestAccess::discovery(bo.service()).recordOutbound(ada.id(), bo.service().areaNow())));
    run(TransportServiceTestAccess::peerDirectory(ada.service())._announceProfile());
    run(TransportServiceTestAccess::peerDirectory(bo.service())._announceProfile());

    // An automatic session replaces the pairing session: the newer connection survives.
    ASSERT_TRUE(run(ada.service().connect(bo.url())));
    // The new session must be bound on both sides and the old one gone from both. Looking at one
    // side alone could pass while the other still holds two sessions.
    ASSERT_TRUE(waitUntil([&] {
        return bound(ada, bo, QStringLiteral("lan:1")) && bound(bo, ada, QStringLiteral("lan:1")) &&
               !ada.local().sessions().contains(QStringLiteral("lan:0")) &&
               !bo.local().sessions().contains(QStringLiteral("lan:0"));
    }));
    EXPECT_TRUE(ada.session(QStringLiteral("lan:1"))->automatic());
    EXPECT_TRUE(ada.session(QStringLiteral("lan:1"))->peerAutomatic());
    // One side closes the older session as a duplicate; the other sees its link go.
    const auto duplicateClosed = [&] {
        std::vector<QString> reasons = ada.sessions.closeReasons();
        const std::vector<QString> theirs = bo.sessions.closeReasons();
        reasons.insert(reasons.end(), theirs.begin(), theirs.end());
        return std::count(reasons.begin(), reasons.end(), QStringLiteral("Duplicate session"));
    };
    EXPECT_EQ(duplicateClosed(), 1);

    // A second automatic session the other way: both sides keep the one with the smaller digest.
    ASSERT_TRUE(run(bo.service().connect(ada.url())));
    ASSERT_TRUE(waitUntil([&] {
        return ada.local().sessions().size() == 1 && bo.local().sessions().size() == 1 &&
               noBindingRuns(ada) && noBindingRuns(bo);
    }));
    drain();
    // Entry 0 is the pairing session, and entries 1 and 2 are the automatic ones compared below.
    // The size is checked first because they are read by index.
    ASSERT_EQ(ada.sessions.entries.size(), 3u);
    const QString first = ada.sessions.entries[1]->digest;
    const QString second = ada.sessions.entries[2]->digest;
    ASSERT_FALSE(first.isEmpty());
    ASSERT_FALSE(second.isEmpty());
    // Both ends of a session have the same digest, so each side picks the same survivor without
    // asking the other. The comparison is textual: of digests beginning "3f" and "a1", the session
    // with "3f" stays, whoever dialled it and whichever came first.
    const QString kept = std::min(first, second);
    for (Node *node : {&ada, &bo}) {
        SCOPED_TRACE(node->id().toStdString());
        ASSERT_EQ(node->local().sessions().size(), 1);
        wendl::SecureSession *survivor = node->local().sessions().first().data();
        ASSERT_NE(survivor, nullptr);
        EXPECT_EQ(survivor->transcriptHash(), kept);
        // The digest alone would also fit a session already closing, so the survivor must be open
        // and counted as connected.
        EXPECT_TRUE(sessionOpen(survivor));
        EXPECT_EQ(node->local().connectedLanSessionCount(), 1);
    }
    EXPECT_EQ(duplicateClosed(), 2);
}

TEST_F(LocalSessionTest, BadDirectPacketsFailAndTheSessionStaysUp)
{
    Node &ada = add(QStringLiteral("device-ada"), QStringLiteral("Ada"));
    Node &bo = add(QStringLiteral("device-bo"), QStringLiteral("Bo"));
    ASSERT_NO_FATAL_FAILURE(pair(ada, QStringLiteral("lan:0"), bo, QStringLiteral("lan:0")));
    const wendl::Json empty = wendl::Json::object();
    const QByteArray payload = wendl::BinaryCodec::encodeMap(empty);

    struct Case {
        const char *name;
        QByteArray bytes;
        bool withoutMeshLink;
        QString error;
    };
    // The first three packets are refused for what they are, with a format error, while the mesh
    // link is up. The last two have an acceptable form and fail with a state error because the
    // link is missing.
    const std::vector<Case> cases{
        {"pairing frame", wendl::BinaryCodec::frame(wendl::BinaryFrameType::meshSession, payload), false,
         QStringLiteral("FormatError: Invalid direct application frame")},
        {"secure datagram", wendl::BinaryCodec::frame(wendl::BinaryFrameType::secureDatagram, payload), false,
         QStringLiteral("FormatError: Invalid direct application frame")},
        {"plain text", QByteArrayLiteral("hello"), false,
         QStringLiteral("FormatError: Invalid direct application packet")},
        {"group text without a mesh link", QByteArrayLiteral("GROUP:{}"), true,
         QStringLiteral("StateError: Unavailable feature peer")},
        {"application frame without a mesh link",
         wendl::BinaryCodec::frame(wendl::BinaryFrameType::application, payload), true,
         QStringLiteral("StateError: Unapproved or unavailable direct peer")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.withoutMeshLink) {
            // The link is not put back afterwards, so the cases that need it have to come first in
            // the list.
            bo.router().removeLink(QStringLiteral("lan:0"));
        }
        run(ada.session(QStringLiteral("lan:0"))->send(c.bytes));
        const QString expected = QStringLiteral("Direct packet not committed: ") + c.error;
        EXPECT_TRUE(waitUntil([&] { return logged(bo, expected); })) << bo.stack->logEntries.join(u'\n').toStdString();
        // One bad packet costs only itself: the session must be open after each case, and at the
        // end no close may have been recorded.
        EXPECT_TRUE(sessionOpen(bo.session(QStringLiteral("lan:0"))));
    }
    EXPECT_TRUE(bo.sessions.closeReasons().empty());
}

TEST_F(LocalSessionTest, AResetBeforeTheConnectionRevokesItAndTheNextSessionBinds)
{
    Node &ada = add(QStringLiteral("device-ada"), QStringLiteral("Ada"));
    Node &bo = add(QStringLiteral("device-bo"), QStringLiteral("Bo"));
    ASSERT_TRUE(run(ada.service().connect(bo.url())));
    ASSERT_TRUE(waitUntil([&] { return requestAt(bo, QStringLiteral("lan:0")).has_value(); }));
    // The reset falls between the request and its acceptance. The acceptance is still given, and
    // the session must end as revoked and not bind on the strength of it.
    run(bo.service().resetPairing(ada.id()));
    run(requestAt(bo, QStringLiteral("lan:0"))->accept());
    ASSERT_TRUE(waitUntil([&] { return !bo.local().sessions().contains(QStringLiteral("lan:0")); }));
    EXPECT_EQ(bo.sessions.closeReasons(), std::vector<QString>{QStringLiteral("Pairing revoked")});
    EXPECT_FALSE(bo.service().hasKnownIdentity(ada.id()));
    EXPECT_FALSE(bo.router().hasLink(QStringLiteral("lan:0")));
    // Ada has to notice the close before she dials again, or her old session would still be in the
    // table during the second pairing.
    ASSERT_TRUE(waitUntil([&] { return ada.local().sessions().isEmpty(); }));

    // The revoked attempt used up "lan:0" on both sides, so both now count 1. The reset applies to
    // the earlier session and does not bar a new pairing.
    ASSERT_NO_FATAL_FAILURE(pair(ada, QStringLiteral("lan:1"), bo, QStringLiteral("lan:1")));
    EXPECT_TRUE(bo.service().hasKnownIdentity(ada.id()));
}

TEST_F(LocalSessionTest, AnUpdateRequiredCloseShowsConnectionOptionsOnce)
{
    struct RecordingMessenger final : AppMessenger {
        std::vector<SnackBar> shown;
        void show(const SnackBar &snackBar) override { shown.push_back(snackBar); }
    };
    ApplicationState application;
    AppUi ui{application};
    RecordingMessenger messenger;
    // The screen and its messenger are ready before the stack is created, as the stack receives
    // the screen when its platform is set up.
    ui.attachMessenger(&messenger);
    Node &ada = add(QStringLiteral("device-ada"), QStringLiteral("Ada"), false, &ui);

    wendl::test::SessionPairHarness pair;
    wendl::SecureSession &local = pair.make(0);
    pair.make(1);
    // Without an endpoint id, the session is taken as a LAN session and numbered by the node.
    TransportServiceTestAccess::localSessions(ada.service())._attach(&local, std::nullopt, std::nullopt);
    run(local.start());
    run(pair.sb->start());
    const wendl::Future<void> closing = local.close(QStringLiteral("Update required: incompatible protocol"));
    Q_UNUSED(closing);
    EXPECT_TRUE(waitUntil([&] { return ada.local().sessions().isEmpty(); }));
    // Gives a second notice time to appear, so that the count of one below means something.
    drain();
    ASSERT_EQ(messenger.shown.size(), 1u);
    EXPECT_EQ(messenger.shown.front().title, QStringLiteral("Connection options"));
    EXPECT_EQ(messenger.shown.front().text, QStringLiteral("Update both apps to compatible versions to connect."));
    // The stack goes before the screen it shows on.
    run(ada.service().shutdown());
    // The screen, its state and the messenger are locals and die at the end of the test body,
    // before TearDown runs. The stack is therefore removed here, and TearDown skips a node without
    // one.
    ada.stack.reset();
}

TEST_F(LocalSessionTest, NearbySessionsThatMayNotPairAreClosed)
{
    Node &ada = add(QStringLiteral("device-ada"), QStringLiteral("Ada"));
    struct Case {
        const char *name;
        bool codeComparison;
        std::optional<QString> expectedDevice;
        QString reason;
    };
    // Two reasons to refuse: a session that requires comparing codes does not belong on this kind
    // of link, and a session opened for one device must not bind another. In the second case the
    // harness peer is not "device-bo".
    const std::vector<Case> cases{
        {"code comparison", true, std::nullopt, QStringLiteral("In-person addition requires BLE or LAN")},
        {"another device", false, QStringLiteral("device-bo"), QStringLiteral("Identity changed or blocked")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        wendl::test::SessionPairHarness pair;
        // Both ends get the same setting, so the refusal comes from the node under test and not
        // from a handshake in which the ends disagree.
        const auto configure = [&c](wendl::SecureSessionSetup &setup) { setup.requireCodeApproval = c.codeComparison; };
        wendl::SecureSession &local = pair.make(0, configure);
        pair.make(1, configure);

        TransportServiceTestAccess::localSessions(ada.service())._attach(&local, QStringLiteral("radio:x"), c.expectedDevice);
        EXPECT_EQ(ada.session(QStringLiteral("radio:x")), &local);
        run(local.start());
        run(pair.sb->start());
        ASSERT_TRUE(waitUntil([&] { return local.state() == wendl::SessionState::closed; }));
        // The checks below look for leftovers, so anything still under way after the close gets
        // time to finish.
        drain();
        EXPECT_EQ(local.closeReason(), std::optional<QString>(c.reason));
        EXPECT_FALSE(ada.local().sessions().contains(QStringLiteral("radio:x")));
        EXPECT_EQ(ada.local().committedChannel(QStringLiteral("radio:x")), nullptr);
        EXPECT_TRUE(TransportServiceTestAccess::pairingBroker(ada.service()).requestsByPeer().isEmpty());
        EXPECT_FALSE(ada.local().directBindingRunning(&local));
        EXPECT_TRUE(ada.local().inPersonSessions().isEmpty());
    }
}

TEST_F(LocalSessionTest, WaitingForTheBindingOfANeverConnectedSessionReturnsAtOnce)
{
    Node &ada = add(QStringLiteral("device-ada"), QStringLiteral("Ada"));
    wendl::test::SessionPairHarness pair;
    wendl::SecureSession &local = pair.make(0);
    pair.make(1);
    TransportServiceTestAccess::localSessions(ada.service())._attach(&local, QStringLiteral("radio:y"), std::nullopt);
    // The binding counts as running from the attach on, although the session has not started. This
    // is what makes the next step worth testing: a wait for it could otherwise last as long as the
    // session stays idle.
    ASSERT_TRUE(ada.local().directBindingRunning(&local));

    const wendl::Future<void> waited = wendl::share(ada.local()._waitForDirectBinding(&local));
    EXPECT_TRUE(waited.isReady());
    // A null session has nothing to wait for, so the task is complete at once.
    const wendl::Future<void> none = wendl::share(ada.local()._waitForDirectBinding(nullptr));
    EXPECT_TRUE(none.isReady());

    // Once the session has connected, the wait lasts until its binding ends: the binding is held
    // where it stores the peer's identity.
    ada.platform->secureStore.holdWrites = true;
    const wendl::Future<void> startA = wendl::share(local.start());
    const wendl::Future<void> startB = wendl::share(pair.sb->start());
    settle();
    // Both ends must consent before the session counts as connected, and connected is the state
    // from which the wait really waits.
    const wendl::Future<void> consentA = wendl::share(local.consent());
    const wendl::Future<void> consentB = wendl::share(pair.sb->consent());
    settle();
    ASSERT_EQ(local.state(), wendl::SessionState::connected);
    ASSERT_TRUE(ada.local().directBindingRunning(&local));
    const wendl::Future<void> pending = wendl::share(ada.local()._waitForDirectBinding(&local));
    EXPECT_FALSE(pending.isReady());
    // Lets the held store finish. The binding can then end, which completes the wait and clears
    // the running mark.
    ada.platform->secureStore.releaseWrites();
    ASSERT_TRUE(waitUntil([&] { return pending.isReady(); }));
    EXPECT_FALSE(ada.local().directBindingRunning(&local));
}

TEST_F(LocalSessionTest, ASessionArrivingWithoutEligibilityIsClosed)
{
    Node &ada = add(QStringLiteral("device-ada"), QStringLiteral("Ada"));
    wendl::test::SessionPairHarness pair;
    wendl::SecureSession &local = pair.make(0);
    // Withdrawn before the attach, so the session is refused on arrival and is never listed.
    ada.stack->login.allowed = false;
    TransportServiceTestAccess::localSessions(ada.service())._attach(&local, std::nullopt, std::nullopt);
    settle();
    EXPECT_EQ(local.closeReason(), std::optional<QString>(QStringLiteral("Eligibility required")));
    EXPECT_TRUE(ada.local().sessions().isEmpty());
    // The refused session took no number.
    ada.stack->login.allowed = true;
    settle();
    // Still the first number, as numbering follows the eligibility check. A refused session leaves
    // no gap.
    EXPECT_EQ(nextLanEndpoint(ada), QStringLiteral("lan:0"));
}

// Discovery between two started stacks on one local network.

TEST_F(LocalSessionTest, StrangersListEachOtherAsJoinDevicesAndNeitherConnects)
{
    Node &ada = add(QStringLiteral("device-ada"), QStringLiteral("Ada"), true);
    Node &bo = add(QStringLiteral("device-bo"), QStringLiteral("Bo"), true);
    // Each side is checked for itself, since one could see the other without being seen.
    for (const auto &pair : {std::pair{&ada, &bo}, std::pair{&bo, &ada}}) {
        Node *self = pair.first, *peer = pair.second;
        SCOPED_TRACE(self->id().toStdString());
        // A stranger is listed under the alias it announces and not under its device id, which the
        // other side has had no way to learn.
        const QString alias = peer->service().publicDiscoveryId();
        ASSERT_TRUE(waitUntil([&] { return self->stack->devices.find(alias) != nullptr; }));
        const Device *device = self->stack->devices.find(alias);
        // The endpoint id is the prefix "join:" followed by the address to dial, so the entry
        // already carries what a later connection by the user needs.
        EXPECT_EQ(device->endpointId, QStringLiteral("join:") + peer->url());
        EXPECT_EQ(device->username, peer->stack->login.name);
        EXPECT_FALSE(device->isConnected);
    }
    // Time for an automatic dial to show itself. Between strangers there must be none.
    drain();
    EXPECT_TRUE(ada.local().sessions().isEmpty());
    EXPECT_TRUE(bo.local().sessions().isEmpty());
}

// Runs the same meeting three times with a different start order, as the one who dials must follow
// from the aliases and not from who came first. Each round uses fresh nodes.
TEST_F(LocalSessionTest, ContactsOnOneNetworkConnectOnceFromTheSmallerAlias)
{
    enum class Order { together, smallerFirst, largerFirst };
    for (const Order order : {Order::together, Order::smallerFirst, Order::largerFirst}) {
        SCOPED_TRACE(int(order));
        TearDown();
        nodes.clear();
        const Friends friends = idleFriends();
        Node &ada = friends.ada, &bo = friends.bo, &smaller = friends.smaller, &larger = friends.larger;

        // Both announce themselves with their tags; then they browse in the given order.
        launch(ada, false);
        launch(bo, false);
        if (order == Order::together) {
            // Both starts are shared futures, so they overlap. Running one to its end first would
            // be one of the other two orders.
            const wendl::Future<void> one = wendl::share(ada.service().start());
            const wendl::Future<void> other = wendl::share(bo.service().start());
            ASSERT_TRUE(waitUntil([&] { return one.isReady() && other.isReady(); }));
        } else {
            Node &early = order == Order::smallerFirst ? smaller : larger;
            Node &late = order == Order::smallerFirst ? larger : smaller;
            launch(early, true);
            // The late node already announces itself, so the early one can find it before the late
            // one browses. Waiting for this makes the two start orders really differ.
            ASSERT_TRUE(waitUntil([&] { return early.stack->devices.find(late.id()) != nullptr; }));
            launch(late, true);
        }

        ASSERT_TRUE(waitUntil([&] {
            return bound(smaller, larger, QStringLiteral("lan:0")) && bound(larger, smaller, QStringLiteral("lan:0"));
        }));
        for (Node *node : {&ada, &bo}) {
            // A refresh by hand is one more occasion to dial. The counts below show that an
            // existing session keeps it from happening.
            TransportServiceTestAccess::peerDirectory(node->service())._refreshLanPeers();
        }
        drain();
        // The smaller dialled once, the larger never.
        for (Node *node : {&ada, &bo}) {
            SCOPED_TRACE(node->id().toStdString());
            ASSERT_EQ(node->sessions.entries.size(), 1u);
            // Read on both sides: the session counts as dialled at the smaller alias and as
            // accepted at the larger.
            EXPECT_EQ(node->sessions.entries.front()->dialled, node == &smaller);
            EXPECT_TRUE(node->sessions.closeReasons().empty());
            // The contact is shown under its own profile, connected.
            const Device *device = node->stack->devices.find(node == &ada ? bo.id() : ada.id());
            ASSERT_NE(device, nullptr);
            EXPECT_TRUE(device->isConnected);
        }
    }
}

TEST_F(LocalSessionTest, OfTwoServicesAnnouncingOneContactOnlyTheNewestIsShownAndDialled)
{
    // A port on which nothing listens: a dial there is refused at once.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    // The system gives a free port to the listener. Once that is closed, the number belongs to
    // nobody and serves as the address of a vanished host.
    const quint16 deadPort = closed.serverPort();
    closed.close();

    for (const bool staleNewest : {false, true}) {
        SCOPED_TRACE(staleNewest ? "stale newest" : "live newest");
        TearDown();
        nodes.clear();
        const Friends friends = idleFriends();
        Node &ada = friends.ada, &bo = friends.bo, &smaller = friends.smaller, &larger = friends.larger;
        launch(ada, false);
        launch(bo, false);
        settle();

        // The larger node's own announcement, and an older copy of it under another instance
        // name whose host has gone.
        std::optional<wendl::BrowsedService> live;
        // The genuine announcement is taken from the bus, found by the larger node's alias in the
        // "id" attribute, so its tags are real and the contact is recognised by them.
        for (const wendl::BrowsedService &service : smaller.platform->bus().announced()) {
            if (service.attributes.value(QStringLiteral("id")) == larger.service().publicDiscoveryId()) {
                live = service;
            }
        }
        ASSERT_TRUE(live.has_value());
        // The announcement is given the loopback address, where the node really listens. The stale
        // copy is made afterwards and so differs just in its name and port.
        live->addresses = {QStringLiteral("127.0.0.1")};
        wendl::BrowsedService stale = *live;
        stale.instanceName = QStringLiteral("Wendloper-stale");
        stale.port = deadPort;

        // Admitted in this order, newest last, while the contact is blocked, so that only the
        // refresh after the block sees both.
        PeerDirectory &admitted = TransportServiceTestAccess::peerDirectory(smaller.service());
        smaller.stack->blacklist.blocked = QStringList{larger.id()};
        // The order of these calls decides which service is the newest. The two rounds swap it, so
        // that neither a fixed choice nor the reachable host can pass both.
        for (const wendl::BrowsedService *service : staleNewest ? std::array{&*live, &stale} : std::array{&stale, &*live}) {
            admitted._foundService(*service);
        }
        ASSERT_EQ(smaller.stack->devices.find(larger.id()), nullptr);
        // While the contact is blocked, neither service may show a device or start a dial.
        // Otherwise the first one admitted would already have been used before the refresh.
        ASSERT_FALSE(admitted.autoConnecting());
        smaller.stack->blacklist.blocked = QStringList{};
        admitted._refreshLanPeers();

        const wendl::BrowsedService &newest = staleNewest ? stale : *live;
        const Device *device = smaller.stack->devices.find(larger.id());
        ASSERT_NE(device, nullptr);
        // The address shown must be that of the newest service, even when nothing listens there
        // any more.
        EXPECT_EQ(device->endpointId, QStringLiteral("join:ws://127.0.0.1:%1/wendl/v1").arg(newest.port));
        EXPECT_TRUE(admitted.autoConnecting()); // one dial, to the newest
        if (staleNewest) {
            // The dial to the dead port has to fail and end first. After that comes the time in
            // which a wrong fallback to the older service would show.
            ASSERT_TRUE(waitUntil([&] { return !TransportServiceTestAccess::peerDirectory(smaller.service()).autoConnecting(); }));
            drain();
            EXPECT_TRUE(larger.sessions.entries.empty()); // the live host was never dialled
        } else {
            ASSERT_TRUE(waitUntil([&] {
                return bound(smaller, larger, QStringLiteral("lan:0")) && bound(larger, smaller, QStringLiteral("lan:0"));
            }));
            EXPECT_EQ(larger.sessions.entries.size(), 1u);
        }
    }
}

TEST_F(LocalSessionTest, RecognitionOffClosesTheContactsLanSession)
{
    Node &ada = add(QStringLiteral("device-ada"), QStringLiteral("Ada"));
    Node &bo = add(QStringLiteral("device-bo"), QStringLiteral("Bo"));
    Node &cy = add(QStringLiteral("device-cy"), QStringLiteral("Cy"));
    ASSERT_NO_FATAL_FAILURE(pair(ada, QStringLiteral("lan:0"), bo, QStringLiteral("lan:0")));
    // A second contact is connected as well, to show that the change for Bo reaches no further
    // than Bo.
    ASSERT_NO_FATAL_FAILURE(pair(ada, QStringLiteral("lan:1"), cy, QStringLiteral("lan:0")));

    run(ada.service().setRecognition(bo.id(), false));
    ASSERT_TRUE(waitUntil([&] { return !ada.local().sessions().contains(QStringLiteral("lan:0")); }));
    // Entry 0 is the session with Bo, the first one Ada had. Its reason names the withdrawn
    // recognition and not an ordinary disconnect.
    EXPECT_EQ(ada.sessions.entries[0]->closeReason, std::optional<QString>(QStringLiteral("Recognition permission revoked")));
    EXPECT_FALSE(ada.router().hasLink(QStringLiteral("lan:0")));
    EXPECT_FALSE(ada.stack->connections.getEndpointId(bo.id()).has_value());
    // Turning recognition off also withdraws the consent to talk that the pairing had given.
    EXPECT_FALSE(ada.service().hasConversationConsent(bo.id()));
    // Another contact's session stays.
    EXPECT_TRUE(sessionOpen(ada.session(QStringLiteral("lan:1"))));
    EXPECT_TRUE(bound(ada, cy, QStringLiteral("lan:1")));
}

// Refusals of the LAN host and of `connect`.

TEST_F(LocalSessionTest, ALanSocketAtFourPendingPairingsIsRefusedAndTakesNoSlot)
{
    Node &ada = add(QStringLiteral("device-ada"), QStringLiteral("Ada"));
    Node &bo = add(QStringLiteral("device-bo"), QStringLiteral("Bo"));
    const AttachedSociable attached(bo.service());
    const std::shared_ptr<FakeSociableEndpoint> &endpoint = attached.endpoint;
    // Four LAN session setups held open for the sociable endpoint take every slot.
    std::vector<std::shared_ptr<wendl::SociableSessionSetup>> setups;
    for (int i = 0; i < kMaxPendingPairings; ++i) {
        // Each setup holds one pairing slot until it is released, and keeping them in the vector
        // keeps the slots taken. Four of them reach the limit.
        setups.push_back(TransportServiceTestAccess::waveRequests(bo.service())._createSociableSession());
    }
    ASSERT_EQ(TransportServiceTestAccess::pairingBroker(bo.service())._pendingPairingCount(), 4);
    ASSERT_EQ(endpoint->scopes.size(), std::size_t(kMaxPendingPairings));

    const MessageCapture messages;
    // The refusal may reach the dialling side before or after its session starts.
    run(ada.service().connect(bo.url()));
    ASSERT_TRUE(waitUntil([&] { return messages.contains(QStringLiteral("LAN socket refused: Pairing capacity reached")); }));
    ASSERT_TRUE(waitUntil([&] { return ada.local().sessions().isEmpty(); }));
    EXPECT_TRUE(bo.local().sessions().isEmpty());
    EXPECT_EQ(TransportServiceTestAccess::waveRequests(bo.service()).slotCount(), kMaxPendingPairings);
    // The count of scopes is unchanged, so the refused socket did not get as far as a session
    // setup of its own.
    EXPECT_EQ(endpoint->scopes.size(), std::size_t(kMaxPendingPairings));
    EXPECT_EQ(TransportServiceTestAccess::pairingBroker(bo.service())._pendingPairingCount(), 4);

    // One slot free: the next socket gets its session, under the first number, as the refused one
    // took none.
    setups.front()->release();
    ASSERT_TRUE(run(ada.service().connect(bo.url())));
    ASSERT_TRUE(waitUntil([&] { return requestAt(bo, QStringLiteral("lan:0")).has_value(); }));
    // Three setups still held and the new socket's session fill the four slots again. The scopes
    // have grown to five, one for each setup made so far.
    EXPECT_EQ(TransportServiceTestAccess::waveRequests(bo.service()).slotCount(), kMaxPendingPairings);
    EXPECT_EQ(endpoint->scopes.size(), std::size_t(kMaxPendingPairings + 1));
    for (const std::shared_ptr<wendl::SociableSessionSetup> &setup : setups) {
        setup->release();
    }
}

TEST_F(LocalSessionTest, ConnectRefusesEveryFurtherCallWhileOneRuns)
{
    Node &ada = add(QStringLiteral("device-ada"), QStringLiteral("Ada"));
    Node &bo = add(QStringLiteral("device-bo"), QStringLiteral("Bo"));
    Node &cy = add(QStringLiteral("device-cy"), QStringLiteral("Cy"));
    const wendl::Future<bool> first = wendl::share(ada.service().connect(bo.url()));
    // Makes sure that the first call is still running, as otherwise the calls below would not
    // overlap with it.
    ASSERT_FALSE(first.isReady());
    EXPECT_TRUE(ada.service().bindableConnectionBusy().value());
    struct Case {
        const char *name;
        QString address;
    };
    // The refusal must not depend on the target: a call to the same address is turned away, and so
    // is one to a node that could be reached.
    for (const Case &c : {Case{"the same address", bo.url()}, Case{"another address", cy.url()}}) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(run(ada.service().connect(c.address)));
    }
    ASSERT_TRUE(waitUntil([&] { return first.isReady(); }));
    EXPECT_TRUE(first.result());
    EXPECT_FALSE(ada.service().bindableConnectionBusy().value());
    ASSERT_TRUE(waitUntil([&] { return requestAt(bo, QStringLiteral("lan:0")).has_value(); }));
    // The refused call to Cy did not even open a connection, so Cy has no request to show.
    EXPECT_FALSE(requestAt(cy, QStringLiteral("lan:0")).has_value());

    // Once it has answered, the next call runs.
    ASSERT_TRUE(run(ada.service().connect(cy.url())));
    ASSERT_TRUE(waitUntil([&] { return requestAt(cy, QStringLiteral("lan:0")).has_value(); }));
}

TEST_F(LocalSessionTest, HostingDoesNotStartWhileAConnectRuns)
{
    // Idle, so that Ada can dial out before she hosts. The other tests add nodes that host from
    // the start.
    Node &ada = addIdle(QStringLiteral("device-ada"), QStringLiteral("Ada"));
    Node &bo = add(QStringLiteral("device-bo"), QStringLiteral("Bo"));

    const wendl::Future<bool> connecting = wendl::share(ada.service().connect(bo.url()));
    ASSERT_FALSE(connecting.isReady());
    run(ada.service().startHosting());
    // The call returns without an error and without effect: no hosting flag, no port, and the
    // connect in progress keeps its busy mark.
    EXPECT_FALSE(ada.service().bindableHosting().value());
    EXPECT_FALSE(TransportServiceTestAccess::lanPort(ada.service()));
    EXPECT_TRUE(ada.service().bindableConnectionBusy().value());
    ASSERT_TRUE(waitUntil([&] { return connecting.isReady(); }));
    EXPECT_TRUE(connecting.result());

    // The slot free again: hosting starts.
    run(ada.service().startHosting());
    EXPECT_TRUE(ada.service().bindableHosting().value());
    EXPECT_FALSE(ada.service().bindableConnectionBusy().value());
}

// In-person addition over LAN.

class InPersonLanTest : public LocalSessionTest {
public:
    // The addition window of every node open, as the in-person page opens it.
    void openWindow()
    {
        // Nodes added later are not covered, so this is called after the last node of the test has
        // been added.
        for (auto &node : nodes) {
            node->service().hosting()._beginInPersonAddition(nullptr);
        }
    }

    // Ada dials Bo during the window; both see the code comparison.
    std::pair<PeerConnectionRequest, PeerConnectionRequest> dial(Node &ada, Node &bo)
    {
        // These checks do not stop the function, because a fatal assertion cannot be used where a
        // value is returned. If no request came up, an empty one is returned and the test fails by
        // the checks here.
        EXPECT_TRUE(ada.service().inPersonAdditionActive());
        EXPECT_TRUE(run(ada.service().connect(bo.url())));
        EXPECT_TRUE(waitUntil([&] {
            // Both sides are read under "lan:0", so the two nodes must not have had a LAN session
            // before.
            return requestAt(ada, QStringLiteral("lan:0")).has_value() &&
                   requestAt(bo, QStringLiteral("lan:0")).has_value();
        }));
        return {requestAt(ada, QStringLiteral("lan:0")).value_or(PeerConnectionRequest()),
                requestAt(bo, QStringLiteral("lan:0")).value_or(PeerConnectionRequest())};
    }
};

TEST_F(InPersonLanTest, BothConfirmationsBindWithInPersonAuthorization)
{
    Node &ada = add(QStringLiteral("device-ada"), QStringLiteral("Ada"));
    Node &bo = add(QStringLiteral("device-bo"), QStringLiteral("Bo"));
    openWindow();
    auto [atAda, atBo] = dial(ada, bo);
    // With the window open, a plain connect leads to a comparison on both sides, unlike the
    // ordinary pairing, which asks for none.
    for (const PeerConnectionRequest *request : {&atAda, &atBo}) {
        EXPECT_TRUE(request->inPerson());
        EXPECT_TRUE(request->requiresCodeComparison());
    }
    EXPECT_EQ(atAda.code(), atBo.code());
    EXPECT_TRUE(ada.local().inPersonSessions().contains(ada.session(QStringLiteral("lan:0"))));

    // Both confirmations are started before anything is waited for, since the binding needs the
    // agreement of both sides.
    const wendl::Future<void> confirmedAda = wendl::share(atAda.confirmVerification());
    const wendl::Future<void> confirmedBo = wendl::share(atBo.confirmVerification());
    ASSERT_TRUE(waitUntil([&] {
        return bound(ada, bo, QStringLiteral("lan:0")) && bound(bo, ada, QStringLiteral("lan:0"));
    }));
    EXPECT_FALSE(atAda.failed());
    EXPECT_FALSE(atBo.failed());
    for (const auto &pair : {std::pair{&ada, &bo}, std::pair{&bo, &ada}}) {
        Node *self = pair.first, *peer = pair.second;
        SCOPED_TRACE(self->id().toStdString());
        EXPECT_TRUE(TransportServiceTestAccess::discovery(self->service()).hasInPersonAuthorization(peer->id()));
        EXPECT_TRUE(self->service().hasVerifiedIdentity(peer->id()));
        // An in-person addition records the peer's key as verified, beyond the known fingerprint
        // that an ordinary pairing stores.
        EXPECT_EQ(self->contacts().verifiedFingerprint(peer->id()), signingFingerprint(*peer));
        EXPECT_TRUE(TransportServiceTestAccess::pairingBroker(self->service()).requestsByPeer().isEmpty());
    }
}

TEST_F(InPersonLanTest, AConfirmAfterTheWindowEndedFails)
{
    struct Case {
        const char *name;
        std::function<void(LocalSessionTest::Node &)> end;
    };
    const std::vector<Case> cases{
        // The deadline passes while the loop is too busy to run the step the window's timer posts.
        {"deadline passed",
         [this](Node &) {
             // Replaces the step that the clock runs while advancing with an empty one, so the
             // posted end of the window stays undone. Clearing the nodes for the next case brings
             // a new clock, so this setting does not outlast the case.
             time().setSettle([] {});
             time().advance(InPersonHosting::kInPersonWindow);
             wendl::test::waitForRealWork(time());
         }},
        {"addition ended", [](Node &node) { node.service().hosting().endInPersonAddition(std::nullopt); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        nodes.clear();
        Node &ada = add(QStringLiteral("device-ada"), QStringLiteral("Ada"));
        Node &bo = add(QStringLiteral("device-bo"), QStringLiteral("Bo"));
        openWindow();
        auto [atAda, atBo] = dial(ada, bo);
        ASSERT_TRUE(atBo.requiresCodeComparison());

        c.end(bo);
        // In the first case the timer's step has not run, so the answer has to come from comparing
        // the deadline with the clock and not from a flag that the step would clear.
        EXPECT_FALSE(bo.service().inPersonAdditionActive());
        // The request was made while the window was open, yet its confirmation is judged at the
        // moment it is given. It must fail and leave neither a verified nor a known identity.
        run(atBo.confirmVerification());
        EXPECT_TRUE(atBo.failed());
        EXPECT_FALSE(atBo.waiting());
        drain();
        EXPECT_FALSE(bo.service().hasVerifiedIdentity(ada.id()));
        EXPECT_FALSE(bo.service().hasKnownIdentity(ada.id()));
        EXPECT_FALSE(bo.router().hasLink(QStringLiteral("lan:0")));
    }
}

// The window as the in-person page opens it.

TEST_F(InPersonLanTest, EachOpeningHasItsOwnGenerationAndEndsByItselfAfterItsTime)
{
    Node &ada = add(QStringLiteral("device-ada"), QStringLiteral("Ada"));
    TransportService &service = ada.service();
    // The number of timers before any window, to compare with at the end.
    const int timers = time().pendingTimers();
    const std::int64_t first = service.hosting()._beginInPersonAddition(nullptr);
    // Opening again while a window is open gives a new generation. The first one is stale from
    // here on, and ending by it does nothing.
    const std::int64_t second = service.hosting()._beginInPersonAddition(nullptr);
    EXPECT_NE(first, second);
    service.hosting().endInPersonAddition(first);
    EXPECT_TRUE(service.inPersonAdditionActive()) << "a stale generation ends nothing";

    // Stops one second short of the end, then goes that second further and lands exactly on the
    // deadline. The window is still open at the first point and closed at the second.
    time().advance(InPersonHosting::kInPersonWindow - std::chrono::seconds(1));
    settle();
    EXPECT_TRUE(service.inPersonAdditionActive());
    time().advance(std::chrono::seconds(1));
    settle();
    EXPECT_FALSE(service.inPersonAdditionActive());
    EXPECT_FALSE(ada.service().hosting().bindableInPersonActive().value()) << "the timer ended the window itself";
    // Two windows were opened, and the replaced one's timer must be gone as well as the expired
    // one's.
    EXPECT_EQ(time().pendingTimers(), timers) << "no window timer is left";

    // The closing page's late end does not touch a newer window.
    const std::int64_t third = service.hosting()._beginInPersonAddition(nullptr);
    service.hosting().endInPersonAddition(second);
    EXPECT_TRUE(service.inPersonAdditionActive());
    service.hosting().endInPersonAddition(third);
    EXPECT_FALSE(service.inPersonAdditionActive());
}

TEST_F(InPersonLanTest, TheWindowNeedsAForegroundUiAndCommunication)
{
    struct Case {
        const char *name;
        // Takes away one condition after the node has started normally, so that the refusal can be
        // traced to that condition alone.
        std::function<void(Node &)> spoil;
    };
    const std::vector<Case> cases{
        {"background", [](Node &node) { node.service().setUiForeground(false); }},
        {"communication not allowed", [](Node &node) { node.stack->login.allowed = false; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        nodes.clear();
        Node &ada = add(QStringLiteral("device-ada"), QStringLiteral("Ada"));
        c.spoil(ada);
        // The failure line is reached only when the call returns. An error of another type is not
        // caught here and fails the test as well.
        try {
            ada.service().hosting()._beginInPersonAddition(nullptr);
            ADD_FAILURE() << "the window opened";
        } catch (const wendl::StateError &error) {
            EXPECT_EQ(error.message(), QStringLiteral("In-person addition unavailable"));
        }
        EXPECT_FALSE(ada.service().inPersonAdditionActive());
    }

    // Leaving the foreground ends an open window.
    TearDown();
    nodes.clear();
    Node &ada = add(QStringLiteral("device-ada"), QStringLiteral("Ada"));
    ada.service().hosting()._beginInPersonAddition(nullptr);
    ada.service().setUiForeground(false);
    EXPECT_FALSE(ada.service().hosting().bindableInPersonActive().value());
    // Coming back to the foreground does not reopen the window; the user has to open a new one.
    ada.service().setUiForeground(true);
    EXPECT_FALSE(ada.service().inPersonAdditionActive());
}

TEST_F(InPersonLanTest, TheWindowsEndDeclinesComparisonsInProgressAndKeepsBoundContacts)
{
    Node &ada = add(QStringLiteral("device-ada"), QStringLiteral("Ada"));
    Node &bo = add(QStringLiteral("device-bo"), QStringLiteral("Bo"));
    Node &cy = add(QStringLiteral("device-cy"), QStringLiteral("Cy"));
    for (Node *node : {&ada, &bo, &cy}) {
        node->service().hosting()._beginInPersonAddition(nullptr);
    }
    // Ada and Bo are added before the window ends; Cy only compares.
    auto [atAda, atBo] = dial(ada, bo);
    const wendl::Future<void> confirmedAda = wendl::share(atAda.confirmVerification());
    const wendl::Future<void> confirmedBo = wendl::share(atBo.confirmVerification());
    ASSERT_TRUE(waitUntil([&] {
        return bound(ada, bo, QStringLiteral("lan:0")) && bound(bo, ada, QStringLiteral("lan:0"));
    }));
    EXPECT_TRUE(run(cy.service().connect(bo.url())));
    // Ada's session has number 0 at Bo, so Cy's is "lan:1". It stops at the comparison, as nobody
    // confirms it.
    ASSERT_TRUE(waitUntil([&] { return requestAt(bo, QStringLiteral("lan:1")).has_value(); }));
    EXPECT_FALSE(bo.local().inPersonSessions().isEmpty());

    // The three windows were opened at the same clock time, so this one step ends them together.
    time().advance(InPersonHosting::kInPersonWindow);
    ASSERT_TRUE(waitUntil([&] { return !requestAt(bo, QStringLiteral("lan:1")).has_value(); }));
    drain();
    EXPECT_FALSE(bo.service().inPersonAdditionActive());
    EXPECT_FALSE(bo.service().hasVerifiedIdentity(cy.id()));
    EXPECT_FALSE(bo.router().hasLink(QStringLiteral("lan:1")));
    // The end of the window affects comparisons still open. What was bound before it keeps its
    // link and its verified identity.
    EXPECT_TRUE(bound(bo, ada, QStringLiteral("lan:0"))) << "a bound contact stays";
    EXPECT_TRUE(bo.service().hasVerifiedIdentity(ada.id()));
}

} // namespace
} // namespace wendloper
