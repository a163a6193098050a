/*
 * Records each requested change, waits at an optional gate and then either raises the store's
 * error or ends the normal-mode choice.
 */
#include "testing/fake_contact_access.h"

#include "core/errors.h"

namespace wendloper {

void FakeContactAccess::hold()
{
    if (!gate_) {
        gate_.emplace();
    }
}

void FakeContactAccess::release()
{
    if (gate_) {
        gate_->complete();
        gate_.reset();
    }
}

QCoro::Task<> FakeContactAccess::waitIfHeld()
{
    // A loop, because hold() may have set a new gate before the waiter resumes.
    while (gate_) {
        wendl::Future<void> released = gate_->future();
        co_await released;
    }
}

QCoro::Task<> FakeContactAccess::setRestricted(bool restricted)
{
    calls_.append(restricted ? QStringLiteral("setRestricted(true)") : QStringLiteral("setRestricted(false)"));
    // Applied before the wait, so bindings see the new restriction while the call is still held.
    if (!failWrites_) {
        restricted_ = restricted;
    }
    co_await waitIfHeld();
    if (failWrites_) {
        wendl::raise<wendl::StateError>(kPolicyUnsavedMessage);
    }
    if (!restricted) {
        needsNormalChoice_ = false;
    }
}

QCoro::Task<> FakeContactAccess::keepChosenContacts()
{
    calls_.append(QStringLiteral("keepChosenContacts"));
    co_await waitIfHeld();
    if (failWrites_) {
        wendl::raise<wendl::StateError>(kChoiceUnsavedMessage);
    }
    needsNormalChoice_ = false;
}

} // namespace wendloper
