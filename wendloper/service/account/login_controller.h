#pragma once

#include "service/core/app_lifecycle.h"
#include "service/account/local_profile.h"
#include "service/core/logging_service.h"
#include "service/shell/shell_ports.h"

#include "core/async.h"

#include <QCoro/QCoroTask>
#include <QProperty>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class AgeGateService;
class CommunityPolicyService;
class ContactAccessService;
class PreferenceStore;

// The local user's profile and the gates that decide whether this device may communicate.
// The profile is loaded from and saved to the preference store; saving tells no other service,
// since those that announce the profile observe the values themselves. The screens edit the
// values directly and then ask for a save.
class LoginController : public AppComponent, public ProfileGate, public LocalProfile {
    Q_OBJECT

public:
    static constexpr qsizetype kNicknameLimit = 40;

    static constexpr const char *kUsernameKey = "username";
    static constexpr const char *kAgeKey = "age";
    static constexpr const char *kGenderKey = "gender";
    static constexpr const char *kDiscoverableKey = "discoverable";
    static constexpr const char *kShareAgeKey = "share_age";
    static constexpr const char *kShareGenderKey = "share_gender";

    // Reads nothing yet.
    explicit LoginController(AppServices &services);
    ~LoginController() override;

    // Starts the load, follows later changes of the age gate's age and copies the device id.
    void onInit() override;
    // The one-time load; never fails.
    wendl::Future<void> ready();
    // Loads again. An error (a stored value of another type) stops the load and is logged.
    QCoro::Task<> loadUserInfo();
    // Queued after the earlier saves: writes the six keys in order. StateError "Profile could not
    // be saved" when a write is not stored (the later ones are skipped), "Profile is closed"
    // after close.
    QCoro::Task<> saveUserInfo();
    // Queued like saveUserInfo. StateError "Visibility could not be saved" when the write is not
    // stored; the store is then reloaded and `discoverable` stays as it was.
    QCoro::Task<> saveDiscoverability(bool discoverable);
    // Waits for the queued saves.
    QCoro::Task<> onClose() override;

    QBindable<QString> bindableUsername() { return &username_; }
    QBindable<QString> bindableAge() { return &age_; }
    QBindable<QString> bindableGender() { return &gender_; }
    QBindable<bool> bindableDiscoverable() { return &discoverable_; }
    QBindable<bool> bindableShareAge() { return &shareAge_; }
    QBindable<bool> bindableShareGender() { return &shareGender_; }
    QBindable<QString> bindableDeviceId() { return &deviceId_; }
    QBindable<bool> bindableLoading() { return &loading_; }

    QString username() const { return username_.value(); }
    QString age() const { return age_.value(); }
    QString gender() const { return gender_.value(); }
    bool discoverable() const { return discoverable_.value(); }
    bool shareAge() const { return shareAge_.value(); }
    bool shareGender() const { return shareGender_.value(); }
    QString deviceId() const override { return deviceId_.value(); }
    bool loading() const { return loading_.value(); }

    // None when the registry holds no age gate.
    AgeGateService *ageGate() const;
    bool canShowSafetyAlerts() const;
    // Also holds for a user who accepted the earlier community terms.
    bool canMaintainArrivalAlarms() const;
    // Follows the age gate's access, the accepted terms and the contact policy's load.
    QBindable<bool> bindableCommunicationAllowed() const;
    bool communicationAllowed() const override { return bindableCommunicationAllowed().value(); }
    bool restrictedContacts() const;
    bool isUserInfoComplete() const;

    // ProfileGate
    QBindable<bool> bindableProfileLoading() override { return &loading_; }
    QBindable<bool> bindableUserInfoComplete() override { return &userInfoComplete_; }
    QBindable<QString> bindableLocalDeviceId() override { return &deviceId_; }
    bool canCommunicate() const override { return communicationAllowed(); }

    // LocalProfile
    QString nickname() const override { return username(); }

private:
    PreferenceStore &preferences() const;
    CommunityPolicyService *communityPolicy() const;
    ContactAccessService *contactAccess() const;
    bool evaluateCommunicationAllowed() const;
    void mirrorGateAge();
    // Runs `operation` after every earlier queued one, whatever their outcome.
    QCoro::Task<> write(std::function<QCoro::Task<>()> operation);
    QCoro::Task<> counted(std::function<QCoro::Task<>()> operation);
    QCoro::Task<> writeUserInfo();
    QCoro::Task<> writeDiscoverability(bool discoverable);

    Logger log_;
    std::optional<wendl::Future<void>> ready_;
    wendl::SerialChain queue_;
    int pendingWrites_ = 0;
    std::optional<wendl::Future<void>> closing_;
    QPropertyNotifier ageObservation_;

    QProperty<QString> username_;
    QProperty<QString> age_;
    QProperty<QString> gender_;
    QProperty<bool> discoverable_{true};
    QProperty<bool> shareAge_{false};
    QProperty<bool> shareGender_{false};
    QProperty<QString> deviceId_;
    QProperty<bool> loading_{true};
    QProperty<bool> userInfoComplete_;
    mutable std::unique_ptr<QProperty<bool>> communicationAllowed_;
};

} // namespace wendloper
