#pragma once

// One admitted search on the target: the native indication, the Bluetooth finding role and UWB
// ranging bind to it, and it stays current only while the local grant, the search lease and the
// receiver's liveness test all hold.

#include "features/finding/finding_search.h"
#include "service/finding/finding_permission.h"

#include "core/time_source.h"

#include <QString>

#include <functional>
#include <memory>

namespace wendloper {

class FindingSearchWork {
public:
    // The native search bound to the work; compared by identity.
    using NativeSearch = std::shared_ptr<const void>;

    // StateError "Unbound finding search" unless the permission lease holds a granting grant of
    // the search lease's grant id and revision.
    FindingSearchWork(std::function<bool()> live, std::shared_ptr<wendl::FindingSearchLease> search,
                      std::shared_ptr<FindingPermissionLease> permission);

    const QString &token() const { return token_; }
    const std::shared_ptr<wendl::FindingSearchLease> &search() const { return search_; }
    const std::shared_ptr<FindingPermissionLease> &permission() const { return permission_; }
    bool retired() const { return retired_; }

    // False for good once false; a failing or throwing test retires the work.
    bool current();
    wendl::Micros remaining();
    void retire();

    bool bindNative(NativeSearch native);
    // StateError "Foreign finding search owner" for another native search.
    void release(const NativeSearch &native);
    // True for the first attempt of a current work; `onRetired` runs once when the work retires.
    bool claimUwbAttempt(std::function<void()> onRetired);

private:
    void notifyUwb();

    std::shared_ptr<FindingPermissionLease> permission_;
    std::shared_ptr<wendl::FindingSearchLease> search_;
    QString token_;
    std::function<bool()> live_;
    NativeSearch native_;
    bool retired_ = false;
    bool uwbClaimed_ = false;
    bool uwbNotified_ = false;
    std::function<void()> uwbRetirement_;
};

} // namespace wendloper
