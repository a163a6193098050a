// The transport as the safety services see it: the safety links, and the group posts and arrival
// retries they ask of the group operations (transport_service_groups.cpp).

#include "transport/hub/transport_service_ports.h"

#include "transport/area/area_board.h"
#include "transport/safety/safety_links.h"

namespace wendloper {

class TransportService::Assembly::ServiceSafetyPort final : public SafetyLinksPort {
public:
    explicit ServiceSafetyPort(TransportService &service) : service_(service) {}

    bool groupPermitted(const QString &groupId) const override { return service_.groupPermitted(groupId); }
    QCoro::Task<QString> postGroup(QString groupId, QString text, SafetyGroupPost post) override
    {
        return service_.postGroup(std::move(groupId), std::move(text), std::move(post));
    }
    QCoro::Task<> retryArrival(QString groupId, QString messageId, std::int64_t epoch) override
    {
        return service_.retryArrival(std::move(groupId), std::move(messageId), epoch);
    }

private:
    TransportService &service_;
};

void TransportService::Assembly::makeSafetyLinks(TransportService &service)
{
    service.safetyPort_ = std::make_unique<ServiceSafetyPort>(service);
    service.safety_ = std::make_shared<SafetyLinks>(makeContext(service), *service.safetyPort_, *service.stack_,
                                                    *service.contacts_, *service.area_);
}

SafetyTransport &TransportService::safety() const
{
    return *safety_;
}

QList<wendl::AreaPost> TransportService::areaPosts() const
{
    return area_->posts();
}

QMap<QString, int> TransportService::areaRelayCounts() const
{
    return area_->custody();
}

} // namespace wendloper
