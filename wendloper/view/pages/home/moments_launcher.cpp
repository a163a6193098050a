/*
 * Looks up the home routes once the QML item is complete, then offers and opens the moments page
 * only while both callbacks are set and the availability check says yes.
 */
#include "view/pages/home/moments_launcher.h"

#include "view/pages/home/home_ports.h"
#include "view/pages/root/pages_log.h"
#include "view/widgets/page_model.h"

#include "controller/app_service_context.h"
#include "service/core/app_services.h"

#include "core/errors.h"

namespace wendloper {

void MomentsLauncher::componentComplete()
{
    PageModel::attach(
        this, lcPages, "The moments entry has no services:",
        [&](AppServices &services) {
            routes_ = registeredOrNone<HomeRoutes>(services);
            Q_EMIT availableChanged();
        }, PageModel::Failure::warning);
}

bool MomentsLauncher::available() const
{
    // The availability check is an installed callback; if it throws, the entry reads as
    // unavailable.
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
