// LAN discovery: the table of found services, the devices and automatic connections they give,
// and the node's own announcement.

#include "transport/transport_service.h"

#include "transport/transport_service_state.h"

namespace wendloper {

void TransportService::onLanDiscoveryEvent(const LanBrowserEvent &)
{
}

void TransportService::_foundService(const LanFoundService &)
{
}

QString TransportService::_lanServiceKey(const LanFoundService &service)
{
    return service.serviceType.toLower() + QLatin1Char(':') + service.instanceName.toLower();
}

void TransportService::_refreshLanPeers(bool)
{
}

QCoro::Task<> TransportService::_announceProfile()
{
    co_return;
}

QCoro::Task<> TransportService::_refreshHostAnnouncement()
{
    co_return;
}

QMap<QString, QString> TransportService::lanDiscoveryAttributes() const
{
    return {};
}

} // namespace wendloper
