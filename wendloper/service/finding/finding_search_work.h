#pragma once

// One admitted search on the target: the native indication, the Bluetooth finding role and UWB
// ranging bind to it, and it stays current only while the local grant, the search lease and the
// receiver's liveness test all hold.

#include "model/finding_native_work.h"

#include "features/finding/finding_search.h"
#include "service/finding/finding_permission.h"

#include "core/time_source.h"

#include <QString>

#include <functional>
#include <memory>

namespace wendloper {

class FindingSearchWork final : public FindingNativeWork {
public:
    // The native search bound to the work; compared by identity.
    using NativeSearch = NativeResource;

    // StateError "Unbound finding search" unless the permission lease holds a granting grant of
    // the search lease's grant id and revision.
    FindingSearchWork(std::function<bool()> live, std::shared_ptr<wendl::FindingSearchLease> search,
                      std::shared_ptr<FindingPermissionLease> permission);

    QString token() const override { return token_; }
    // The grant's owner.
    QString account() const override;
    // The search id, the seeker's fingerprint, the grant id and revision.
    QVariantMap bindingKeys() const override;
    std::int64_t sequence() const override { return search_->sequence(); }
    const std::shared_ptr<wendl::FindingSearchLease> &search() const { return search_; }
    const std::shared_ptr<FindingPermissionLease> &permission() const { return permission_; }
    bool retired() const { return retired_; }

    // False for good once false; a failing or throwing test retires the work.
    bool current() override;
    wendl::Micros remaining() override;
    void retire() override;

    bool bindNative(NativeSearch native);
    bool bind(NativeResource resource) override { return bindNative(std::move(resource)); }
    // StateError "Foreign finding search owner" for another native search.
    void release(const NativeSearch &native) override;
    // True for the first attempt of a current work; `onRetired` runs once when the work retires.
    bool claimUwbAttempt(std::function<void()> onRetired);

private:
    void notifyUwb();

    std::shared_ptr<FindingPermissionLease> permission_;
    std::shared_ptr<wendl::FindingSearchLease> search_;
    QString token_;
    std::function<bool()> live_;
    // Weak: the native search holds its work, and its operation and host hold it.
    std::weak_ptr<const void> native_;
    bool bound_ = false;
    bool retired_ = false;
    bool uwbClaimed_ = false;
    bool uwbNotified_ = false;
    std::function<void()> uwbRetirement_;
};

} // namespace wendloper
