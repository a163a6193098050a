#pragma once

#include <QCoro/QCoroTask>

namespace wendloper {

// The platform discovery bridge's background switch. The desktop build has no native side and
// registers none.
class AndroidDiscoveryService {
public:
    virtual ~AndroidDiscoveryService() = default;
    virtual bool supported() const = 0;
    virtual bool uiAttached() const = 0;
    virtual bool backgroundAllowed() const = 0;
    // Does nothing unless supported with the user interface attached.
    virtual QCoro::Task<> setBackgroundAllowed(bool allowed) = 0;
};

} // namespace wendloper
