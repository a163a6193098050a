// LAN discovery and the node's own announcement: the forwards to the peer directory, which keeps
// the table of found services and the advertiser.

#include "transport/hub/transport_service.h"

#include "transport/peers/peer_directory.h"

namespace wendloper {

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
    return peers_->_announceProfile();
}

QCoro::Task<> TransportService::_refreshHostAnnouncement()
{
    return peers_->_refreshHostAnnouncement();
}

wendl::OrderedMap<QString, QString> TransportService::lanDiscoveryAttributes() const
{
    return peers_->lanDiscoveryAttributes();
}

} // namespace wendloper
