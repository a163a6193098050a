/*
 * Asks the launcher whether it can open the position's URI and launches it only on a yes.
 */
#include "platform/location_link.h"

#include "platform/url_launcher.h"

namespace wendloper {

QCoro::Task<bool> openLocationPoint(UrlLauncher &launcher, wendl::SharedLocation location)
{
    const QUrl uri = location.uri();
    if (!co_await launcher.canLaunch(uri)) {
        co_return false;
    }
    co_return co_await launcher.launch(uri);
}

} // namespace wendloper
