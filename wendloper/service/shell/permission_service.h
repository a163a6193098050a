#pragma once

#include <QCoro/QCoroTask>

namespace wendloper {

// Answers the questions other parts ask about runtime permissions. The desktop has none, so
// there is nothing to request and nothing missing. Created by its users when needed.
class PermissionService {
public:
    virtual ~PermissionService() = default;
    virtual QCoro::Task<bool> requestBlePermissions() { co_return true; }
    virtual QCoro::Task<bool> bleNeedsLocation() { co_return false; }
    // True when every required permission is granted; the desktop requires none.
    virtual QCoro::Task<bool> hasRequiredPermissions() { co_return true; }
};

} // namespace wendloper
