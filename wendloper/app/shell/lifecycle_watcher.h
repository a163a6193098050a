#pragma once

#include "app/shell/app_lifecycle_observers.h"
#include "service/core/logging_service.h"

namespace wendloper {

class AppServices;

// Tells the transport whether the UI is in the foreground and switches connection health
// between power saving and performance as the application goes to the background and back.
class LifecycleWatcher : public AppLifecycleObserver {
public:
    explicit LifecycleWatcher(AppServices &services);

    void didChangeAppLifecycleState(AppLifecycleState state) override;

    AppServices &services() const { return services_; }

private:
    AppServices &services_;
    Logger logger_;
};

} // namespace wendloper
