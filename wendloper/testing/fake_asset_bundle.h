/*
 * Serves assets from a map by exact path; a later put under the same path replaces the earlier
 * bytes.
 */
#pragma once

#include "platform/asset_bundle.h"

#include "core/errors.h"

#include <QMap>

namespace wendloper {

// Assets in memory: what the test puts there.
class FakeAssetBundle : public AssetBundle {
public:
    void put(const QString &path, QByteArray bytes) { files_.insert(path, std::move(bytes)); }

    QCoro::Task<QByteArray> load(QString path) override
    {
        auto it = files_.constFind(path);
        if (it == files_.cend()) {
            // Thrown inside the coroutine, so the caller meets the error on awaiting the task, not
            // at the call.
            throw wendl::StateError(QStringLiteral("Asset not found: ") + path);
        }
        QByteArray bytes = *it;
        co_return bytes;
    }

    bool exists(const QString &path) const override { return files_.contains(path); }

private:
    QMap<QString, QByteArray> files_;
};

} // namespace wendloper
