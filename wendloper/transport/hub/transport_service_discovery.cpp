// LAN discovery and the node's own announcement: the forwards to the peer directory, which keeps
// the table of found services and the advertiser.

#include "transport/hub/transport_service.h"

#include "transport/peers/peer_directory.h"

namespace wendloper {

void TransportService::onLanDiscoveryEvent(const LanBrowserEvent &event)
{
    peers_->onLanDiscoveryEvent(event);
}

wendl::OrderedMap<QString, QString> TransportService::lanDiscoveryAttributes() const
{
    return peers_->lanDiscoveryAttributes();
}

} // namespace wendloper
