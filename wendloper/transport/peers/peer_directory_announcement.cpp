// The node's own announcement: the mesh presence and the LAN host's DNS-SD service with the TXT
// attributes other nodes read.

#include "transport/peers/peer_directory.h"

#include "transport/ports/transport_conventions.h"
#include "transport/ports/transport_log.h"

#include "service/core/logging_service.h"

#include "identity/discovery_identity.h"
#include "identity/mesh_identity.h"
#include "lan/lan_advertiser.h"
#include "lan/lan_discovery.h"
#include "lan/lan_transport.h"
#include "mesh/mesh_router.h"

#include <algorithm>
#include <exception>

namespace wendloper {

namespace {

constexpr const char *kAdvertisementUnavailable = "Local advertisement unavailable: ";
constexpr const char *kInstancePrefix = "Wendloper-";
constexpr qsizetype kInstanceIdCharacters = 10;

} // namespace

// Concurrent callers join the same run. The request is a flag, not a count, so three calls made
// during one pass lead to a single further pass.
QCoro::Task<> PeerDirectory::_announceProfile()
{
    // Keeps the directory alive while the coroutine is suspended. The object must therefore
    // already be owned by a shared_ptr.
    std::shared_ptr<PeerDirectory> self = shared_from_this();
    // Set before the run is joined, so that a loop already under way sees the request and goes
    // round again.
    _announceAgain = true;
    wendl::Future<void> running = _profileAnnouncement.run([this] { return announcementLoop(); });
    co_await running;
}

QCoro::Task<> PeerDirectory::announcementLoop()
{
    std::shared_ptr<PeerDirectory> self = shared_from_this();
    while (_announceAgain && !context_.closed()) {
        // Cleared before the work starts. Clearing it after the awaits would lose a request that
        // arrived during them.
        _announceAgain = false;
        // QCoro tasks start when they are created, so the mesh and host announcements overlap
        // although they are awaited in turn.
        QCoro::Task<> presence = context_.mesh->announce();
        std::optional<QCoro::Task<>> host;
        if (port_.hosting()) {
            host.emplace(_refreshHostAnnouncement());
        }
        std::exception_ptr error;
        try {
            co_await std::move(presence);
        } catch (...) {
            // Held back so that a mesh failure doesn't skip the wait for the host announcement; it
            // is rethrown to the callers afterwards.
            error = std::current_exception();
        }
        if (host) {
            co_await std::move(*host); // logs its own failures
        }
        if (error) {
            std::rethrow_exception(error);
        }
    }
}

std::optional<wendl::LocalService> PeerDirectory::ownAnnouncement() const
{
    const std::optional<quint16> port = context_.lan->port();
    // An empty result is still handed to the advertiser, where it stands for withdrawal.
    if (context_.lan->hostingPaused() || !port) {
        return std::nullopt;
    }
    wendl::LocalService own;
    // An id starting with "abcdef0123456" gives "Wendloper-abcdef0123"; an id shorter than ten
    // characters is used whole.
    own.instanceName =
        QString::fromLatin1(kInstancePrefix) + context_.discoveryIdentity->current().id().left(kInstanceIdCharacters);
    own.serviceType = QString::fromLatin1(kLanServiceType);
    own.port = *port;
    own.attributes = lanDiscoveryAttributes();
    return own;
}

QCoro::Task<> PeerDirectory::_refreshHostAnnouncement()
{
    std::shared_ptr<PeerDirectory> self = shared_from_this();
    if (context_.closed() || !port_.hosting() || !context_.lan.isSet() || !context_.discoveryIdentity.isSet()) {
        co_return;
    }
    std::exception_ptr error;
    try {
        wendl::Future<void> published = _advertiser->publish(ownAnnouncement());
        co_await published;
    } catch (...) {
        error = std::current_exception();
    }
    // The context may have closed during the wait; the failure state is then left alone and
    // nothing is logged.
    if (context_.closed()) {
        co_return;
    }
    if (!error) {
        _advertisementFailure.reset();
        _advertisementFailing = false;
        co_return;
    }
    // Without a DNS-SD daemon every refresh fails alike: one line per change, not one per pass.
    const QString failure = failureText(error);
    // An empty optional differs from every text, so the first failure after a success is logged.
    // Failures A, A, B, then a success, then B give three lines: A, B, B.
    if (_advertisementFailure != failure) {
        _advertisementFailure = failure;
        context_.log().warning(QString::fromLatin1(kAdvertisementUnavailable) + failure);
    }
    _advertisementFailing = true;
}

wendl::OrderedMap<QString, QString> PeerDirectory::lanDiscoveryAttributes() const
{
    const wendl::PeerProfile own = port_.publicProfile();
    // Only the fields copied here reach the attributes; anything else in the public profile stays
    // at its default.
    wendl::PeerProfile announced;
    announced.id = own.id;
    announced.name = own.name;
    announced.age = own.age;
    announced.hasAge = own.hasAge;
    announced.gender = own.gender;
    announced.visible = own.visible;
    announced.recognition = own.recognition;
    // A fixed order makes the same recognition entries give the same attributes however the
    // profile lists them.
    std::sort(announced.recognition.begin(), announced.recognition.end());
    return wendl::LanDiscovery::lanAttributes(announced);
}

wendl::Future<void> PeerDirectory::withdrawAnnouncement()
{
    return _advertiser->publish(std::nullopt);
}

QCoro::Task<> PeerDirectory::closeAdvertising()
{
    std::shared_ptr<PeerDirectory> self = shared_from_this();
    const Logger &logger = context_.log();
    {
        // Each step has its own logged attempt, so a failed close doesn't prevent the wait below.
        QCoro::Task<> step =
            attemptLogged(logger, QStringLiteral("Discovery shutdown failed: "), [this]() -> QCoro::Task<> {
                wendl::Future<void> closing = _advertiser->close();
                co_await closing;
            });
        co_await step;
    }
    if (_profileAnnouncement.isPending()) {
        QCoro::Task<> step =
            attemptLogged(logger, QStringLiteral("Discovery shutdown failed: "), [this]() -> QCoro::Task<> {
                // Passes no work of its own, as this call is only meant to join the pending run;
                // hence the check above.
                wendl::Future<void> running = _profileAnnouncement.run({});
                co_await running;
            });
        co_await step;
    }
}

} // namespace wendloper
