/*
 * Answers from flags the test sets, and lets a background request change its flag only while the
 * bridge is supported and a UI is attached.
 */
#pragma once

#include "service/android_discovery_service.h"

#include <vector>

namespace wendloper {

// A supported discovery bridge in memory: its background switch records each request.
class FakeAndroidDiscoveryService final : public AndroidDiscoveryService {
public:
    bool supported() const override { return supported_; }
    bool uiAttached() const override { return uiAttached_; }
    bool backgroundAllowed() const override { return backgroundAllowed_; }
    QCoro::Task<> setBackgroundAllowed(bool allowed) override
    {
        // Recorded before the check, so a request that changes nothing still shows up here.
        requests.push_back(allowed);
        if (supported_ && uiAttached_) {
            backgroundAllowed_ = allowed;
        }
        co_return;
    }

    bool supported_ = true;
    bool uiAttached_ = true;
    bool backgroundAllowed_ = true;
    std::vector<bool> requests;
};

} // namespace wendloper
