#include "view/pages/home/moments_launcher.h"

#include "view/pages/home/home_ports.h"
#include "view/pages/root/pages_log.h"

#include "controller/app_service_context.h"
#include "service/core/app_services.h"

#include "core/errors.h"

namespace wendloper {

void MomentsLauncher::componentComplete()
{
    try {
        routes_ = registeredOrNone<HomeRoutes>(AppServiceContext::services(this));
        Q_EMIT availableChanged();
    } catch (...) {
        qCWarning(lcPages).noquote() << "The moments entry has no services:"
                                      << wendl::describeException(std::current_exception());
    }
}

bool MomentsLauncher::available() const
{
    try {
        return routes_ && routes_->momentsAvailable && routes_->openMoments && routes_->momentsAvailable();
    } catch (...) {
        return false;
    }
}

void MomentsLauncher::open()
{
    if (available()) {
        routes_->openMoments(this);
    }
}

} // namespace wendloper
