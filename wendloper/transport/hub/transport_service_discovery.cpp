// LAN discovery: the forwards to the peer directory, which keeps the table of found services, and
// the node's own announcement.

#include "transport/hub/transport_service.h"

#include "transport/hub/transport_service_state.h"
#include "transport/peers/peer_directory.h"
#include "transport/ports/transport_log.h"

#include "lan/lan_discovery.h"

#include <algorithm>
#include <exception>

namespace wendloper {

namespace {

constexpr const char *kAdvertisementUnavailable = "Local advertisement unavailable: ";
constexpr const char *kInstancePrefix = "Wendloper-";
constexpr qsizetype kInstanceIdCharacters = 10;

// The announcement loop: one pass per request made before or during the previous pass;
// `refreshHost` renews the LAN host's announcement.
QCoro::Task<> announcementLoop(TransportService *service, std::shared_ptr<TransportServiceState> state,
                               std::function<QCoro::Task<>()> refreshHost)
{
    while (state->_announceAgain && !service->isClosed()) {
        state->_announceAgain = false;
        QCoro::Task<> presence = state->stack().mesh()->announce();
        std::optional<QCoro::Task<>> host;
        if (state->stack().isHosting()) {
            host.emplace(refreshHost());
        }
        std::exception_ptr error;
        try {
            co_await std::move(presence);
        } catch (...) {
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

// The own service while the LAN host runs and no hosting pause is in force; none otherwise.
std::optional<wendl::LocalService> ownAnnouncement(const TransportService &service, TransportServiceState &s)
{
    const std::optional<quint16> port = s.stack().lan()->port();
    if (s.stack().lan()->hostingPaused() || !port) {
        return std::nullopt;
    }
    wendl::LocalService own;
    own.instanceName = QString::fromLatin1(kInstancePrefix) + s.stack().discoveryIdentity()->current().id().left(kInstanceIdCharacters);
    own.serviceType = QString::fromLatin1(PeerDirectory::kLanServiceType);
    own.port = *port;
    own.attributes = service.lanDiscoveryAttributes();
    return own;
}

} // namespace

void TransportService::onLanDiscoveryEvent(const LanBrowserEvent &event)
{
    peers_->onLanDiscoveryEvent(event);
}

void TransportService::_foundService(const LanFoundService &service)
{
    peers_->_foundService(service);
}

QString TransportService::_lanServiceKey(const LanFoundService &service)
{
    return PeerDirectory::_lanServiceKey(service);
}

void TransportService::_refreshLanPeers(bool retryConnections)
{
    peers_->_refreshLanPeers(retryConnections);
}

QCoro::Task<> TransportService::_announceProfile()
{
    TransportServiceState &s = *state_;
    s._announceAgain = true;
    wendl::Future<void> running = s._profileAnnouncement.run(
        [this, state = state_]() -> QCoro::Task<> {
            return announcementLoop(this, state, [this] { return _refreshHostAnnouncement(); });
        });
    co_await running;
}

QCoro::Task<> TransportService::_refreshHostAnnouncement()
{
    std::shared_ptr<TransportServiceState> s = state_;
    if (closed() || !stack_->isHosting() || !s->_advertiser || !stack_->lan().isSet() || !stack_->discoveryIdentity().isSet()) {
        co_return;
    }
    std::exception_ptr error;
    try {
        wendl::Future<void> published = s->_advertiser->publish(ownAnnouncement(*this, *s));
        co_await published;
    } catch (...) {
        error = std::current_exception();
    }
    if (error && s->log) {
        s->log->warning(QString::fromLatin1(kAdvertisementUnavailable) + failureText(error));
    }
}

wendl::OrderedMap<QString, QString> TransportService::lanDiscoveryAttributes() const
{
    const wendl::PeerProfile own = _publicProfile();
    wendl::PeerProfile announced;
    announced.id = own.id;
    announced.name = own.name;
    announced.age = own.age;
    announced.hasAge = own.hasAge;
    announced.gender = own.gender;
    announced.visible = own.visible;
    announced.recognition = own.recognition;
    std::sort(announced.recognition.begin(), announced.recognition.end());
    return wendl::LanDiscovery::lanAttributes(announced);
}

} // namespace wendloper
