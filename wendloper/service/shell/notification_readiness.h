#pragma once

namespace wendloper {

// The notification controller's view of the screen: whether a tapped notification may open a
// page now or must wait. The home page reports it; navigation asked for while the UI is
// unavailable is held until the UI is ready again.
class NotificationReadiness {
public:
    virtual ~NotificationReadiness() = default;
    // The UI can open pages: opens what was held and reads a pending native open request.
    virtual void uiReady() = 0;
    // Later taps are held until uiReady().
    virtual void uiUnavailable() = 0;
};

} // namespace wendloper
