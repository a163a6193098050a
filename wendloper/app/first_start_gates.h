#pragma once

#include "service/contact_access_service.h"

namespace wendloper {

// The contact access policy as it stands on a device where nobody has set up the application
// yet: loaded, and contacts not restricted. The service graph registers this answer under the
// contact access port until the contact access service takes it over.
class FirstStartGates final : public ContactAccessService {
public:
    QBindable<bool> bindableLoaded() override { return &loaded_; }
    QBindable<bool> bindableRestricted() override { return &restricted_; }

private:
    QProperty<bool> loaded_{true};
    QProperty<bool> restricted_{false};
};

} // namespace wendloper
