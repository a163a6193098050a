/*
 * Runs one invitation from opening to release, with start and close each running once and sharing
 * their outcome among callers. The start stores whatever it opened before checking whether the
 * invitation still stands, so that the close can find it. Closing marks the operation ended,
 * retires it, releases what is open, waits for a running start and releases again.
 */
#include "transport/features/app_invitation_operation.h"

#include "core/errors.h"
#include "lan/lan_invitation_host.h"
#include "session/secure_session.h"

namespace wendloper {

std::shared_ptr<AppInvitationOperation> AppInvitationOperation::create(Start start, Close close,
                                                                       std::function<void()> retire,
                                                                       std::function<bool()> current)
{
    // Start and close call shared_from_this, so the object has to be owned by a shared pointer
    // from the beginning.
    return std::shared_ptr<AppInvitationOperation>(
        new AppInvitationOperation(std::move(start), std::move(close), std::move(retire), std::move(current)));
}

AppInvitationOperation::AppInvitationOperation(Start start, Close close, std::function<void()> retire,
                                               std::function<bool()> current)
    : start_(std::move(start)), close_(std::move(close)), retire_(std::move(retire)), current_(std::move(current))
{
}

AppInvitationOperation::~AppInvitationOperation() = default;

// Ending is final: after the first false answer, the supplied test is not asked again, even if it
// would now say true. A missing test counts as ended.
bool AppInvitationOperation::current() const
{
    if (ended_ || closing_ || !current_) {
        ended_ = true;
        return false;
    }
    try {
        if (current_()) {
            return true;
        }
    } catch (...) {
        // A test that cannot answer keeps nothing alive; callers are reactive bindings and
        // effects, which must not see an exception.
    }
    ended_ = true;
    return false;
}

// The result only selects the kind; the pointer comes from the stored member. Before anything has
// opened, the answer is the host kind with no host in it.
AppInvitationOperation::Result AppInvitationOperation::opened() const
{
    if (result_ && std::holds_alternative<wendl::SecureSession *>(*result_)) {
        return Result(session_.data());
    }
    return Result(host_.data());
}

wendl::LanInvitationHost *AppInvitationOperation::host() const { return host_.data(); }
wendl::SecureSession *AppInvitationOperation::session() const { return session_.data(); }

wendl::Future<AppInvitationOperation::Result> AppInvitationOperation::start()
{
    if (!started_) {
        started_ = wendl::share(startSteps(shared_from_this()));
    }
    return *started_;
}

QCoro::Task<AppInvitationOperation::Result> AppInvitationOperation::startSteps(std::shared_ptr<AppInvitationOperation> self)
{
    if (!current()) {
        wendl::raise<wendl::StateError>("Invitation ended");
    }
    const std::weak_ptr<AppInvitationOperation> weak = self;
    // The test holds only a weak reference, so whoever keeps it does not keep the operation alive;
    // once the operation is gone it answers false.
    QCoro::Task<Result> opening = start_([weak] {
        const std::shared_ptr<AppInvitationOperation> held = weak.lock();
        return held && held->current();
    });
    const Result result = co_await std::move(opening);
    // Kept before any check, so that close releases it whatever happens next.
    result_ = result;
    if (wendl::LanInvitationHost *const *host = std::get_if<wendl::LanInvitationHost *>(&result)) {
        host_ = *host;
    } else if (wendl::SecureSession *const *session = std::get_if<wendl::SecureSession *>(&result)) {
        session_ = *session;
    }
    // If close ran during the opening, its first release found nothing. The value is stored above,
    // this raises, and the second release in closeSteps then gets it.
    if (!current()) {
        wendl::raise<wendl::StateError>("Invitation ended");
    }
    co_return result;
}

// Repeated calls get the first close's outcome, its failure included.
wendl::Future<void> AppInvitationOperation::close()
{
    if (!closing_) {
        closing_ = wendl::share(closeSteps(shared_from_this()));
    }
    return *closing_;
}

QCoro::Task<> AppInvitationOperation::closeSteps(std::shared_ptr<AppInvitationOperation> self)
{
    // Set first, so that the test handed to the start answers false from here on and a start still
    // opening fails when it resumes.
    ended_ = true;
    std::exception_ptr failure;
    try {
        if (retire_) {
            retire_();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Keeps only the first failure, so an error from retiring outranks later ones, yet both
    // releases still run. The close function can be called with a null pointer, or twice with the
    // same one.
    const auto release = [this, &failure](Result what) -> QCoro::Task<> {
        if (!close_) {
            co_return;
        }
        try {
            QCoro::Task<> releasing = close_(what);
            co_await std::move(releasing);
        } catch (...) {
            if (!failure) {
                failure = std::current_exception();
            }
        }
    };
    (void)self; // held until the close ends
    QCoro::Task<> first = release(opened());
    co_await std::move(first);
    if (started_) {
        const wendl::Future<Result> started = *started_;
        try {
            co_await started;
        } catch (...) {
            // its outcome is the start's to report
        }
    }
    // A value that arrived while the first release ran or the start settled.
    QCoro::Task<> second = release(opened());
    co_await std::move(second);
    if (failure) {
        std::rethrow_exception(failure);
    }
    closed_ = true;
}

} // namespace wendloper
