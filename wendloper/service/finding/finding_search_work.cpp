/*
 * Ties one search lease to one permission lease and answers whether the pair still counts.
 * Validity is pulled, not pushed: a lapse is noticed when current() runs, directly or through
 * remaining(), bindNative() or claimUwbAttempt(). Retirement is one-way, and both paths to it,
 * current() and retire(), end in notifyUwb(), which hands the stored callback its single call.
 */
#include "service/finding/finding_search_work.h"

#include "core/errors.h"
#include "features/social/social_profile_control.h"

namespace wendloper {

FindingSearchWork::FindingSearchWork(std::function<bool()> live, std::shared_ptr<wendl::FindingSearchLease> search,
                                     std::shared_ptr<FindingPermissionLease> permission)
    : permission_(std::move(permission)), search_(std::move(search)),
      token_(wendl::SocialProfileControl::newToken()), live_(std::move(live))
{
    const LocalFindingPermission *grant = permission_ && permission_->permission() ? permission_->permission().get()
                                                                                  : nullptr;
    // The null tests must come first, since the comparisons dereference both leases. A grant at
    // revision 4 with a search at revision 3 throws.
    if (!grant || !search_ || !grant->state() || grant->grant() != search_->grant() ||
        grant->revision() != search_->revision()) {
        wendl::raise<wendl::StateError>("Unbound finding search");
    }
}

QString FindingSearchWork::account() const
{
    return permission_->permission()->owner();
}

QVariantMap FindingSearchWork::bindingKeys() const
{
    const LocalFindingPermission &grant = *permission_->permission();
    return {{QStringLiteral("id"), search_->id()},
            {QStringLiteral("key"), grant.fingerprint()},
            {QStringLiteral("grant"), grant.grant()},
            {QStringLiteral("revision"), static_cast<qlonglong>(grant.revision())}};
}

bool FindingSearchWork::current()
{
    if (!retired_) {
        bool holds = false;
        try {
            // Evaluated left to right, so an empty live_ counts as not live instead of being
            // called.
            holds = permission_->current() && search_->current() && live_ && live_();
        } catch (...) {
            holds = false;
        }
        if (!holds) {
            retired_ = true;
        }
    }
    if (retired_) {
        notifyUwb();
        return false;
    }
    return true;
}

wendl::Micros FindingSearchWork::remaining()
{
    return current() ? search_->remaining() : wendl::Micros(0);
}

void FindingSearchWork::retire()
{
    retired_ = true;
    notifyUwb();
}

bool FindingSearchWork::bindNative(NativeSearch native)
{
    // Since current() is tested last, a null or second bind returns false without retiring the
    // work.
    if (bound_ || !native || !current()) {
        return false;
    }
    native_ = native;
    bound_ = true;
    return true;
}

void FindingSearchWork::release(const NativeSearch &native)
{
    if (!native || !bound_ || native != native_.lock()) {
        wendl::raise<wendl::StateError>("Foreign finding search owner");
    }
    // Retiring before unbinding runs the callback while the work is still bound, and bars any
    // later bind.
    retire();
    native_.reset();
    bound_ = false;
}

bool FindingSearchWork::claimUwbAttempt(std::function<void()> onRetired)
{
    // The claim is never reset, so a second attempt fails even after release().
    if (uwbClaimed_ || !current()) {
        return false;
    }
    uwbClaimed_ = true;
    uwbRetirement_ = std::move(onRetired);
    return true;
}

void FindingSearchWork::notifyUwb()
{
    if (uwbNotified_ || !uwbRetirement_) {
        return;
    }
    // Flag and move precede the call, so a callback that re-enters current() or retire() cannot
    // run twice.
    uwbNotified_ = true;
    const std::function<void()> callback = std::move(uwbRetirement_);
    uwbRetirement_ = nullptr;
    callback();
}

} // namespace wendloper
