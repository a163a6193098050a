/*
 * Keeps one native search in step with its work object over a method channel. prepare sends the
 * first lease call once; renew waits for it and repeats lease calls until confirmed_ reaches the
 * work's sequence. retire ends the work and sends a single fence if anything was sent before;
 * close retires, waits for the tracked calls, sends the closing call and then releases the work.
 * The coroutines hold shared_from_this, so the object has to be owned by a shared_ptr, and
 * hostAlive_ is tested before host_ is used again after a wait.
 */
#include "platform/native_finding_search.h"

#include "platform/platform_channels.h"
#include "platform/platform_log.h"

#include "core/errors.h"

namespace wendloper::platform {

namespace {

[[noreturn]] void retiredError()
{
    wendl::raise<wendl::StateError>("Finding search retired");
}

// Swallows the failure of the awaited call; whoever else holds the same future still receives it.
QCoro::Task<> settleQuietly(wendl::Future<void> future)
{
    try {
        co_await future;
    } catch (...) {
        // Only the waiting matters here.
    }
}

} // namespace

NativeFindingSearch::NativeFindingSearch(FindingNativeHost &host, std::shared_ptr<FindingNativeWork> work,
                                         FindingPresentation presentation, Callback end, Callback revoke)
    : host_(host), hostAlive_(&host), hostBinding_(host.binding()), work_(std::move(work)), presentation_(std::move(presentation)), end_(std::move(end)),
      revoke_(std::move(revoke))
{
}

QVariantMap NativeFindingSearch::binding() const
{
    QVariantMap out = hostBinding_;
    out.insert(QStringLiteral("token"), work_->token());
    const QVariantMap keys = work_->bindingKeys();
    // A key that the work does not supply is still inserted, with an invalid variant as its value.
    for (const char *key : {"id", "key", "grant", "revision"}) {
        out.insert(QString::fromLatin1(key), keys.value(QString::fromLatin1(key)));
    }
    return out;
}

bool NativeFindingSearch::current() const
{
    // hostAlive_ comes before host_ in this chain, because the reference dangles once the host is
    // destroyed.
    return !retired_ && !released_ && hostAlive_ && host_.canSearch() && work_->current();
}

// Shares the task and keeps its future in tracked_ until it has settled, which is the list
// runClose waits on. The callback holds the search weakly, so a pending call does not prolong its
// life through the callback.
wendl::Future<void> NativeFindingSearch::track(QCoro::Task<> task)
{
    wendl::Future<void> future = wendl::share(std::move(task));
    tracked_.push_back(future);
    std::weak_ptr<NativeFindingSearch> weak = weak_from_this();
    future.onSettled([weak, future] {
        if (const auto self = weak.lock()) {
            std::erase_if(self->tracked_, [&](const wendl::Future<void> &item) { return item.isReady(); });
        }
    });
    return future;
}

QCoro::Task<> NativeFindingSearch::leaseCall(QString method, QString acknowledgement, bool preparing)
{
    const auto self = shared_from_this();
    if (!current()) {
        retiredError();
    }
    // The division truncates to whole milliseconds: a count of 1999 gives 1, while 999 gives 0 and
    // is refused as expired.
    const std::int64_t remaining = work_->remaining().count() / 1000;
    if (remaining < 1) {
        retiredError();
    }
    // Read once before the wait, since the work may move on meanwhile. If 4 is sent and the work
    // reaches 5 during the call, confirmed_ becomes 4 and runRenewal sends another lease.
    const std::int64_t sequence = work_->sequence();
    // Set before the call goes out: even a call that fails may have reached the engine, so retire
    // and runClose have to follow it up.
    called_ = true;
    QVariantMap sent = binding();
    sent.insert(QStringLiteral("sequence"), static_cast<qlonglong>(sequence));
    sent.insert(QStringLiteral("remainingMs"), static_cast<qlonglong>(remaining));
    sent.insert(QStringLiteral("deadlineMs"),
                static_cast<qlonglong>(host_.deadline(std::chrono::milliseconds(remaining))));
    if (preparing) {
        sent.insert(presentation_.toMap());
    }
    const QVariant reply = co_await MethodChannel(host_.channels(), FindingNativeHost::channelName())
                               .invokeMethod(method, sent);
    // The echoed sequence has to be a signed integer equal to the one sent; a missing key or a
    // numeric text leaves the lease unconfirmed.
    const QVariant echoed = reply.toMap().value(QStringLiteral("sequence"));
    const bool sameSequence = (echoed.typeId() == QMetaType::LongLong || echoed.typeId() == QMetaType::Int) &&
                              echoed.toLongLong() == sequence;
    if (!FindingNativeHost::acknowledges(reply, acknowledgement, binding()) || !sameSequence || !current()) {
        wendl::raise<wendl::StateError>(QStringLiteral("Finding search ") + method + QStringLiteral(" unconfirmed"));
    }
    confirmed_ = sequence;
}

wendl::Future<void> NativeFindingSearch::prepare()
{
    // The future is kept even when it failed. Later calls get the same failure without a new
    // message, and so does a renewal, which awaits this first.
    if (!prepare_) {
        prepare_ = track(leaseCall(QStringLiteral("prepareSearch"), QStringLiteral("prepared"), true));
    }
    return *prepare_;
}

wendl::Future<void> NativeFindingSearch::renew()
{
    if (!current()) {
        return wendl::Future<void>::failed(
            std::make_exception_ptr(wendl::StateError(QStringLiteral("Finding search retired"))));
    }
    // Remembered so that runClose can wait for the renewal as a whole, not only for the lease call
    // it has in flight.
    renewalFuture_ = renewal_.run([this] { return runRenewal(); });
    return *renewalFuture_;
}

QCoro::Task<> NativeFindingSearch::runRenewal()
{
    const auto self = shared_from_this();
    co_await prepare();
    // The conditions are tested again after each lease, because the search may have been retired
    // or the sequence raised during the wait. A failed lease leaves the loop by its exception.
    while (!retired_ && !released_ && hostAlive_ && host_.available() && host_.canSearch() && work_->current() &&
           confirmed_ < work_->sequence()) {
        co_await track(leaseCall(QStringLiteral("renewSearch"), QStringLiteral("renewed"), false));
    }
}

void NativeFindingSearch::retire()
{
    // Set before the fence is sent, so that current() is false and a lease reply still on its way
    // counts as unconfirmed. Without an earlier call the engine has nothing to fence.
    retired_ = true;
    work_->retire();
    if (called_ && !released_ && !fenced_) {
        fenced_ = true;
        track(fence());
    }
}

// Failures do not leave this coroutine: they go to the host, or to the debug log if the host went
// away during the call.
QCoro::Task<> NativeFindingSearch::fence()
{
    const auto self = shared_from_this();
    if (!hostAlive_) {
        co_return;
    }
    try {
        const QVariant reply = co_await MethodChannel(host_.channels(), FindingNativeHost::channelName())
                                   .invokeMethod(QStringLiteral("fenceSearch"), binding());
        if (!FindingNativeHost::acknowledges(reply, QStringLiteral("retired"), binding())) {
            wendl::raise<wendl::StateError>("Finding search retirement unconfirmed");
        }
    } catch (...) {
        if (hostAlive_) {
            host_.reportFailure(std::current_exception());
        } else {
            qCDebug(lcPlatform) << "Finding search fence failed after its bridge closed:"
                                << wendl::exceptionMessage(std::current_exception());
        }
    }
}

wendl::Future<void> NativeFindingSearch::close()
{
    retire();
    if (released_) {
        return wendl::Future<void>::ready();
    }
    return closing_.run([this] { return runClose(); });
}

QCoro::Task<> NativeFindingSearch::runClose()
{
    const auto self = shared_from_this();
    // The renewal is waited for first because it can add lease calls to tracked_; once it has
    // ended, that source is dry.
    if (renewalFuture_ && !renewalFuture_->isReady()) {
        co_await settleQuietly(*renewalFuture_);
    }
    while (!tracked_.empty()) {
        // Iterates over a copy, since the callbacks set in track erase from tracked_ during these
        // waits. The outer loop picks up calls that were added meanwhile.
        const std::vector<wendl::Future<void>> waiting = tracked_;
        for (const wendl::Future<void> &call : waiting) {
            co_await settleQuietly(call);
        }
        std::erase_if(tracked_, [](const wendl::Future<void> &item) { return item.isReady(); });
    }
    if (!hostAlive_) {
        // The engine's side went with the bridge.
        co_return;
    }
    if (called_) {
        QVariantMap sent = binding();
        sent.insert(QStringLiteral("attempt"), attempt_);
        try {
            const QVariant reply = co_await MethodChannel(host_.channels(), FindingNativeHost::channelName())
                                       .invokeMethod(QStringLiteral("closeSearch"), sent);
            if (!FindingNativeHost::acknowledges(reply, QStringLiteral("closed"), binding())) {
                wendl::raise<wendl::StateError>("Finding search release unconfirmed");
            }
        } catch (...) {
            // The next close sends the next number, for example 0 and then 1. called_ stays true
            // and released_ false, so that close repeats the closing call.
            ++attempt_;
            throw;
        }
        called_ = false;
    }
    // Reached only when the engine acknowledged the closing call or was never called, so the work
    // is not released while the engine may still use it.
    work_->release(self);
    released_ = true;
    // The host may have been destroyed during the closing call, hence the second test.
    if (hostAlive_) {
        host_.forgetSearch(work_->token(), this);
    }
}

QCoro::Task<> NativeFindingSearch::deliver(bool revoke)
{
    const auto self = shared_from_this();
    co_await wendl::afterCurrentStep();
    std::exception_ptr endFailure;
    try {
        if (end_) {
            co_await end_();
        }
    } catch (...) {
        // Held back so that a failing end callback does not keep the revocation from running. If
        // revoke_ throws as well, its error goes out in place of this one.
        endFailure = std::current_exception();
    }
    if (revoke && revoke_) {
        co_await revoke_();
    }
    if (endFailure) {
        std::rethrow_exception(endFailure);
    }
}

} // namespace wendloper::platform
