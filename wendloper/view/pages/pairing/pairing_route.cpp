/*
 * Builds the route of a popup and keeps the list of open routes, pruning closed ones on each
 * addition so the list does not grow with every dialog.
 */
#include "view/pages/pairing/pairing_route.h"

#include <QMetaObject>
#include <QVariant>

#include <algorithm>

namespace wendloper {

PairingRoute popupRoute(QObject *popup)
{
    QPointer<QObject> guarded(popup);
    PairingRoute route;
    route.item = guarded;
    route.active = [guarded] { return guarded && guarded->property("visible").toBool(); };
    route.remove = [guarded] {
        if (guarded) {
            QMetaObject::invokeMethod(guarded.data(), "close");
        }
    };
    return route;
}

void PairingRoutes::remember(PairingRoute route)
{
    routes_.erase(std::remove_if(routes_.begin(), routes_.end(),
                                 [](const PairingRoute &remembered) { return !remembered.isActive(); }),
                  routes_.end());
    routes_.push_back(std::move(route));
}

void PairingRoutes::removeAll()
{
    // The list is emptied before anything closes, so a remove() that leads back to remember() or
    // removeAll() cannot disturb this loop.
    std::vector<PairingRoute> routes = std::move(routes_);
    routes_.clear();
    for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
        if (it->isActive() && it->remove) {
            it->remove();
        }
    }
}

} // namespace wendloper
