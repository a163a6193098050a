#pragma once

// Package information for the settings page: a fixed answer, or one that never comes while the
// double lives (its pending lookups end with none when it goes, so nothing is left suspended).

#include "view/pages/settings/package_info.h"

#include "core/async.h"

#include <optional>

namespace wendloper {

class FakePackageInfo final : public PackageInfoSource {
public:
    ~FakePackageInfo() override { release(); }

    // Ends the pending lookups with none.
    void release()
    {
        if (!silence_.isCompleted()) {
            silence_.complete();
        }
    }

    QCoro::Task<std::optional<PackageInfo>> lookup() override
    {
        ++lookups;
        if (silent) {
            const wendl::Future<void> never = silence_.future();
            co_await never;
            co_return std::nullopt;
        }
        co_return answer;
    }

    bool silent = false;
    std::optional<PackageInfo> answer;
    int lookups = 0;

private:
    wendl::Completer<void> silence_;
};

} // namespace wendloper
