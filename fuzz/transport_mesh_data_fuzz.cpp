// Arbitrary frames handed to the transport's incoming mesh data path as the router hands it data
// from a contact: C of three stacks A-B-C (the router link hub, one manual clock), where A is a
// consented, pinned contact with an open private Noise session. C is in sociable mode (the real
// wave endpoint over its photo network), so pairing frames start sociable-capable sessions with
// their wave photo channels, and a contact moment endpoint is attached, so moment datagrams reach
// the moment receiver and the received packet is read for C; a monitor port of C for A listens.
// B and C have area voice endpoints attached. Every application frame is also handed to C sealed
// by A (so that its map reaches the dispatch as A's) and as from its area voice neighbour B on
// their direct link, so that area voice controls reach C's transfer. An input may only fail with
// one of this system's errors, and its work must end within a minute of the stacks' clock.
#include "fuzz_application.h"
#include "fuzz_monitor_listener.h"
#include "fuzz_receive.h"

#include "testing/fake_social_profile_endpoint.h"
#include "testing/recording_area_voice.h"
#include "testing/transport_service_test_access.h"
#include "testing/transport_trio.h"
#include "transport/features/contact_moment_port.h"
#include "transport/routes/envelope_routes.h"
#include "transport/social/social_links.h"
#include "service/social/sociable_mode_endpoint.h"

#include "core/errors.h"
#include "sealing/private_sealed_packet.h"
#include "support/async_test_support.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace {

using wendl::fuzz::MonitorListener;

using wendloper::test::TransportTrio;

struct Site {
    // Outlive the stacks, whose shutdown closes the transfers.
    wendloper::RecordingAreaVoice voiceB;
    wendloper::RecordingAreaVoice voiceC;
    TransportTrio trio;

    // C publishes a profile and a photo, so profile and photo controls reach a live endpoint.
    std::shared_ptr<wendloper::SocialProfileEndpoint> social;
    std::shared_ptr<wendloper::SociableModeEndpoint> sociable;
    std::shared_ptr<wendloper::ContactMomentEndpoint> moments;
    wendloper::AsyncDetach detachMoments;
    std::shared_ptr<const int> generation = std::make_shared<const int>(0);
    MonitorListener monitor;

    Site()
    {
        wendloper::TransportService &service = trio.service(TransportTrio::c);
        social = wendloper::makePublishingSocialProfileEndpoint([&service] { return service.protocolNow(); },
                                                                service.timeSource());
        service.social().attachSocialProfile(social);
        wendloper::SociableModeEndpoint::Parts parts;
        parts.network = social->photoNetwork();
        parts.band = [] { return std::optional<wendl::WaveAgeBand>(wendl::WaveAgeBand::adults); };
        parts.generation = [this]() -> std::shared_ptr<const void> { return generation; };
        parts.photos = [](wendl::WaveAgeBand, std::function<bool()> valid) {
            return std::make_shared<wendloper::ProfilePhotoSource>(wendloper::fakeProfileThumbnail(), std::move(valid));
        };
        sociable = std::make_shared<wendloper::SociableModeEndpoint>(std::move(parts));
        service.social().attachSociable(sociable);
        trio.service(TransportTrio::b).area().attachVoice(voiceB.endpoint());
        service.area().attachVoice(voiceC.endpoint());
        const QString account = service.social().profile().id;
        moments = std::make_shared<wendloper::ContactMomentEndpoint>(
            sociable, account, [] { return wendloper::MomentCheck([] { return true; }); },
            [account](std::shared_ptr<wendloper::ContactMomentReceipt> receipt) -> QCoro::Task<> {
                co_await receipt->moment().read(wendl::MomentAudience::contact(account),
                                                wendl::fixedMomentAuthor(receipt->port()->peer()),
                                                [receipt] { return receipt->remaining().count() > 0; });
            },
            [](std::shared_ptr<wendloper::ContactMomentPort>) -> QCoro::Task<> { co_return; },
            [](QString) -> QCoro::Task<> { co_return; });
        detachMoments = service.moments().attachContactMoments(moments);
        trio.announceAll();
        trio.adoptNoise();
        keepMonitor();
    }

    void keepMonitor()
    {
        monitor.keep(trio.service(TransportTrio::c),
                     trio.service(TransportTrio::a).social().profile().id);
    }

    // A frame may close the session (a loss notice, a failed datagram): the next input gets a
    // fresh one.
    void keepSession()
    {
        if (trio.service(TransportTrio::c).meshNoiseSessions() == 0) {
            trio.adoptNoise();
        }
        voiceC.transfer->received.clear();
        keepMonitor();
    }

    // Hands `frame` to C's incoming path as from `peer` and runs what it started.
    void receive(const wendl::MeshPeer &peer, const QByteArray &frame)
    {
        wendl::Future<void> received = wendl::share(wendloper::TransportServiceTestAccess::envelopeRoutes(trio.service(TransportTrio::c))._onMeshData(peer, frame));
        wendl::fuzz::finishReceive(
            received,
            [this] {
                wendl::test::settle();
                trio.time.advance(std::chrono::milliseconds(100));
            },
            "frame");
    }
};

Site &site()
{
    return wendl::fuzz::processSite<Site>("transport_mesh_data_fuzz");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Site &s = site();
    s.keepSession();
    TransportTrio &trio = s.trio;
    const QByteArray frame(reinterpret_cast<const char *>(data), qsizetype(size));

    wendl::MeshPeer contact;
    contact.profile = trio.service(TransportTrio::a).social().publicProfile();
    s.receive(contact, frame);

    if (size > 3 && data[3] == std::uint8_t(wendl::BinaryFrameType::application)) {
        // The keys are the process's own, so only a frame sealed here reaches the dispatch as A's:
        // the same frame, sealed by A for C as A's private mesh sends it.
        std::optional<QByteArray> sealed;
        try {
            wendloper::TransportService &from = trio.service(TransportTrio::a);
            const wendl::PeerProfile to = trio.service(TransportTrio::c).social().profile();
            sealed = wendl::PrivateSealedPacket::sealNow(from.meshIdentity(), frame, to,
                                                         from.social().profile(),
                                                         from.publicDiscoveryId());
        } catch (const wendl::WendlError &) {
        }
        if (sealed) {
            s.receive(contact, *sealed);
        }

        wendl::MeshPeer neighbour;
        neighbour.profile = trio.service(TransportTrio::b).social().publicProfile();
        neighbour.directLinkId = TransportTrio::kLinkBC;
        s.receive(neighbour, frame);
    }
    return 0;
}
