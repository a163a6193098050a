#pragma once

// The account's switch for precise finding: stored as "finding_uwb_v1:<account>" / "preference",
// kept in line with the native engine's UWB setting, switched on only from a live user gesture
// after the engine reports the UWB permission as granted. Every enable or disable raises a
// generation, so the newest wins and an older task stops at its next step.

#include "service/storage/feature_store.h"

#include "core/async.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <exception>
#include <functional>
#include <memory>

namespace wendloper {

namespace platform {
class NativeFindingUwbPermission;
}

class FindingUwbPreference final : public QObject, public std::enable_shared_from_this<FindingUwbPreference> {
    Q_OBJECT

public:
    // A gesture test: whether the user's gesture is still the one being served. Compared by
    // identity in `retireGesture`.
    using GestureTest = std::shared_ptr<const std::function<bool()>>;
    using PermissionPtr = std::shared_ptr<platform::NativeFindingUwbPermission>;

    struct Collaborators {
        DatabaseService *database = nullptr;
        QString account;
        // The finding runtime's profile for this account is still current.
        std::function<bool()> accountCurrent;
        // The engine reports UWB hardware and the bridge is not retired.
        std::function<bool()> canAsk;
        std::function<bool()> canUwb;
        // Sets the engine's UWB setting; whether the engine accepted it.
        std::function<QCoro::Task<bool>(bool enabled)> configure;
        // The native permission request, gated by `valid`; none when it cannot be asked.
        std::function<PermissionPtr(std::function<bool()> valid)> reservePermission;
    };

    static QString namespaceFor(const QString &account);

    // ArgumentError "Invalid UWB preference account" unless the account is 64 lower-case
    // hexadecimal characters.
    explicit FindingUwbPreference(Collaborators collaborators);
    ~FindingUwbPreference() override;

    const QString &nameSpace() const { return namespace_; }
    // Loads and applies the stored choice once. FeatureAdmissionCancelled once the account is
    // lost; FormatError "Invalid UWB preference record".
    wendl::Future<void> ready();
    bool available();
    bool enabled();
    bool busy() const;
    bool permissionHeld() const { return permission_ != nullptr; }
    // The state precise finding reached. On: StateError "UWB preference unavailable" unless
    // loaded and idle, the permission request released and UWB hardware present; false at once
    // for a gesture already gone. Off: FeatureAdmissionCancelled once the account is lost.
    wendl::Future<bool> setEnabled(bool wanted, GestureTest gesture);
    // Loads again; StateError "UWB preference still owned" while a task or the permission
    // request is held.
    wendl::Future<void> retry();
    // Releases the permission request again after a failed release.
    wendl::Future<void> retryRelease();
    // Abandons the enable that serves `gesture`.
    void retireGesture(const GestureTest &gesture);

Q_SIGNALS:
    void changed();

private:
    struct Gesture {
        GestureTest test;
        bool retired = false;
        bool current();
    };

    bool accountHolds();
    bool valid(std::uint64_t generation);
    QString record(bool enabled) const;
    QCoro::Task<bool> configureIfPresent(bool enabled);
    QCoro::Task<> runLoad();
    QCoro::Task<bool> runEnable(std::uint64_t generation, std::shared_ptr<Gesture> gesture);
    QCoro::Task<bool> runDisable(wendl::Future<bool> switchedOff);
    QCoro::Task<> runRelease(PermissionPtr permission);
    wendl::Future<void> closePermission();
    void retirePermission();
    void track(const wendl::Future<bool> &future);

    Collaborators c_;
    FeatureStore store_;
    QString namespace_;
    std::optional<wendl::Future<void>> loading_;
    std::optional<wendl::Future<bool>> disabling_;
    std::optional<wendl::Future<void>> releasing_;
    std::optional<wendl::Future<bool>> enabling_;
    PermissionPtr permission_;
    std::exception_ptr releaseFailure_;
    std::shared_ptr<Gesture> pending_;
    bool loaded_ = false;
    bool effective_ = false;
    bool disablePending_ = false;
    bool accountLost_ = false;
    std::uint64_t generation_ = 0;
};

} // namespace wendloper
