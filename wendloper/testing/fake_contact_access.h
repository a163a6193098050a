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
    wendl::Future<void> ready() override { return wendl::Future<void>::ready(); }
    QBindable<bool> bindableInPersonOnly() override { return &restricted_; }
    QBindable<bool> bindableLoaded() override { return &loaded_; }
    QBindable<bool> bindableStorageFailed() override { return &storageFailed_; }
    QBindable<bool> bindableRestricted() override { return &restricted_; }
    QBindable<bool> bindableNeedsNormalChoice() override { return &needsNormalChoice_; }
    AgeGateService *ageGate() const override { return gate; }
    bool requiresProtection() override { return protection_; }
    bool selectedRestriction() override { return restricted_.value(); }
    bool canChooseNormal() override { return needsNormalChoice_.value(); }
    QCoro::Task<> setRestricted(bool restricted) override;
    QCoro::Task<> keepChosenContacts() override;
    QCoro::Task<> retryStorage() override
    {
        calls_.append(QStringLiteral("retryStorage"));
        co_return;
    }

    void setLoaded(bool loaded) { loaded_ = loaded; }
    // The age gate it answers with; none by default.
    AgeGateService *gate = nullptr;
    void setNeedsNormalChoice(bool needed) { needsNormalChoice_ = needed; }
    void setStorageFailed(bool failed) { storageFailed_ = failed; }
    void setRequiresProtection(bool protection) { protection_ = protection; }
    // Changes fail with the store's errors (and store nothing) while set.
    void setFailWrites(bool fail) { failWrites_ = fail; }
    // Changes wait until release() while held.
    void hold();
    void release();

    // "setRestricted(true)", "setRestricted(false)", "keepChosenContacts" or "retryStorage", in
    // call order.
    const QStringList &calls() const { return calls_; }

private:
    QCoro::Task<> waitIfHeld();

    QProperty<bool> loaded_{true};
    QProperty<bool> restricted_{false};
    QProperty<bool> needsNormalChoice_{false};
    QProperty<bool> storageFailed_{false};
    bool protection_ = false;
    bool failWrites_ = false;
    std::optional<wendl::Completer<void>> gate_;
    QStringList calls_;
};

} // namespace wendloper
