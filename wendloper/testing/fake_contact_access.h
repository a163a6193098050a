#pragma once

#include "service/account/contact_access_service.h"

#include "core/async.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace wendloper {

// A contact access policy whose values the test sets. Its two changes take effect at once, can
// be held until released and made to fail as a refusing store would; a stored choice ends the
// normal-mode choice. Every change asked for is recorded in order.
class FakeContactAccess final : public ContactAccessService {
public:
    QBindable<bool> bindableLoaded() override { return &loaded_; }
    QBindable<bool> bindableRestricted() override { return &restricted_; }
    QBindable<bool> bindableNeedsNormalChoice() override { return &needsNormalChoice_; }
    QCoro::Task<> setRestricted(bool restricted) override;
    QCoro::Task<> keepChosenContacts() override;

    void setLoaded(bool loaded) { loaded_ = loaded; }
    void setNeedsNormalChoice(bool needed) { needsNormalChoice_ = needed; }
    // Changes fail with the store's errors (and store nothing) while set.
    void setFailWrites(bool fail) { failWrites_ = fail; }
    // Changes wait until release() while held.
    void hold();
    void release();

    // "setRestricted(true)", "setRestricted(false)" or "keepChosenContacts", in call order.
    const QStringList &calls() const { return calls_; }

private:
    QCoro::Task<> waitIfHeld();

    QProperty<bool> loaded_{true};
    QProperty<bool> restricted_{false};
    QProperty<bool> needsNormalChoice_{false};
    bool failWrites_ = false;
    std::optional<wendl::Completer<void>> gate_;
    QStringList calls_;
};

} // namespace wendloper
