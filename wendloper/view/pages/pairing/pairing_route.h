#pragma once

// A dialog or page that pairing screens opened, so that whoever shows the request can close it
// once the transport drops the request.

#include <QObject>
#include <QPointer>

#include <functional>
#include <vector>

namespace wendloper {

struct PairingRoute {
    QPointer<QObject> item;
    // Still shown by its navigator (a popup still open, a page still on the stack).
    std::function<bool()> active;
    std::function<void()> remove;

    bool isActive() const { return item && (!active || active()); }
};

using PairingRouteCallback = std::function<void(PairingRoute)>;

// A popup's route: active while the popup is open; removing it closes the popup.
PairingRoute popupRoute(QObject *popup);

// The routes opened on top of one pairing route, oldest first.
class PairingRoutes {
public:
    // Drops the routes that are gone, then keeps `route`.
    void remember(PairingRoute route);
    // Removes every remembered route still shown, newest first, and forgets them.
    void removeAll();
    std::size_t size() const { return routes_.size(); }

private:
    std::vector<PairingRoute> routes_;
};

} // namespace wendloper
