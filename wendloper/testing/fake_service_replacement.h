#pragma once

#include "service/shell/local_data_reset.h"

namespace wendloper {

// A replacement of the services that only counts how often it was asked for.
class FakeServiceReplacement final : public ServiceReplacement {
public:
    wendl::Future<void> replaceServices() override
    {
        ++replacements;
        return wendl::Future<void>::ready();
    }

    int replacements = 0;
};

} // namespace wendloper
