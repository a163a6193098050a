#pragma once

// A sharing network that is never started: over an in-memory hosting driver, confirmed and with
// its radios ready but without a LAN reservation, for tests that need one to exist.

#include "testing/memory_hotspot_native.h"
#include "transport/features/app_sharing_hotspot.h"

#include <memory>

namespace wendloper {

inline std::shared_ptr<AppSharingHotspot> idleSharingNetwork()
{
    const auto yes = [](std::function<bool()>, wendl::Future<void>) -> QCoro::Task<bool> { co_return true; };
    return std::make_shared<AppSharingHotspot>(
        yes, []() -> QCoro::Task<> { co_return; }, [] { return std::shared_ptr<wendl::HotspotLanReservation>(); },
        [] { return true; }, std::make_shared<MemoryHotspotNative>(), yes);
}

} // namespace wendloper
