/*
 * Computes moment deadlines, encodes moment frames and tracks the work done for an attached
 * endpoint. ContactMomentBinding::run() registers each body in running_ until it ends, and close()
 * refuses new bodies, drops the ports and the stop policy, then waits until running_ is empty.
 */
#include "transport/features/contact_moment_port.h"

#include "model/application_envelope.h"

#include "core/json.h"

namespace wendloper {

MomentLifetime MomentLifetime::receive(wendl::Timestamp now, wendl::Micros remaining,
                                       std::optional<wendl::Timestamp> existing)
{
    if (remaining < wendl::Micros(1) || remaining > maxRemaining) {
        wendl::raise<wendl::FormatError>("Invalid remaining moment lifetime");
    }
    const wendl::Timestamp deadline = now.plusMicros(remaining.count());
    // The earlier deadline wins, so receiving a moment again cannot extend it: with 10 minutes
    // left now and a known deadline in 4 minutes, the result is the one in 4 minutes.
    return MomentLifetime(existing && *existing < deadline ? *existing : deadline);
}

QByteArray encodeMomentFrame(const wendl::SignedMoment &moment)
{
    wendl::Json payload = wendl::Json::object();
    payload["data"] = wendl::json::fromBytes(moment.packet());
    return ApplicationEnvelope(ApplicationType::moment, std::move(payload)).encode();
}

ContactMomentBinding::ContactMomentBinding(std::shared_ptr<ContactMomentEndpoint> endpoint, StopPolicy stopPolicy)
    : endpoint_(std::move(endpoint)), generation_(std::make_shared<const int>(0))
{
    if (stopPolicy) {
        // The change callback may outlive the binding inside the observed services.
        auto token = std::make_shared<ContactMomentBinding *>(this);
        stopPolicy_ = stopPolicy([weak = std::weak_ptr<ContactMomentBinding *>(token)] {
            // A new object gives a new address, so a holder of the old generation can tell by
            // comparing pointers that the policy changed; the value 0 carries no meaning.
            if (const std::shared_ptr<ContactMomentBinding *> self = weak.lock()) {
                (*self)->generation_ = std::make_shared<const int>(0);
            }
        });
        Disposer inner = std::move(stopPolicy_);
        stopPolicy_ = [token, inner = std::move(inner)] {
            *token = nullptr;
            if (inner) {
                inner();
            }
        };
    }
}

ContactMomentBinding::~ContactMomentBinding()
{
    if (const Disposer dispose = std::exchange(stopPolicy_, Disposer())) {
        dispose();
    }
}

// The body's exception is kept until the bookkeeping is done, since a run left in running_ would
// make close() wait for good.
QCoro::Task<> ContactMomentBinding::run(std::function<QCoro::Task<>()> body)
{
    if (closed_) {
        throw wendl::MomentOperationCancelled();
    }
    // Kept alive until the body has ended, so that close can wait for it.
    const std::shared_ptr<ContactMomentBinding> self = weak_from_this().lock();
    wendl::Completer<void> done;
    const std::uint64_t id = ++nextRun_;
    running_.emplace(id, done.future());
    std::exception_ptr failure;
    try {
        co_await body();
    } catch (...) {
        failure = std::current_exception();
    }
    running_.erase(id);
    done.complete();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

wendl::Future<void> ContactMomentBinding::close()
{
    if (!closing_) {
        closing_ = wendl::share(closeNow());
    }
    return *closing_;
}

QCoro::Task<> ContactMomentBinding::closeNow()
{
    const std::shared_ptr<ContactMomentBinding> self = weak_from_this().lock();
    closed_ = true;
    ports_.clear();
    if (const Disposer dispose = std::exchange(stopPolicy_, Disposer())) {
        dispose();
    }
    // Reads begin() afresh after each wait, because bodies erase their own entries in whatever
    // order they end.
    while (!running_.empty()) {
        const wendl::Future<void> next = running_.begin()->second;
        // The body takes itself off the list before it signals its end.
        co_await next.settled();
    }
}

} // namespace wendloper
