#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

namespace wendloper {

// Files shipped with the application, by their asset path ("assets/licenses/...").
class AssetBundle {
public:
    virtual ~AssetBundle() = default;
    // The file's bytes; StateError "Asset not found: " and the path when there is none.
    virtual QCoro::Task<QByteArray> load(QString path) = 0;
    // Whether the bundle's list of assets names the path; the file is not read.
    virtual bool exists(const QString &path) const = 0;
};

// The assets compiled into the application as Qt resources under ":/".
class ResourceAssetBundle : public AssetBundle {
public:
    QCoro::Task<QByteArray> load(QString path) override;
    bool exists(const QString &path) const override;
};

} // namespace wendloper
