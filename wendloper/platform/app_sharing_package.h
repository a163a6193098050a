#pragma once

#include "lan/lan_content.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

// The liveness check of every owner object of app sharing: a negative or failing answer retires
// the owner for good, and a check that comes back to the same owner while it runs answers false.
class SharingLiveness {
public:
    explicit SharingLiveness(std::function<bool()> check, std::function<void()> onRetire = {});

    // A failure of the check counts as false; only a failure of retiring passes on.
    bool current();
    void retire();
    bool retired() const { return retired_; }

private:
    std::function<bool()> check_;
    std::function<void()> onRetire_;
    bool retired_ = false;
    bool checking_ = false;
};

// The prepared application package as shown and served: version, digests and its content.
class AppSharingPackage : public std::enable_shared_from_this<AppSharingPackage> {
public:
    static constexpr qsizetype digestBytes = 32;
    using Reader = std::function<std::unique_ptr<wendl::LanByteSource>()>;

    // FormatError "Invalid prepared application package" for a blank or invalid version name, a
    // negative code or a length below 1; "Invalid application SHA256" for a digest that is not 32
    // bytes.
    static std::shared_ptr<AppSharingPackage> create(QString versionName, qint64 versionCode, QByteArray sha256,
                                                     QByteArray certificateSha256, qint64 length, Reader read,
                                                     std::function<bool()> liveness);

    const QString &versionName() const { return versionName_; }
    qint64 versionCode() const { return versionCode_; }
    qint64 length() const { return length_; }
    QString sha256Hex() const;
    QString certificateSha256Hex() const;

    bool current() { return liveness_.current(); }
    void retire() { liveness_.retire(); }
    // A fresh body while current, else nothing. Every read fails with StateError "Application
    // package withdrawn" at its next chunk once the package is no longer current.
    std::optional<wendl::LanStreamContent> content();

private:
    AppSharingPackage(QString versionName, qint64 versionCode, QByteArray sha256, QByteArray certificateSha256,
                      qint64 length, Reader read, std::function<bool()> liveness);

    QString versionName_;
    qint64 versionCode_;
    QByteArray sha256_;
    QByteArray certificateSha256_;
    qint64 length_;
    Reader read_;
    SharingLiveness liveness_;
};

} // namespace wendloper
