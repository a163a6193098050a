#pragma once

// What a lost-mode session holds of the device's side: the native lost indication and the
// transport's finding presence, which keeps the device announcing itself to its finders.

#include "platform/finding_native_resource.h"

#include "core/async.h"

#include <functional>
#include <memory>
#include <optional>

namespace wendloper::platform {

// An open hold on the finding presence: whether it still holds (closing itself when not), and its
// release.
struct FindingLostPresence {
    std::function<bool()> current;
    std::function<void()> close;
};

class FindingLostParticipation {
public:
    // Opens the presence; throws the transport's error when it cannot.
    using PresenceOpener = std::function<FindingLostPresence()>;

    FindingLostParticipation(std::shared_ptr<NativeFindingLost> handle, PresenceOpener opener);

    const std::shared_ptr<NativeFindingLost> &handle() const { return handle_; }
    // Not retired, the indication current and the presence open and current.
    bool current();
    // The indication released.
    bool closed() const { return handle_->released(); }

    // Prepares the indication, then opens the presence; memoised. StateError "Lost participation
    // retired", "Lost presence unavailable", "Lost indication unavailable", or the opener's error.
    wendl::Future<void> prepare();
    // StateError "Lost participation retired" unless current before and after the renewal.
    wendl::Future<void> renew();
    // Once: closes the presence and retires the indication.
    void retire();
    // StateError "Lost indication remains owned" when the indication was not released.
    wendl::Future<void> close();

private:
    QCoro::Task<> runPrepare();
    QCoro::Task<> runRenew();
    QCoro::Task<> runClose();

    std::shared_ptr<NativeFindingLost> handle_;
    PresenceOpener opener_;
    std::optional<FindingLostPresence> presence_;
    std::optional<wendl::Future<void>> prepare_;
    bool retired_ = false;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace wendloper::platform
