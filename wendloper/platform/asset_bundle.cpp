#include "platform/asset_bundle.h"

#include "core/errors.h"

#include <QFile>

namespace wendloper {

namespace {

// Asset paths are fixed names inside the bundle; anything that could leave it is refused.
bool insideBundle(const QString &path)
{
    return !path.startsWith(u'/') && !path.contains(QStringLiteral(".."));
}

} // namespace

QCoro::Task<QByteArray> ResourceAssetBundle::load(QString path)
{
    if (!insideBundle(path)) {
        throw wendl::ArgumentError(QStringLiteral("Invalid asset path"));
    }
    QFile file(QStringLiteral(":/") + path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw wendl::StateError(QStringLiteral("Asset not found: ") + path);
    }
    co_return file.readAll();
}

bool ResourceAssetBundle::exists(const QString &path) const
{
    return insideBundle(path) && QFile::exists(QStringLiteral(":/") + path);
}

} // namespace wendloper
