#pragma once

#include "service/shell/shell_ports.h"

#include <QCoro/QCoroTask>
#include <QProperty>

namespace wendloper {

// The contact access policy as its readers see it: whether the stored policy has been loaded,
// whether contacts are restricted to people met in person (also while it is not loaded), and
// whether someone who has grown out of protected mode still has to choose how to go on.
class ContactAccessService : public ContactRestriction {
public:
    static constexpr const char *kPolicyUnsavedMessage = "Contact policy could not be saved";
    static constexpr const char *kChoiceUnsavedMessage = "Mode choice could not be saved";

    virtual QBindable<bool> bindableLoaded() = 0;
    // Loaded, access allowed, protected mode seen, old enough for normal mode while still
    // restricted, and no normal-mode choice stored yet.
    virtual QBindable<bool> bindableNeedsNormalChoice() = 0;

    // Turns in-person-only contacts on or off and stores the choice; does nothing while the
    // policy is not loaded or protection forces the restriction. StateError "Contact policy
    // could not be saved" when the store refuses.
    virtual QCoro::Task<> setRestricted(bool restricted) = 0;
    // Records that the user keeps the chosen contacts only, while the choice is still due.
    // StateError "Mode choice could not be saved" when the store refuses.
    virtual QCoro::Task<> keepChosenContacts() = 0;

    bool loaded() { return bindableLoaded().value(); }
    bool restricted() { return bindableRestricted().value(); }
    bool needsNormalChoice() { return bindableNeedsNormalChoice().value(); }
};

} // namespace wendloper
