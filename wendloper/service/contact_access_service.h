#pragma once

#include "service/shell_ports.h"

#include <QProperty>

namespace wendloper {

// The contact access policy as its readers see it: whether the stored policy has been loaded,
// and whether contacts are restricted to people met in person (also while it is not loaded).
class ContactAccessService : public ContactRestriction {
public:
    virtual QBindable<bool> bindableLoaded() = 0;

    bool loaded() { return bindableLoaded().value(); }
    bool restricted() { return bindableRestricted().value(); }
};

} // namespace wendloper
