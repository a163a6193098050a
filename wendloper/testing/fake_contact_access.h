#pragma once

#include "service/contact_access_service.h"

namespace wendloper {

// A contact access policy whose two values the test sets.
class FakeContactAccess final : public ContactAccessService {
public:
    QBindable<bool> bindableLoaded() override { return &loaded_; }
    QBindable<bool> bindableRestricted() override { return &restricted_; }

    void setLoaded(bool loaded) { loaded_ = loaded; }
    void setRestricted(bool restricted) { restricted_ = restricted; }

private:
    QProperty<bool> loaded_{true};
    QProperty<bool> restricted_{false};
};

} // namespace wendloper
