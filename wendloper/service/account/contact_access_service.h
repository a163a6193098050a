#pragma once

#include "service/shell/shell_ports.h"

#include "core/async.h"

#include <QCoro/QCoroTask>
#include <QProperty>

namespace wendloper {

class AgeGateService;

// The contact access policy as its readers see it: whether contacts are accepted only in person
// (forced for the protected ages and while the stored choice cannot be read or written), whether
// the stored policy is loaded, and whether someone who has grown out of the protected ages still
// has to choose how to go on.
class ContactAccessService : public ContactRestriction {
public:
    static constexpr const char *kInvalidPolicyMessage = "Invalid local contact policy";
    static constexpr const char *kPolicyUnsavedMessage = "Contact policy could not be saved";
    static constexpr const char *kHistoryUnsavedMessage = "Protected history could not be saved";
    static constexpr const char *kChoiceUnsavedMessage = "Mode choice could not be saved";
    static constexpr const char *kChangeUnavailableMessage = "Contact policy change unavailable";

    // The load of the stored policy, started on first use and shared; never fails.
    virtual wendl::Future<void> ready() = 0;

    // The in-person-only setting in force (stored choice, or forced).
    virtual QBindable<bool> bindableInPersonOnly() = 0;
    // The stored policy was read and saved and is in force.
    virtual QBindable<bool> bindableLoaded() = 0;
    // The last load or save failed; a retry is offered.
    virtual QBindable<bool> bindableStorageFailed() = 0;
    // Loaded, access allowed, protected mode seen, old enough for normal mode while still
    // restricted, and no normal-mode choice stored yet.
    virtual QBindable<bool> bindableNeedsNormalChoice() = 0;

    // The age gate the policy follows; none when it follows none.
    virtual AgeGateService *ageGate() const { return nullptr; }
    // The age is known and within the protected ages.
    virtual bool requiresProtection() = 0;
    // The restriction the stored or forced setting asks for, loaded or not.
    virtual bool selectedRestriction() = 0;
    // Old enough for normal mode and still restricted.
    virtual bool canChooseNormal() = 0;

    // Stores the in-person-only choice. StateError "Contact policy change unavailable" while not
    // loaded, once closed, or to relax under protection; "Contact policy could not be saved" or
    // "Mode choice could not be saved" when the store refuses.
    virtual QCoro::Task<> setRestricted(bool restricted) = 0;
    // Records that the user keeps the chosen contacts only, while the choice is still due.
    // StateError "Mode choice could not be saved" when the store refuses.
    virtual QCoro::Task<> keepChosenContacts() = 0;
    // Loads again after a storage failure; does nothing otherwise.
    virtual QCoro::Task<> retryStorage() = 0;

    bool inPersonOnly() { return bindableInPersonOnly().value(); }
    bool loaded() { return bindableLoaded().value(); }
    bool storageFailed() { return bindableStorageFailed().value(); }
    bool restricted() { return bindableRestricted().value(); }
    bool needsNormalChoice() { return bindableNeedsNormalChoice().value(); }
};

} // namespace wendloper
