// Arbitrary bytes handed to the committed channel of a bound LAN session, as its packet stream
// hands them: stack C of three stacks A-B-C (the router link hub, one manual clock) has taken over
// a session with A's identities over an in-memory link, bound A on it and opened a mesh link over
// it, and a monitor port of C for A listens. The same input then arrives as the application data
// of a fast lane of that peer. An input may only fail with one of this system's errors, and its
// work must end within a minute of the stacks' clock. Before the stacks see it, the input goes
// through the packet and id parsers on their own: an opened frame is an envelope of the type
// registry or a format error and encodes back to a frame of the same type; as text it is an
// outgoing envelope whose send rules all answer and that encodes unless it is no JSON object; an
// endpoint id it parses to writes back as itself.
#include "fuzz_application.h"
#include "fuzz_monitor_listener.h"
#include "fuzz_receive.h"

#include "testing/fake_social_profile_endpoint.h"
#include "testing/transport_service_test_access.h"
#include "testing/transport_trio.h"
#include "transport/lanes/fast_lanes.h"
#include "transport/local/local_sessions.h"
#include "transport/pairing/pairing_broker.h"
#include "transport/routes/envelope_routes.h"
#include "transport/wire/endpoint_id.h"
#include "transport/social/social_links.h"

#include "core/errors.h"
#include "core/utf8.h"
#include "identity/discovery_identity.h"
#include "session/committed_channel.h"
#include "support/async_test_support.h"
#include "support/secure_session_harness.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

namespace {

using wendl::fuzz::MonitorListener;

using wendloper::LocalSessions;
using wendloper::TransportService;
using wendloper::test::TransportTrio;

// A node's real identities for a session: the private one and the current alias (not owned).
wendl::test::SessionIdentities identitiesOf(TransportService &service, const QString &name)
{
    std::shared_ptr<wendl::MeshIdentity> privateIdentity = wendloper::TransportServiceTestAccess::privateIdentity(service);
    const wendl::MeshIdentity &alias = wendloper::TransportServiceTestAccess::discovery(service).current();
    std::shared_ptr<wendl::MeshIdentity> publicIdentity(std::shared_ptr<void>(),
                                                        const_cast<wendl::MeshIdentity *>(&alias));
    return wendl::test::SessionIdentities(name, std::move(privateIdentity), std::move(publicIdentity));
}

struct Site {
    TransportTrio trio;
    // Earlier pairs stay: the service may still hold their sessions in its tables.
    std::vector<std::unique_ptr<wendl::test::SessionPairHarness>> pairs;
    QString endpoint;

    // C publishes a profile and a photo, so profile and photo controls reach a live endpoint.
    std::shared_ptr<wendloper::SocialProfileEndpoint> social;
    MonitorListener monitor;

    Site()
    {
        TransportService &own = service();
        social = wendloper::makePublishingSocialProfileEndpoint([&own] { return own.protocolNow(); },
                                                                own.timeSource());
        own.social().attachSocialProfile(social);
        attach();
        keepMonitor();
    }

    void keepMonitor()
    {
        monitor.keep(service(), trio.service(TransportTrio::a).social().profile().id);
    }

    TransportService &service() { return trio.service(TransportTrio::c); }
    wendl::test::SessionPairHarness &pair() { return *pairs.back(); }

    void pump()
    {
        wendl::test::settle();
        trio.time.advance(std::chrono::milliseconds(100));
        pair().time.advance(std::chrono::milliseconds(100));
        wendl::test::settle();
    }

    // C takes over a fresh session with A and binds it; aborts when it does not get there.
    void attach()
    {
        pairs.push_back(std::make_unique<wendl::test::SessionPairHarness>(
            identitiesOf(service(), QStringLiteral("Cy")),
            identitiesOf(trio.service(TransportTrio::a), QStringLiteral("Ada"))));
        wendl::test::SessionPairHarness &current = pair();
        current.a.ids.privateProfile = service().social().profile();
        current.b.ids.privateProfile = trio.service(TransportTrio::a).social().profile();
        // Admitted as the LAN transport admits a session: by the service's recognition and identity checks.
        TransportService *own = &service();
        wendl::SecureSession &local = current.make(0, [own](wendl::SecureSessionSetup &setup) {
            setup.autoConsentAllowed = [own](const wendl::PeerProfile &hello) {
                return wendloper::TransportServiceTestAccess::pairingBroker(*own)._recognized(hello).has_value();
            };
            setup.admitIdentity = [own](wendl::PeerProfile hello, wendl::PeerProfile contact,
                                        bool automatic) -> QCoro::Task<bool> {
                QCoro::Task<std::optional<bool>> checking = wendloper::TransportServiceTestAccess::pairingBroker(*own)._verifyPrivatePeer(hello, contact, automatic);
                const std::optional<bool> admitted = co_await checking;
                co_return admitted.value_or(false);
            };
        });
        current.make(1);
        wendloper::TransportServiceTestAccess::localSessions(service())._attach(&local);
        endpoint = trio.local(TransportTrio::c).sessions().key(&local);
        const wendl::Future<void> startLocal = wendl::share(local.start());
        const wendl::Future<void> startPeer = wendl::share(current.sb->start());
        for (int round = 0; round < 100 && !current.sb->verificationCode(); ++round) {
            pump();
        }
        const wendl::Future<void> consent = wendl::share(current.sb->consent());
        for (int round = 0; round < 100 && !bound(); ++round) {
            pump();
        }
        if (!bound()) {
            std::fprintf(stderr, "the local session did not bind\n");
            std::abort();
        }
    }

    bool bound()
    {
        wendl::SecureSession *local = pair().sa.get();
        const LocalSessions &sessions = trio.local(TransportTrio::c);
        return wendloper::sessionOpen(local) && sessions.sessions().value(endpoint) == local &&
               !sessions.directBindingRunning(local) && trio.router(TransportTrio::c).hasLink(endpoint);
    }

    // An input may close the session or retire its link: the next input gets a fresh one.
    void keepSession()
    {
        if (!bound() || trio.local(TransportTrio::c).committedChannel(endpoint) == nullptr) {
            attach();
        }
        pair().b.packets.clear();
        keepMonitor();
    }
};

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

void checkParsers(const QByteArray &bytes)
{
    using namespace wendloper;
    std::optional<ApplicationEnvelope> opened;
    try {
        opened = ApplicationEnvelope::fromFrame(bytes);
    } catch (const wendl::WendlError &) {
    }
    if (opened) {
        if (applicationTypeFromName(applicationTypeName(opened->type())) != opened->type()) {
            fail("an envelope type without its wire name");
        }
        std::optional<QByteArray> again;
        try {
            again = opened->encode();
        } catch (const wendl::WendlError &) {
        }
        if (again && ApplicationEnvelope::fromFrame(*again).type() != opened->type()) {
            fail("an envelope changed its type through its own encoding");
        }
    }

    const QString text = wendl::utf8::decode(bytes);
    const OutgoingEnvelope outgoing = OutgoingEnvelope::fromText(text);
    (void)outgoing.priority(false);
    (void)outgoing.isReceipt();
    (void)outgoing.isPost();
    (void)outgoing.carriesDiskSegment();
    if (const std::optional<QString> custody = outgoing.custodyReference();
        custody && (custody->isEmpty() || custody->size() > 128)) {
        fail("a custody reference out of bounds");
    }
    bool encoded = false;
    try {
        encoded = !outgoing.encode().isEmpty();
    } catch (const wendl::WendlError &) {
    }
    if (encoded && !outgoing.map() && !outgoing.isGroup()) {
        fail("a text that is no JSON object was encoded");
    }
    if (outgoing.isGroup() && !encoded) {
        fail("a group frame did not encode");
    }

    if (const std::optional<EndpointId> endpoint = EndpointId::parse(text)) {
        if (endpoint->text() != text || EndpointId::parse(endpoint->text()) != endpoint) {
            fail("an endpoint id does not write back as itself");
        }
    }
}

Site &site()
{
    return wendl::fuzz::processSite<Site>("transport_direct_packet_fuzz");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    checkParsers(bytes);
    Site &s = site();
    s.keepSession();
    const std::shared_ptr<wendl::CommittedChannel> channel =
        s.trio.local(TransportTrio::c).committedChannel(s.endpoint);

    wendl::Future<void> received = wendl::share(channel->receive(bytes));
    // What the packet started (mesh routing, receipts, dispatch) runs on the clocks.
    wendl::fuzz::finishReceive(received, [&s] { s.pump(); }, "packet");

    // The same bytes as a fast lane of the bound peer delivers them.
    const QString peerId = s.pair().sa ? s.pair().sa->peerProfile().id : QString();
    wendl::Future<void> onLane = wendl::share(wendloper::TransportServiceTestAccess::fastLanes(s.service())._receiveFastLaneData(peerId, bytes, true));
    wendl::fuzz::finishReceive(onLane, [&s] { s.pump(); }, "fast lane packet");
    return 0;
}
