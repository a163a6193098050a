#pragma once

// What the application shell reads of services that other layers provide. Each service registers
// itself in the registry under the port it serves, as the transport does for RuntimeTransport.

#include "model/age_access.h"

#include <QCoro/QCoroTask>
#include <QProperty>
#include <QString>

namespace wendloper {

// The login controller's profile gates.
class ProfileGate {
public:
    virtual ~ProfileGate() = default;
    // True while the stored profile is being loaded.
    virtual QBindable<bool> bindableProfileLoading() = 0;
    // The sanitised nickname is long enough.
    virtual QBindable<bool> bindableUserInfoComplete() = 0;
    // The persistent local device id; empty until known.
    virtual QBindable<QString> bindableLocalDeviceId() = 0;
    virtual bool canCommunicate() const = 0;
};

// The age gate's access decision.
class AgeAccessGate {
public:
    virtual ~AgeAccessGate() = default;
    virtual QBindable<AgeAccess> bindableAccess() = 0;
    // Re-reads the stored decision (the application came back to the foreground).
    virtual QCoro::Task<> refresh() = 0;
};

// The community policy's record of the accepted community terms.
class CommunityTermsGate {
public:
    virtual ~CommunityTermsGate() = default;
    virtual QBindable<bool> bindableTermsAccepted() = 0;
};

// The contact access policy: contacts restricted to people met in person.
class ContactRestriction {
public:
    virtual ~ContactRestriction() = default;
    virtual QBindable<bool> bindableRestricted() = 0;
};

// What the shell asks of the transport service.
class ShellTransport {
public:
    virtual ~ShellTransport() = default;
    virtual void setUiForeground(bool foreground) = 0;
    virtual QCoro::Task<> start() = 0;
};

// The connection health manager's power modes.
class ConnectionPowerModes {
public:
    virtual ~ConnectionPowerModes() = default;
    virtual void enterPowerSavingMode() = 0;
    virtual void enterPerformanceMode() = 0;
};

// The devices controller's discovery refresh, run after every start.
class DiscoveryRefresh {
public:
    virtual ~DiscoveryRefresh() = default;
    virtual QCoro::Task<> refreshDiscovery() = 0;
};

} // namespace wendloper
