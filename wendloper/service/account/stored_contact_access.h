#pragma once

#include "service/core/app_lifecycle.h"
#include "service/account/contact_access_service.h"

#include "core/async.h"

#include <QCoro/QCoroTask>
#include <QProperty>

#include <cstdint>
#include <optional>

namespace wendloper {

class AgeGateService;
class PreferenceStore;

// The contact access policy kept in the preference store and forced on for the protected ages of
// the age gate. Loads and changes run one at a time in call order; a failed read or write makes
// contacts restricted until a load or save succeeds.
class StoredContactAccess final : public AppLifecycle, public ContactAccessService {
    Q_OBJECT

public:
    static constexpr const char *kInPersonOnlyKey = "in_person_contacts_only_v1";
    static constexpr const char *kProtectedSeenKey = "protected_mode_seen_v1";
    static constexpr const char *kNormalChoiceKey = "protected_normal_choice_v1";
    static constexpr int kProtectedFromAge = 13;
    static constexpr int kProtectedUntilAge = 15;
    static constexpr int kNormalFromAge = 16;

    // Reads nothing yet; both must outlive the service.
    StoredContactAccess(PreferenceStore &preferences, AgeGateService &ageGate);
    ~StoredContactAccess() override;

    // Follows the age gate's age and starts the load.
    void onInit() override;
    wendl::Future<void> ready() override;
    // Ends the age observation and waits for the load and the queued changes.
    QCoro::Task<> onClose() override;

    QBindable<bool> bindableRestricted() override { return &restricted_; }
    QBindable<bool> bindableInPersonOnly() override { return &inPersonOnly_; }
    QBindable<bool> bindableLoaded() override { return &loaded_; }
    QBindable<bool> bindableStorageFailed() override { return &storageFailed_; }
    QBindable<bool> bindableNeedsNormalChoice() override { return &needsNormalChoice_; }
    QBindable<bool> bindableProtectedModeSeen() { return &protectedModeSeen_; }
    QBindable<bool> bindableNormalChoiceMade() { return &normalChoiceMade_; }

    AgeGateService *ageGate() const override { return &ageGate_; }
    bool requiresProtection() override;
    bool selectedRestriction() override;
    bool canChooseNormal() override;

    QCoro::Task<> setRestricted(bool restricted) override;
    QCoro::Task<> keepChosenContacts() override;
    QCoro::Task<> retryStorage() override;

private:
    QCoro::Task<> _load();
    QCoro::Task<> loadStep();
    QCoro::Task<> changeStep(bool restricted, std::uint64_t generation);
    QCoro::Task<> _rememberNormalChoice();
    QCoro::Task<> write(const char *key, bool value, const char *refusal);
    void onAgeChanged();

    PreferenceStore &preferences_;
    AgeGateService &ageGate_;
    wendl::SerialChain chain_;
    std::optional<wendl::Future<void>> ready_;
    std::optional<bool> pendingChoice_;
    std::uint64_t generation_ = 0;
    bool closed_ = false;
    QPropertyNotifier ageWatch_;

    QProperty<bool> inPersonOnly_{false};
    QProperty<bool> protectedModeSeen_{false};
    QProperty<bool> normalChoiceMade_{false};
    QProperty<bool> loaded_{false};
    QProperty<bool> storageFailed_{false};
    QProperty<bool> restricted_;
    QProperty<bool> needsNormalChoice_;
};

} // namespace wendloper
