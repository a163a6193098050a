#pragma once

// The application's handle of one native search indication: prepared once, renewed until the
// engine confirmed the newest search sequence, fenced once when retired and closed for good.

#include "model/finding_native_work.h"
#include "platform/finding_native_host.h"

#include "core/async.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace wendloper::platform {

class NativeFindingSearch final : public std::enable_shared_from_this<NativeFindingSearch> {
public:
    using Callback = std::function<QCoro::Task<>()>;

    // Only through `FindingNativeHost::reserveSearch`.
    NativeFindingSearch(FindingNativeHost &host, std::shared_ptr<FindingNativeWork> work,
                        FindingPresentation presentation, Callback end, Callback revoke);

    // The host's binding with "token", "id", "key", "grant" and "revision".
    QVariantMap binding() const;
    const std::shared_ptr<FindingNativeWork> &work() const { return work_; }
    bool current() const;
    bool retired() const { return retired_; }
    bool released() const { return released_; }
    std::int64_t confirmedSequence() const { return confirmed_; }
    int attempt() const { return attempt_; }

    wendl::Future<void> prepare();
    wendl::Future<void> renew();
    void retire();
    wendl::Future<void> close();

    // For the host: the engine ended the indication (and, with `revoke`, withdrew the grant).
    QCoro::Task<> deliver(bool revoke);

private:
    QCoro::Task<> leaseCall(QString method, QString acknowledgement, bool preparing);
    QCoro::Task<> runRenewal();
    QCoro::Task<> runClose();
    QCoro::Task<> fence();
    wendl::Future<void> track(QCoro::Task<> task);

    FindingNativeHost &host_;
    // Once the bridge is gone nothing goes out and the search answers as a closed one does.
    QPointer<FindingNativeHost> hostAlive_;
    QVariantMap hostBinding_;
    std::shared_ptr<FindingNativeWork> work_;
    FindingPresentation presentation_;
    Callback end_;
    Callback revoke_;
    std::vector<wendl::Future<void>> tracked_;
    std::optional<wendl::Future<void>> prepare_;
    wendl::SharedTask<void> renewal_;
    wendl::SharedTask<void> closing_;
    std::optional<wendl::Future<void>> renewalFuture_;
    bool fenced_ = false;
    bool called_ = false;
    bool retired_ = false;
    bool released_ = false;
    std::int64_t confirmed_ = -1;
    int attempt_ = 0;
};

} // namespace wendloper::platform
