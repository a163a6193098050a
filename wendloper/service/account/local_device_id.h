#pragma once

#include <QString>

namespace wendloper {

// The persistent id of this device, as the device identity service keeps it.
class LocalDeviceId {
public:
    virtual ~LocalDeviceId() = default;
    // Empty while none is known.
    virtual QString deviceId() const = 0;
};

} // namespace wendloper
