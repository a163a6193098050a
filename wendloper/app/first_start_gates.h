#pragma once

#include "service/account/contact_access_service.h"

namespace wendloper {

// The contact access policy as it stands on a device where nobody has set up the application
// yet: loaded, contacts not restricted and no choice due. The service graph registers this
// answer under the contact access port until the contact access service takes it over; there is
// nothing to change or store before then.
class FirstStartGates final : public ContactAccessService {
public:
    QBindable<bool> bindableLoaded() override { return &loaded_; }
    QBindable<bool> bindableRestricted() override { return &restricted_; }
    QBindable<bool> bindableNeedsNormalChoice() override { return &needsNormalChoice_; }
    QCoro::Task<> setRestricted(bool) override { co_return; }
    QCoro::Task<> keepChosenContacts() override { co_return; }

private:
    QProperty<bool> loaded_{true};
    QProperty<bool> restricted_{false};
    QProperty<bool> needsNormalChoice_{false};
};

} // namespace wendloper
