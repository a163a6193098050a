#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QMap>
#include <QString>

namespace wendloper {

// Files shipped with the application, by their asset path ("assets/licenses/...").
class AssetBundle {
public:
    virtual ~AssetBundle() = default;
    // The file's bytes; StateError "Asset not found: " and the path when there is none.
    virtual QCoro::Task<QByteArray> load(QString path) = 0;
};

// The assets compiled into the application as Qt resources under ":/".
class ResourceAssetBundle : public AssetBundle {
public:
    QCoro::Task<QByteArray> load(QString path) override;
};

// Assets in memory, for tests.
class MemoryAssetBundle : public AssetBundle {
public:
    void put(const QString &path, QByteArray bytes) { files_.insert(path, std::move(bytes)); }
    QCoro::Task<QByteArray> load(QString path) override;

private:
    QMap<QString, QByteArray> files_;
};

} // namespace wendloper
