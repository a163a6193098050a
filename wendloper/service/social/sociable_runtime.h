#pragma once

#include "service/social/social_profile_action.h"

#include "features/sociable/wave_policy.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

namespace wendloper {

class LoginController;

// The per-account sociable mode switch as the screens see it; changed() tells every change.
class SociableModeService : public QObject {
    Q_OBJECT

public:
    ~SociableModeService() override = default;

    // The stored choice is loaded for the current account.
    virtual bool known() const = 0;
    virtual bool readInFlight() const = 0;
    virtual bool changePending() const = 0;
    // The last read or write failed (cleared by the next success).
    virtual bool hasFailure() const = 0;
    // Known, no pending or failed change, and the committed choice on.
    virtual bool enabled() const = 0;
    // Whether the user may turn sociable mode on; may throw.
    virtual bool eligible() = 0;
    // The pending choice's value, else the committed one's; none without either.
    virtual std::optional<bool> shownChoice() const = 0;
    // Replaced on every completed load, change request, retried read and retirement.
    virtual std::shared_ptr<const void> changeGeneration() const = 0;

    // The shared load of the stored choice; FeatureAdmissionCancelled when the account changed.
    virtual QCoro::Task<> ready() = 0;
    // Loads again; StateError "A sociable choice is still owned" while a read or change runs.
    virtual QCoro::Task<> retryRead() = 0;
    // Writes the choice under a claimed gesture; FeatureAdmissionCancelled when it cannot.
    virtual QCoro::Task<bool> setEnabled(bool enabled, SocialProfileActionPtr action) = 0;

Q_SIGNALS:
    void changed();
};

// The owner of sociable mode, registered where the feature is installed (not on the desktop).
class SociableRuntime {
public:
    virtual ~SociableRuntime() = default;
    // Open, and still for the account it was installed for; once false, false for good.
    virtual bool current() const = 0;
    virtual SociableModeService &mode() = 0;
    // The login controller it was built for.
    virtual const LoginController *login() const = 0;
    // The contact restriction the runtime reads; the tile hides itself while it is on.
    virtual bool contactsRestricted() const = 0;
    // The age band waves are sent in; none while sociable mode is off or the age allows none.
    virtual std::optional<wendl::WaveAgeBand> band() const { return std::nullopt; }
    virtual bool canSendWave(const QString &) const { return false; }
    // Sends a wave under a claimed gesture; true once it is on its way.
    virtual QCoro::Task<bool> sendWave(QString, SocialProfileActionPtr) { co_return false; }
    // The social profile runtime it hangs off (as the screens know it), or none.
    virtual const void *profileOwner() const { return nullptr; }
};

} // namespace wendloper
