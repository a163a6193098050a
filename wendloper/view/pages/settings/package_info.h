#pragma once

// Where the settings page reads the application's name, version and build number.

#include "view/pages/settings/settings_page_decisions.h"

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace wendloper {

class PackageInfoSource {
public:
    virtual ~PackageInfoSource() = default;
    // None when the platform gives nothing; may never complete.
    virtual QCoro::Task<std::optional<PackageInfo>> lookup() = 0;
};

// The name, version and build number this program was built with.
std::shared_ptr<PackageInfoSource> createBuildPackageInfo();

} // namespace wendloper
