#pragma once

#include <QString>

namespace wendloper {

// The local user as messaging sees it: the own device id, the nickname and whether communication
// is allowed at all. The login controller implements it.
class LocalProfile {
public:
    virtual ~LocalProfile() = default;
    // The persistent local device id; empty until known.
    virtual QString deviceId() const = 0;
    virtual QString nickname() const = 0;
    virtual bool communicationAllowed() const = 0;
};

} // namespace wendloper
