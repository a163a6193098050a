#include "view/pages/settings/package_info.h"

#ifndef WENDL_APP_VERSION
#define WENDL_APP_VERSION ""
#endif
#ifndef WENDL_BUILD_NUMBER
#define WENDL_BUILD_NUMBER ""
#endif

namespace wendloper {

namespace {

class BuildPackageInfo final : public PackageInfoSource {
public:
    QCoro::Task<std::optional<PackageInfo>> lookup() override
    {
        co_return PackageInfo{QStringLiteral("Wendloper"), QStringLiteral(WENDL_APP_VERSION),
                              QStringLiteral(WENDL_BUILD_NUMBER)};
    }
};

} // namespace

std::shared_ptr<PackageInfoSource> createBuildPackageInfo()
{
    return std::make_shared<BuildPackageInfo>();
}

} // namespace wendloper
