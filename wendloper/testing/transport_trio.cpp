/*
 * Builds three transport services on one manual clock, joins their routers in a line and runs each
 * asynchronous step to its end, so that a test reads as straight code. A service is initialized
 * before its identity and router are read, and contacts are bound before the links come up and the
 * first announcements travel. Time moves through pump(), which advances the shared clock and lets
 * the work due at each step finish. Private sessions are made apart from the routers and handed to
 * A and C as raw pointers, so the trio keeps their owners until the services are down.
 */
#include "testing/contact_fingerprints.h"
#include "testing/transport_service_test_access.h"
#include "testing/transport_trio.h"

#include "transport/noise/mesh_noise_sessions.h"
#include "transport/social/social_links.h"

#include "crypto/crypto.h"
#include "identity/discovery_identity.h"
#include "mesh/mesh_wire.h"
#include "platform/database_platform.h"
#include "support/async_test_support.h"
#include "support/real_work.h"

#include <stdexcept>

namespace wendloper::test {

namespace {

using wendl::test::run;
using wendl::test::settle;

// `self` knows `other` as a verified contact under the alias it shows now.
void bindContact(TransportService &self, TransportService &other, const QByteArray &secret)
{
    // Works in one direction. For a mutual contact it is called twice with the sides swapped and
    // the same secret.
    wendl::DiscoveryIdentity::Binding binding;
    binding.alias = other.social().publicProfile();
    binding.contact = other.social().profile();
    binding.secret = secret;
    binding.verified = true;
    run(wendl::toTask(TransportServiceTestAccess::discovery(self).bind(binding)));
    // Contact standing is filled separately from the discovery binding, with the other node's mesh
    // id passed for both arguments.
    const QString id = other.meshIdentity().id();
    restoreKnownFingerprint(TransportServiceTestAccess::contactStanding(self), id, id);
    restoreVerifiedFingerprint(TransportServiceTestAccess::contactStanding(self), id, id);
}

// A node's real identities for a session: the private one and the current alias (not owned).
wendl::test::SessionIdentities identitiesOf(TransportService &service, const QString &name)
{
    std::shared_ptr<wendl::MeshIdentity> privateIdentity = TransportServiceTestAccess::privateIdentity(service);
    const wendl::MeshIdentity &alias = TransportServiceTestAccess::discovery(service).current();
    // The aliasing constructor with an empty owner gives a non-null pointer that deletes nothing.
    // It is valid only while the service's discovery identity keeps this alias object.
    std::shared_ptr<wendl::MeshIdentity> publicIdentity(std::shared_ptr<void>(),
                                                        const_cast<wendl::MeshIdentity *>(&alias));
    return wendl::test::SessionIdentities(name, std::move(privateIdentity), std::move(publicIdentity));
}

} // namespace

TransportTrio::TransportTrio(Start start, AppUi *ui, Lanes lanes, GroupEngineFactory groupEnginesOfC)
{
    wendl::test::waitForRealWork(time);
    const char *names[] = {"Ada", "Bo", "Cy"};
    for (int node = 0; node < 3; ++node) {
        // The platform is filled in before create() builds a stack from it. B gets no lane media,
        // while A takes side 0 and C side 1.
        platforms_[node].sharedTime = &time;
        platforms_[node].dialogHost = ui;
        if (lanes == Lanes::memory && node != b) {
            platforms_[node].fastLaneMedia = lanes_.side(node == a ? 0 : 1);
        }
        // The factory is moved from only in C's turn, since the conditional evaluates just the
        // chosen branch.
        stacks_[node] =
            run(TransportTestStack::create(platforms_[node], node == c ? std::move(groupEnginesOfC) : GroupEngineFactory()));
        TransportTestStack &built = *stacks_[node];
        run(built.service->initialize());
        built.login.id = built.service->meshIdentity().id();
        built.login.name = QString::fromLatin1(names[node]);
        spies_[node] = std::make_unique<wendl::MeshRouterSpy>(TransportServiceTestAccess::meshRouter(*built.service));
    }
    if (lanes == Lanes::memory) {
        // The stack's hook looks the device up when it is called, so the device has to outlive C's
        // service.
        messagingC_ = std::make_unique<MessagingDevice>(id(c), messagingFolder_.path(), time);
        messagingC_->open(run(initializeDatabasePlatform()));
        stack(c).messages = [this] { return &messagingC_->messages(); };
    }
    // Bound before the hub joins the routers, so the first announcements already meet known
    // contacts.
    if (start == Start::contacts) {
        bindContacts();
    }
    hub_ = std::make_unique<wendl::MeshLinkHub>(time);
    run(hub_->connect(router(a), router(b), kLinkAB));
    run(hub_->connect(router(b), router(c), kLinkBC));
    announceAll();
}

TransportTrio::~TransportTrio()
{
    // The services go first, while the messaging device, the sessions and the links they use still
    // exist. Clearing the pairs earlier would leave adopted session pointers dangling during
    // shutdown.
    for (auto &built : stacks_) {
        run(built->service->shutdown());
    }
    if (messagingC_) {
        run(messagingC_->close());
    }
    noisePairs_.clear();
    hub_.reset();
}

std::shared_ptr<FastLaneLease> TransportTrio::openFastLane()
{
    if (!messagingC_) {
        return nullptr;
    }
    run(hub_->connect(router(a), router(c), kLinkAC));
    announceAll();
    std::shared_ptr<FastLaneLease> lease = openMemoryFastLane(service(a), service(c), messagingC_->messages(),
                                                              [this] { pump(std::chrono::milliseconds(10)); });
    // The second round of announcements follows the removal of the direct link, so the routers go
    // on from the A–B–C line.
    hub_->disconnect(kLinkAC);
    announceAll();
    return lease;
}

void TransportTrio::bindContacts()
{
    const QByteArray secret = wendl::crypto::randomBytes(32);
    bindContact(service(a), service(c), secret);
    bindContact(service(c), service(a), secret);
}

void TransportTrio::mapMeshEndpoint(Node node, Node peer)
{
    // The alias is read once, here. After the peer's alias rotates, the endpoint has to be mapped
    // again.
    stack(node).connections.endpoints[id(peer)] = QStringLiteral("mesh:") + alias(peer);
}

void TransportTrio::announceAll()
{
    for (Node node : {a, b, c}) {
        run(router(node).announce());
    }
    pump();
}

void TransportTrio::pump(wendl::Micros total)
{
    const wendl::Micros step = std::chrono::milliseconds(10);
    // Time moves in whole steps: a total of 25 ms advances the clock by 30 ms, and zero moves
    // nothing. Settling after each step lets the work it made due finish before the clock goes on.
    for (wendl::Micros moved{0}; moved < total; moved += step) {
        time.advance(step);
        settle();
    }
}

void TransportTrio::adoptNoise()
{
    // Earlier pairs stay: the services close the sessions they replace.
    noisePairs_.push_back(std::make_unique<wendl::test::SessionPairHarness>(
        identitiesOf(service(a), QStringLiteral("Ada")), identitiesOf(service(c), QStringLiteral("Cy"))));
    wendl::test::SessionPairHarness &pair = *noisePairs_.back();
    connectPair(pair);

    // Both sides must be given the same token, so it is drawn once per adoption: 24 random bytes,
    // which make 32 characters.
    noiseToken_ = wendl::base64UrlEncode(wendl::crypto::randomBytes(24), true);
    run(TransportServiceTestAccess::meshNoise(service(a))._adoptMeshNoise(id(c), pair.sa.get(), noiseToken_, std::make_shared<wendl::SessionIncoming>()));
    run(TransportServiceTestAccess::meshNoise(service(c))._adoptMeshNoise(id(a), pair.sb.get(), noiseToken_, std::make_shared<wendl::SessionIncoming>()));
}

void TransportTrio::connectPair(wendl::test::SessionPairHarness &pair)
{
    pair.make(0);
    pair.make(1);
    // Both sides are started before either is waited for, as each needs the other's answers;
    // consent follows in the same way.
    wendl::Future<void> startA = wendl::share(pair.sa->start());
    wendl::Future<void> startB = wendl::share(pair.sb->start());
    settle();
    wendl::Future<void> consentA = wendl::share(pair.sa->consent());
    wendl::Future<void> consentB = wendl::share(pair.sb->consent());
    settle();
    if (pair.sa->state() != wendl::SessionState::connected || pair.sb->state() != wendl::SessionState::connected) {
        throw std::logic_error("the session pair did not connect");
    }
}

wendl::SecureSession *TransportTrio::noiseSession(Node node)
{
    if (noisePairs_.empty()) {
        return nullptr;
    }
    wendl::test::SessionPairHarness &pair = *noisePairs_.back();
    return node == a ? pair.sa.get() : node == c ? pair.sb.get() : nullptr;
}

int TransportTrio::dataFramesWrittenBy(Node from) const
{
    int count = 0;
    for (const wendl::MeshLinkHub::Written &written : hub_->written()) {
        if (written.from != &TransportServiceTestAccess::meshRouter(*stacks_[from]->service) || !written.frame.is_object() ||
            !written.frame.contains("body")) {
            continue;
        }
        // The body is JSON text inside the JSON frame, so it takes a second parse. The match is on
        // the writing router, so a frame B passes on counts for B.
        const wendl::Json body = wendl::json::parse(wendl::json::toQString(written.frame.at("body")));
        if (wendl::json::textField(body, "kind") == QStringLiteral("data")) {
            ++count;
        }
    }
    return count;
}

} // namespace wendloper::test
