#include "platform/asset_bundle.h"

#include "core/errors.h"

#include <QFile>

namespace wendloper {

QCoro::Task<QByteArray> ResourceAssetBundle::load(QString path)
{
    // Asset paths are fixed names inside the bundle; anything that could leave it is refused.
    if (path.startsWith(u'/') || path.contains(QStringLiteral(".."))) {
        throw wendl::ArgumentError(QStringLiteral("Invalid asset path"));
    }
    QFile file(QStringLiteral(":/") + path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw wendl::StateError(QStringLiteral("Asset not found: ") + path);
    }
    co_return file.readAll();
}

} // namespace wendloper
