#pragma once

// One app invitation as its page holds it: opened once, kept while its current test holds, and
// closed once (its retirement first, then the release of what it opened).

#include "core/async.h"

#include <QCoro/QCoroTask>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace wendl {
class LanInvitationHost;
class SecureSession;
} // namespace wendl

namespace wendloper {

class AppInvitationOperation : public std::enable_shared_from_this<AppInvitationOperation> {
public:
    // What an operation opens: the host of an invitation, or the session that joined one.
    using Result = std::variant<wendl::LanInvitationHost *, wendl::SecureSession *>;
    // Opens what the operation holds; it is handed the operation's own current test.
    using Start = std::function<QCoro::Task<Result>(std::function<bool()> current)>;
    // Releases what the start opened; run twice (before and after the start settles), with a null
    // result for what has not arrived or has gone. It must tolerate both.
    using Close = std::function<QCoro::Task<>(Result result)>;

    static std::shared_ptr<AppInvitationOperation> create(Start start, Close close, std::function<void()> retire,
                                                          std::function<bool()> current);
    ~AppInvitationOperation();
    AppInvitationOperation(const AppInvitationOperation &) = delete;
    AppInvitationOperation &operator=(const AppInvitationOperation &) = delete;

    // Runs the start once; later calls share it. StateError "Invitation ended" when the operation
    // is not current when asked or when the start ends (what it opened is still closed by close).
    wendl::Future<Result> start();
    // Once: runs the retirement, releases what is open, waits for a start in progress and releases
    // again what it opened meanwhile; later calls share it. A failing retirement or release fails
    // the close (with the first error) after every step ran.
    wendl::Future<void> close();
    // False once closing began, or once the test gave false (or threw): never true again.
    bool current() const;
    bool closed() const { return closed_; }
    bool closing() const { return closing_.has_value(); }

    // What the start opened, while it lives.
    wendl::LanInvitationHost *host() const;
    wendl::SecureSession *session() const;

private:
    AppInvitationOperation(Start start, Close close, std::function<void()> retire, std::function<bool()> current);
    QCoro::Task<Result> startSteps(std::shared_ptr<AppInvitationOperation> self);
    QCoro::Task<> closeSteps(std::shared_ptr<AppInvitationOperation> self);
    // What the start opened, or null while it has not arrived or once it has gone.
    Result opened() const;

    Start start_;
    Close close_;
    std::function<void()> retire_;
    std::function<bool()> current_;
    std::optional<wendl::Future<Result>> started_;
    std::optional<wendl::Future<void>> closing_;
    std::optional<Result> result_;
    QPointer<wendl::LanInvitationHost> host_;
    QPointer<wendl::SecureSession> session_;
    mutable bool ended_ = false;
    bool closed_ = false;
};

} // namespace wendloper
