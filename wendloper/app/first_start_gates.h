#pragma once

#include "service/shell_ports.h"

namespace wendloper {

// The onboarding gates as they stand on a device where nobody has set up the application yet:
// the profile is loaded and empty, a birth date is required and contacts are not restricted.
// The service graph registers these answers under their ports until the login controller, the
// age gate and the contact access service take them over.
class FirstStartGates final : public ProfileGate, public AgeAccessGate, public ContactRestriction {
public:
    QBindable<bool> bindableProfileLoading() override { return &profileLoading_; }
    QBindable<bool> bindableUserInfoComplete() override { return &userInfoComplete_; }
    QBindable<QString> bindableLocalDeviceId() override { return &localDeviceId_; }
    bool canCommunicate() const override { return false; }

    QBindable<AgeAccess> bindableAccess() override { return &access_; }
    QCoro::Task<> refresh() override { co_return; }

    QBindable<bool> bindableRestricted() override { return &restricted_; }

private:
    QProperty<bool> profileLoading_{false};
    QProperty<bool> userInfoComplete_{false};
    QProperty<QString> localDeviceId_;
    QProperty<AgeAccess> access_{AgeAccess::required};
    QProperty<bool> restricted_{false};
};

} // namespace wendloper
