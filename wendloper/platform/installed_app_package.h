#pragma once

// The installed application package, read in chunks through the platform's native utilities and
// checked against its announced SHA-256 while it streams.

#include "core/async.h"
#include "platform/app_sharing_package.h"

#include <QVariantMap>

#include <map>

namespace wendloper {

namespace platform {
class PlatformChannels;
}

class InstalledAppPackage : public std::enable_shared_from_this<InstalledAppPackage> {
public:
    static constexpr char channelName[] = "wendloper_app/native_utils";
    static constexpr qint64 chunkBytes = 16384;
    // Whether this build's platform can provide its installed package: the desktop cannot.
    static constexpr bool platformSupported = false;

    // `channels` may be null where the platform is not supported; it is never called there.
    static std::shared_ptr<InstalledAppPackage> create(platform::PlatformChannels *channels, bool supported,
                                                       std::function<bool()> liveness);

    // The package, or nothing where none can be shared; the same result on every call.
    // StateError "Installed application withdrawn" once no longer current, FormatError "Invalid
    // installed application metadata" for a malformed open answer.
    wendl::Future<std::shared_ptr<AppSharingPackage>> prepare();
    bool current() { return liveness_.current(); }
    void retire() { liveness_.retire(); }
    // Tells the native side once it was opened and waits until no call is pending.
    wendl::Future<void> close();

    const QString &token() const { return token_; }

private:
    class Read;

    InstalledAppPackage(platform::PlatformChannels *channels, bool supported, std::function<bool()> liveness);

    QCoro::Task<QVariant> request(QString method, QVariantMap arguments = {});
    QCoro::Task<std::shared_ptr<AppSharingPackage>> open(std::shared_ptr<InstalledAppPackage> self);
    wendl::Future<void> closeNative();
    QCoro::Task<> closeSteps(std::shared_ptr<InstalledAppPackage> self);
    void checkCurrent();
    std::unique_ptr<wendl::LanByteSource> read(qint64 length, QString sha256Hex);

    platform::PlatformChannels *channels_;
    bool supported_;
    QString token_;
    SharingLiveness liveness_;
    std::shared_ptr<AppSharingPackage> package_;
    bool opened_ = false;
    quint64 nextRequest_ = 0;
    std::map<quint64, wendl::Future<void>> pending_;
    std::optional<wendl::Future<std::shared_ptr<AppSharingPackage>>> prepared_;
    std::optional<wendl::Future<void>> closed_;
    std::optional<wendl::Future<void>> nativeClosed_;
};

} // namespace wendloper
