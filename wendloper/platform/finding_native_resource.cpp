/*
 * Drives native ring, feedback, point capture, lost indication, UWB and permission work through
 * one method channel, with a shared life cycle in the base class. A derived class builds the
 * arguments, often with a sequence number and remaining time, and passes them through invoke() to
 * call(), which adds the binding and checks that the reply acknowledges it. retire() bars new
 * calls and fences the native side at once; close() retires, waits for tracked calls, asks the
 * native side to close and then releases the work. The flags retired_, engaged_ and released_
 * decide which of these steps still apply, so their order matters. Sounding, UWB start and the UWB
 * and lost renewals depend on a successful prepare step.
 */
#include "platform/finding_native_resource.h"

#include "platform/platform_channels.h"
#include "platform/platform_log.h"

#include <cmath>

#include "platform/finding_uwb_native_clock.h"

#include "core/errors.h"
#include "core/json.h"
#include "crypto/secret_bytes.h"
#include "features/social/social_profile_control.h"

namespace wendloper::platform {

namespace {

// Awaits a future for its timing alone. runClose() and runCapture() use it where an earlier call's
// failure must not replace their own outcome.
QCoro::Task<> settleQuietly(wendl::Future<void> future)
{
    try {
        co_await future;
    } catch (...) {
        // Only the waiting matters here.
    }
}

// Inserting a map replaces the values of equal keys, so the order here is the precedence: the
// work's keys win over the token set before them, `keys` win over both, and the host's binding
// wins over everything. A null work, as for the permission request, adds neither token nor keys.
QVariantMap bindingOf(const FindingNativeHost &host, const std::shared_ptr<FindingNativeWork> &work, QVariantMap keys)
{
    QVariantMap out = host.binding();
    if (work) {
        out.insert(QStringLiteral("token"), work->token());
        out.insert(work->bindingKeys());
    }
    out.insert(keys);
    // The bridge's own keys are never the work's to change.
    out.insert(host.binding());
    return out;
}

// callsOf("Point", "Local point") gives the methods fencePoint and closePoint and the errors
// "Local point retirement unconfirmed" and "Local point release unconfirmed". The final true makes
// retire() retire the work as well; the ring builds its own Calls with false, so its work outlives
// it.
NativeFindingResource::Calls callsOf(const char *noun, const char *subject)
{
    const QString name = QString::fromLatin1(noun);
    const QString prefix = QString::fromLatin1(subject);
    return {QStringLiteral("fence") + name, QStringLiteral("close") + name,
            prefix + QStringLiteral(" retirement unconfirmed"), prefix + QStringLiteral(" release unconfirmed"), true};
}

// Whether `value` is an integer of the codec equal to `expected`.
bool sameInteger(const QVariant &value, std::int64_t expected)
{
    // The type is checked first because QVariant converts freely: a double 3.0 or the string "3"
    // would otherwise pass for the integer 3.
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
        return value.toLongLong() == expected;
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        // A negative expected value must be ruled out before the cast, since -1 would become the
        // largest qulonglong and could equal a huge unsigned reply.
        return expected >= 0 && value.toULongLong() == static_cast<qulonglong>(expected);
    default:
        return false;
    }
}

// A fix map in the form `SharedLocation::tryParse` reads; anything else becomes null.
wendl::Json jsonOf(const QVariant &value)
{
    // Maps are converted recursively. An unsupported value nested in a map turns just that entry
    // into null and leaves its siblings as they are.
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::Int:
    case QMetaType::LongLong:
        return static_cast<std::int64_t>(value.toLongLong());
    case QMetaType::Double:
        return value.toDouble();
    case QMetaType::QString:
        return wendl::json::fromString(value.toString());
    case QMetaType::QVariantMap: {
        wendl::Json out = wendl::Json::object();
        const QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it) {
            out[it.key().toStdString()] = jsonOf(it.value());
        }
        return out;
    }
    default:
        return nullptr;
    }
}

} // namespace

// binding_ is built from the member work_, because the parameter has been moved from by then;
// work_ therefore has to be initialised, and so declared, before binding_. hostAlive_ guards
// host_: test it before using the reference after a suspension.
NativeFindingResource::NativeFindingResource(FindingNativeHost &host, Kind kind,
                                             std::shared_ptr<FindingNativeWork> work, QVariantMap keys, Calls calls,
                                             Callback end, Callback revoke)
    : host_(host), hostAlive_(&host), kind_(kind), work_(std::move(work)),
      binding_(bindingOf(host, work_, std::move(keys))), calls_(std::move(calls)), end_(std::move(end)),
      revoke_(std::move(revoke))
{
}

// Registers a future that runClose() must wait for. The callback holds a weak pointer so that a
// slow call does not keep the resource alive through it, and it sweeps out whatever has settled by
// then, not just its own entry.
void NativeFindingResource::track(const wendl::Future<void> &future)
{
    inFlight_.push_back(future);
    std::weak_ptr<NativeFindingResource> weak = weak_from_this();
    future.onSettled([weak] {
        if (const auto self = weak.lock()) {
            std::erase_if(self->inFlight_, [](const wendl::Future<void> &item) { return item.isReady(); });
        }
    });
}

// Starts call() and returns its shared result to the caller. inFlight_ holds Future<void>, so a
// separate completer stands in for the typed result; it completes without an error, which leaves
// the failure to the caller's future.
wendl::Future<QVariant> NativeFindingResource::invoke(QString method, QVariantMap arguments, QString acknowledgement,
                                                      QString failure, std::function<bool()> live)
{
    wendl::Future<QVariant> future = wendl::share(
        call(std::move(method), std::move(arguments), std::move(acknowledgement), std::move(failure), std::move(live)));
    wendl::Completer<void> settled;
    track(settled.future());
    future.onSettled([settled]() mutable { settled.complete(); });
    return future;
}

// Sends one request and returns the reply once it is acknowledged for this binding. `live` is an
// optional extra condition, tested before sending and again after the reply. retired_ is not
// tested again after the reply, so callers that care check their own current() afterwards.
QCoro::Task<QVariant> NativeFindingResource::call(QString method, QVariantMap arguments, QString acknowledgement,
                                                  QString failure, std::function<bool()> live)
{
    const auto self = shared_from_this();
    // Yielding before the check means that a retire() made in the same step as invoke() still
    // stops the request from being sent.
    co_await wendl::afterCurrentStep();
    if (retired_ || released_ || !hostAlive_ || (live && !live())) {
        wendl::raise<wendl::StateError>("Finding native work retired");
    }
    // Set before the send, not after the reply: a request that fails or goes unanswered may still
    // have created something natively, and engaged_ is what makes retire() send a fence and
    // runClose() send a close.
    engaged_ = true;
    QVariantMap sent = binding_;
    sent.insert(arguments);
    // Inserted again last, so that an argument with the same name as a binding key cannot redirect
    // the request.
    sent.insert(binding_);
    const QVariant reply =
        co_await MethodChannel(host_.channels(), FindingNativeHost::channelName()).invokeMethod(method, sent);
    // A reply that arrives after the bridge went confirms nothing: its resources went with it.
    if (!hostAlive_ || !FindingNativeHost::acknowledges(reply, acknowledgement, binding_) || (live && !live())) {
        wendl::raise<wendl::StateError>(failure);
    }
    co_return reply;
}

// Can be called repeatedly, also from within itself: retired_ is set before retiring() runs, so a
// listener that calls back into retire() does not run the hook twice, and fenced_ keeps the fence
// to one send.
void NativeFindingResource::retire()
{
    const bool wasRetired = retired_;
    retired_ = true;
    if (!wasRetired) {
        retiring();
    }
    // Without a request having gone out there is nothing native to fence. The fence is tracked, so
    // runClose() waits for it and the close request follows it.
    if (engaged_ && !released_ && !fenced_) {
        fenced_ = true;
        const wendl::Future<void> fencing = wendl::share(fence());
        track(fencing);
    }
    // Left to the end, and to the first call, so that this resource is already marked retired and
    // its fence started when the work reacts.
    if (!wasRetired && calls_.retiresWork && work_) {
        work_->retire();
    }
}

// Uses the channel directly, because call() refuses to send once retired_ is set. Failures go to
// the host or the log and are not thrown, as retire() returns nothing that could carry them.
QCoro::Task<> NativeFindingResource::fence()
{
    const auto self = shared_from_this();
    co_await wendl::afterCurrentStep();
    // The state is tested again after the yield: a release or the loss of the host in between
    // makes the fence pointless.
    if (!hostAlive_ || !engaged_ || released_) {
        co_return;
    }
    try {
        const QVariant reply =
            co_await MethodChannel(host_.channels(), FindingNativeHost::channelName()).invokeMethod(calls_.fence, binding_);
        if (!FindingNativeHost::acknowledges(reply, QStringLiteral("retired"), binding_)) {
            wendl::raise<wendl::StateError>(calls_.retirementError);
        }
    } catch (...) {
        if (hostAlive_) {
            host_.reportFailure(std::current_exception());
        } else {
            qCDebug(lcPlatform) << "Finding fence failed after its bridge closed:"
                                << wendl::exceptionMessage(std::current_exception());
        }
    }
}

// Retires first, so no new request can slip in behind the close. Calling it after release gives a
// finished future; calling it after a failed close tries again, since released_ is still false.
wendl::Future<void> NativeFindingResource::close()
{
    retire();
    if (released_) {
        return wendl::Future<void>::ready();
    }
    return closing_.run([this] { return runClose(); });
}

QCoro::Task<> NativeFindingResource::runClose()
{
    const auto self = shared_from_this();
    co_await wendl::afterCurrentStep();
    // Repeats until nothing is left, because work that is settling may start and track further
    // calls while this loop is suspended.
    while (!inFlight_.empty()) {
        // A copy is walked because the callback from track() erases from inFlight_ while this
        // coroutine is suspended.
        const std::vector<wendl::Future<void>> waiting = inFlight_;
        for (const wendl::Future<void> &call : waiting) {
            co_await settleQuietly(call);
        }
        // Drops settled entries here too, so the loop's progress does not depend on track()'s
        // callback having run already.
        std::erase_if(inFlight_, [](const wendl::Future<void> &item) { return item.isReady(); });
    }
    if (released_ || !hostAlive_) {
        // The engine closed its side meanwhile, or the host is gone with it.
        co_return;
    }
    // If no request was ever sent, the native side holds nothing, and the resource is released
    // locally without a bridge call.
    if (engaged_) {
        QVariantMap sent = binding_;
        sent.insert(QStringLiteral("attempt"), attempt_);
        try {
            const QVariant reply = co_await MethodChannel(host_.channels(), FindingNativeHost::channelName())
                                       .invokeMethod(calls_.close, sent);
            if (!FindingNativeHost::acknowledges(reply, QStringLiteral("closed"), binding_)) {
                wendl::raise<wendl::StateError>(calls_.releaseError);
            }
        } catch (...) {
            // engaged_ stays true and released_ false, so the next close() sends the request again
            // with a number one higher, which tells the attempts apart.
            ++attempt_;
            throw;
        }
        engaged_ = false;
    }
    // Set before releasing(), whose listeners may look at released() or try to subscribe again.
    released_ = true;
    releasing();
    if (work_) {
        work_->release(self);
    }
    // Tested again because the host may have gone during the close request or in the hooks above.
    // `self` keeps this object alive if the host drops its reference here.
    if (hostAlive_) {
        host_.forgetResource(this);
    }
}

// Local half of a release for a native side that reported itself closed. Clearing engaged_ and
// setting released_ makes a later retire() skip the fence and a runClose() already waiting end
// without sending a close.
void NativeFindingResource::releaseClosedByEngine()
{
    engaged_ = false;
    released_ = true;
    if (work_) {
        work_->release(shared_from_this());
    }
    if (hostAlive_) {
        host_.forgetResource(this);
    }
}

// Runs end_ and then, if asked, revoke_. A failing end_ does not keep the revocation from running;
// its error is held and rethrown afterwards. If revoke_ throws as well, its error is the one the
// caller sees.
QCoro::Task<> NativeFindingResource::deliver(bool revoke)
{
    const auto self = shared_from_this();
    co_await wendl::afterCurrentStep();
    std::exception_ptr endFailure;
    try {
        if (end_) {
            co_await end_();
        }
    } catch (...) {
        endFailure = std::current_exception();
    }
    if (revoke && revoke_) {
        co_await revoke_();
    }
    if (endFailure) {
        std::rethrow_exception(endFailure);
    }
}

// ---- The ring ----------------------------------------------------------------------------------

NativeFindingRing::NativeFindingRing(FindingNativeHost &host, std::shared_ptr<FindingNativeWork> work,
                                     FindingPresentation presentation, Callback end, Callback revoke)
    : NativeFindingResource(host, Kind::ring, std::move(work), {},
                            {QStringLiteral("fenceRing"), QStringLiteral("closeRing"),
                             QStringLiteral("Finding native retirement unconfirmed"),
                             QStringLiteral("Finding native ring release unconfirmed"), false},
                            std::move(end), std::move(revoke)),
      presentation_(std::move(presentation))
{
}

// More than a query: if any condition fails, the ring retires itself, which also fences it. The
// host must still hold this very ring for the work's token, so a replaced ring ends here.
// hostAlive_ comes first because the other tests use host_.
bool NativeFindingRing::current(const Check &check)
{
    if (!hostAlive_ || !host_.available() || host_.ring(work()->token()).get() != this || !work()->current() ||
        (check && !check())) {
        retire();
    }
    return !retired() && !released();
}

// Passes current() as the `live` condition, so the ring and the caller's check are tested both
// before the send and after the reply. For soundRing the error reads "Finding native soundRing
// unconfirmed".
QCoro::Task<> NativeFindingRing::runCall(QString method, QVariantMap arguments, QString acknowledgement, Check check)
{
    const auto self = shared_from_this();
    const wendl::Future<QVariant> reply =
        invoke(method, std::move(arguments), std::move(acknowledgement),
               QStringLiteral("Finding native ") + method + QStringLiteral(" unconfirmed"),
               [this, check] { return current(check); });
    co_await reply;
}

// The first call decides: later callers get the same future, even a failed one, and their own
// check is not used.
wendl::Future<void> NativeFindingRing::prepare(Check check)
{
    if (!prepare_) {
        // The lambda captures nothing and takes its values as parameters. Parameters are kept in
        // the coroutine frame, while captures would live in the temporary lambda, which is gone by
        // the time the coroutine resumes.
        prepare_ = wendl::share([](NativeFindingRing *ring, Check check) -> QCoro::Task<> {
            const auto self = ring->shared_from_this();
            co_await ring->runCall(QStringLiteral("prepareRing"), ring->presentation_.toMap(),
                                   QStringLiteral("prepared"), std::move(check));
            ring->prepared_ = true;
        }(this, std::move(check)));
    }
    return *prepare_;
}

// Needs a confirmed prepare(), not merely a started one. As with prepare(), the first call's
// limits stay in force: a second call with another maximum or ramp returns the first future.
wendl::Future<void> NativeFindingRing::sound(Check check, std::chrono::milliseconds maximum,
                                             std::chrono::milliseconds ramp)
{
    if (!prepared_) {
        return wendl::Future<void>::failed(
            std::make_exception_ptr(wendl::StateError(QStringLiteral("Finding native sound unavailable"))));
    }
    if (!sound_) {
        const QVariantMap arguments{{QStringLiteral("maximumMs"), static_cast<qlonglong>(maximum.count())},
                                    {QStringLiteral("rampMs"), static_cast<qlonglong>(ramp.count())}};
        sound_ = wendl::share(runCall(QStringLiteral("soundRing"), arguments, QStringLiteral("started"), std::move(check)));
    }
    return *sound_;
}

// ---- The single resources ----------------------------------------------------------------------

NativeFindingFeedback::NativeFindingFeedback(FindingNativeHost &host, std::shared_ptr<FindingNativeWork> work,
                                             Callback end)
    : NativeFindingResource(host, Kind::feedback, std::move(work), {}, callsOf("Feedback", "Finding feedback"),
                            std::move(end), {})
{
}

// A plain query, unlike the ring's current(): it does not retire anything, so callers decide what
// a false result means.
bool NativeFindingFeedback::current()
{
    return !retired() && !released() && hostAlive_ && host_.canFeedback() && work()->current();
}

// Stores the newest snapshot source and lets the update loop pick it up. If two updates arrive
// while a request is under way, the loop makes one more round with the second and the first is
// never read.
wendl::Future<std::optional<wendl::FindingSignalBand>> NativeFindingFeedback::update(Snapshot snapshot)
{
    if (!current()) {
        return wendl::Future<std::optional<wendl::FindingSignalBand>>::failed(
            std::make_exception_ptr(wendl::StateError(QStringLiteral("Finding feedback retired"))));
    }
    pending_ = true;
    snapshot_ = std::move(snapshot);
    return updating_.run([this] { return runUpdates(); });
}

QCoro::Task<std::optional<wendl::FindingSignalBand>> NativeFindingFeedback::runUpdates()
{
    const auto self = shared_from_this();
    try {
        while (pending_ && !retired() && !released()) {
            if (!hostAlive_ || !host_.canFeedback() || !work()->current()) {
                // Losing the host, the capability or the work at this point ends the loop without
                // an error, and the caller gets the last confirmed band.
                break;
            }
            pending_ = false;
            // lastSequence is the highest number that may be sent; the counter is tested before
            // use so that it cannot run past it.
            if (nextSequence_ > lastSequence) {
                wendl::raise<wendl::StateError>("Finding feedback counter exhausted");
            }
            // The snapshot is taken right before sending, so that its remaining time is as fresh
            // as possible.
            std::optional<NativeFeedbackFrame> frame = snapshot_ ? snapshot_() : std::nullopt;
            // A frame with 1 ms left is treated like no frame: the request then carries
            // remainingMs 0 and neither a band nor a deadline. A frame with exactly 2 ms is still
            // sent.
            if (frame && frame->remaining < std::chrono::milliseconds(2)) {
                frame.reset();
            }
            const std::int64_t sequence = nextSequence_++;
            // snapshot_() is the caller's code and may have changed the state since the loop
            // condition was tested.
            if (!current()) {
                wendl::raise<wendl::StateError>("Finding feedback retired");
            }
            QVariantMap arguments{{QStringLiteral("sequence"), qlonglong{sequence}},
                                  {QStringLiteral("remainingMs"), qlonglong{0}}};
            if (frame) {
                const auto remainingMs = std::chrono::duration_cast<std::chrono::milliseconds>(frame->remaining);
                arguments.insert(QStringLiteral("remainingMs"), qlonglong{remainingMs.count()});
                arguments.insert(QStringLiteral("band"), static_cast<int>(frame->band));
                arguments.insert(QStringLiteral("deadlineMs"), qlonglong{host_.deadline(frame->remaining)});
            }
            // The first confirmed request is prepareFeedback and later ones are updateFeedback. A
            // failed prepare is not repeated, since the catch block retires the resource.
            const bool first = !prepared_;
            const QVariant reply = co_await invoke(
                first ? QStringLiteral("prepareFeedback") : QStringLiteral("updateFeedback"), arguments,
                first ? QStringLiteral("prepared") : QStringLiteral("updated"),
                QStringLiteral("Finding feedback update unconfirmed"), {});
            // The acknowledgement alone does not tell rounds apart; the echoed number ties the
            // reply to this request.
            if (!sameInteger(reply.toMap().value(QStringLiteral("sequence")), sequence)) {
                wendl::raise<wendl::StateError>("Finding feedback update unconfirmed");
            }
            prepared_ = true;
            // Recorded after confirmation, so the result reflects what the native side accepted;
            // an empty frame clears the band.
            lastBand_ = frame ? std::optional(frame->band) : std::nullopt;
            if (!current()) {
                wendl::raise<wendl::StateError>("Finding feedback retired after native IO");
            }
        }
    } catch (...) {
        retire();
        throw;
    }
    co_return lastBand_;
}

// The purpose is part of the binding, so it goes out with capturePoint and renewPoint as well as
// with fencePoint and closePoint, and acknowledgements are checked against it.
NativeFindingPointCapture::NativeFindingPointCapture(FindingNativeHost &host, std::shared_ptr<FindingNativeWork> work,
                                                     Callback end)
    : NativeFindingResource(host, Kind::pointCapture, std::move(work),
                            {{QStringLiteral("purpose"), QStringLiteral("localPoint")}},
                            callsOf("Point", "Local point"), std::move(end), {})
{
}

bool NativeFindingPointCapture::current()
{
    return !retired() && !released() && hostAlive_ && host_.canCapturePoint() && work()->current();
}

QVariantMap NativeFindingPointCapture::lease(std::int64_t sequence)
{
    // remaining() counts microseconds and the division rounds down: 1999 gives 1 ms and is
    // refused, 2000 gives 2 ms and passes. The deadline is computed from the same rounded value. A
    // capture that is no longer current counts as 0.
    const std::int64_t remainingMs = current() ? work()->remaining().count() / 1000 : 0;
    if (remainingMs < 2) {
        wendl::raise<wendl::StateError>("Local point capture retired");
    }
    return {{QStringLiteral("sequence"), qlonglong{sequence}},
            {QStringLiteral("remainingMs"), qlonglong{remainingMs}},
            {QStringLiteral("deadlineMs"), qlonglong{host_.deadline(std::chrono::milliseconds(remainingMs))}}};
}

// One capture per object: repeated calls share the first result, including a failure. It is
// tracked as a whole, so close() also waits for the steps that follow the reply.
wendl::Future<wendl::SharedLocation> NativeFindingPointCapture::capture()
{
    if (!capture_) {
        capture_ = wendl::share(runCapture());
        wendl::Completer<void> settled;
        track(settled.future());
        capture_->onSettled([settled]() mutable { settled.complete(); });
    }
    return *capture_;
}

QCoro::Task<wendl::SharedLocation> NativeFindingPointCapture::runCapture()
{
    const auto self = shared_from_this();
    try {
        // The capture itself has the fixed number 0, which the reply must return as
        // requestSequence; renewals use their own rising numbers.
        const QVariantMap arguments = lease(0);
        const QVariant reply = co_await invoke(QStringLiteral("capturePoint"), arguments, QStringLiteral("captured"),
                                               QStringLiteral("Local point transfer unconfirmed"), {});
        const QVariantMap map = reply.toMap();
        const QVariant closed = map.value(QStringLiteral("closed"));
        // The type is tested as well as the value, because toBool() would also accept a number
        // such as 1. This flag decides whether the native side still needs a close, so it has to
        // be explicit.
        if (closed.typeId() != QMetaType::Bool || !closed.toBool() ||
            !sameInteger(map.value(QStringLiteral("requestSequence")), 0)) {
            wendl::raise<wendl::StateError>("Local point transfer unconfirmed");
        }
        // Set before the wait below, so that a renew() arriving meanwhile finishes at once and
        // does not extend a capture that has ended.
        fixed_ = true;
        const std::optional<wendl::SharedLocation> fix =
            wendl::SharedLocation::tryParse(jsonOf(map.value(QStringLiteral("fix"))));
        // A renewal already sent is allowed to settle before the release. Its failure is ignored,
        // as the fix has already arrived.
        if (renewalFuture_ && !renewalFuture_->isReady()) {
            co_await settleQuietly(*renewalFuture_);
        }
        // Read after the wait and before the release: releaseClosedByEngine() sets released_,
        // after which current() would be false in any case.
        const bool wasCurrent = current();
        // Done even if the fix turns out unusable, because the native side has closed. The
        // retire() in the catch block then sends no fence.
        releaseClosedByEngine();
        if (!fix || !wasCurrent) {
            wendl::raise<wendl::StateError>("Local point transfer retired");
        }
        co_return *fix;
    } catch (...) {
        retire();
        throw;
    }
}

// Once the fix is in or the resource released, renewing is a successful no-op. Before capturePoint
// has been sent it fails, because there is no native capture to extend yet.
wendl::Future<void> NativeFindingPointCapture::renew()
{
    if (fixed_ || released()) {
        return wendl::Future<void>::ready();
    }
    if (!current() || !engaged() || sequence_ >= lastSequence) {
        return wendl::Future<void>::failed(
            std::make_exception_ptr(wendl::StateError(QStringLiteral("Local point renewal unavailable"))));
    }
    renewalFuture_ = renewal_.run([this] { return runRenewal(); });
    return *renewalFuture_;
}

// A failure here does not retire the capture, which may still deliver its fix within the time it
// already has.
QCoro::Task<> NativeFindingPointCapture::runRenewal()
{
    const auto self = shared_from_this();
    if (fixed_ || released()) {
        co_return;
    }
    // The number is used up even if lease() then throws, so a later renewal goes out with a higher
    // one.
    const std::int64_t sequence = ++sequence_;
    const QVariant reply = co_await invoke(QStringLiteral("renewPoint"), lease(sequence), QStringLiteral("renewed"),
                                           QStringLiteral("Local point renewal unconfirmed"), {});
    if (!sameInteger(reply.toMap().value(QStringLiteral("sequence")), sequence)) {
        wendl::raise<wendl::StateError>("Local point renewal unconfirmed");
    }
}

NativeFindingLost::NativeFindingLost(FindingNativeHost &host, std::shared_ptr<FindingNativeWork> session,
                                     FindingLostPresentation presentation)
    : NativeFindingResource(host, Kind::lost, std::move(session), {{QStringLiteral("purpose"), QStringLiteral("lost")}},
                            callsOf("Lost", "Lost indication"), {}, {}),
      presentation_(std::move(presentation))
{
}

bool NativeFindingLost::current()
{
    return !retired() && !released() && hostAlive_ && host_.canLost() && work()->current();
}

// Shared by prepareLost, which adds the presentation and refreshes the host first, and renewLost,
// whose caller has already refreshed.
QCoro::Task<> NativeFindingLost::leaseCall(QString method, QString acknowledgement, bool preparing)
{
    const auto self = shared_from_this();
    if (preparing) {
        if (!hostAlive_) {
            wendl::raise<wendl::StateError>("Lost indication retired");
        }
        co_await host_.refresh();
    }
    // Measured after the refresh, since that wait uses up part of the lease. As in the point
    // lease, 1999 microseconds round down to 1 ms and are refused.
    const std::int64_t remainingMs = current() ? work()->remaining().count() / 1000 : 0;
    if (!current() || remainingMs < 2) {
        wendl::raise<wendl::StateError>("Lost indication retired");
    }
    // Kept locally so that the reply is compared with the number that was sent, whatever sequence_
    // holds by then.
    const std::int64_t sequence = sequence_;
    QVariantMap arguments{{QStringLiteral("sequence"), qlonglong{sequence}},
                          {QStringLiteral("remainingMs"), qlonglong{remainingMs}},
                          {QStringLiteral("deadlineMs"),
                           qlonglong{host_.deadline(std::chrono::milliseconds(remainingMs))}}};
    if (preparing) {
        arguments.insert(presentation_.toMap());
    }
    const QString failure = QStringLiteral("Lost indication ") + method + QStringLiteral(" unconfirmed");
    const QVariant reply = co_await invoke(method, arguments, acknowledgement, failure, {});
    // An acknowledged request still fails if the indication stopped being current while the reply
    // was on its way.
    if (!sameInteger(reply.toMap().value(QStringLiteral("sequence")), sequence) || !current()) {
        wendl::raise<wendl::StateError>(failure);
    }
}

wendl::Future<void> NativeFindingLost::prepare()
{
    if (!prepare_) {
        prepare_ = wendl::share(leaseCall(QStringLiteral("prepareLost"), QStringLiteral("prepared"), true));
        wendl::Completer<void> settled;
        track(settled.future());
        prepare_->onSettled([settled]() mutable { settled.complete(); });
    }
    return *prepare_;
}

wendl::Future<void> NativeFindingLost::renew()
{
    if (!current()) {
        return wendl::Future<void>::failed(
            std::make_exception_ptr(wendl::StateError(QStringLiteral("Lost indication retired"))));
    }
    // Joins the renewal under way and returns early, so that the same renewal is not tracked a
    // second time.
    if (renewal_.isPending()) {
        return renewal_.run({});
    }
    const wendl::Future<void> renewal = renewal_.run([this] { return runRenewal(); });
    wendl::Completer<void> settled;
    track(settled.future());
    renewal.onSettled([settled]() mutable { settled.complete(); });
    return renewal;
}

QCoro::Task<> NativeFindingLost::runRenewal()
{
    const auto self = shared_from_this();
    // Keeps renewLost from overtaking prepareLost. As prepare() keeps its first result, a failed
    // preparation also fails later renewals.
    co_await prepare();
    if (!hostAlive_) {
        wendl::raise<wendl::StateError>("Lost indication renewal unavailable");
    }
    co_await host_.refresh();
    if (!current() || sequence_ >= lastSequence) {
        wendl::raise<wendl::StateError>("Lost indication renewal unavailable");
    }
    // Raised after the range check and before the call, because leaseCall() sends sequence_ as it
    // stands; the preparation used the number before it.
    ++sequence_;
    co_await leaseCall(QStringLiteral("renewLost"), QStringLiteral("renewed"), false);
}

namespace {

// These keys join the binding, so a reply has to match the option revision and role this object
// was created for. A parent token is added for a target that has one.
QVariantMap uwbKeys(const FindingNativeUwbWork &work)
{
    QVariantMap keys{{QStringLiteral("optionRevision"), static_cast<qlonglong>(work.optionRevision())},
                     {QStringLiteral("role"), work.target() ? QStringLiteral("target") : QStringLiteral("seeker")}};
    if (work.target() && work.parentToken()) {
        keys.insert(QStringLiteral("parentToken"), *work.parentToken());
    }
    return keys;
}

} // namespace

// The base class and uwbKeys() use `work` before the member initialiser moves it, which holds
// because bases are initialised first. `clock` is kept by reference, here and in the signal's
// callback, so it must outlive this object.
NativeFindingUwb::NativeFindingUwb(FindingNativeHost &host, std::shared_ptr<FindingNativeUwbWork> work,
                                   wendl::TimeSource &clock, std::optional<wendl::FindingFiraOffer> offer,
                                   std::optional<QString> preciseBody)
    : NativeFindingResource(host, Kind::uwb, work, uwbKeys(*work), callsOf("Uwb", "Finding UWB"), {}, {}),
      uwbWork_(std::move(work)), clock_(clock), offer_(std::move(offer)), preciseBody_(std::move(preciseBody)),
      // Without the bridge the clock reads as broken, which retires it.
      nativeClock_(std::make_unique<FindingUwbNativeClock>(
          [alive = QPointer<FindingNativeHost>(&host)] { return alive ? alive->elapsedNow() : std::int64_t{-1}; }))
{
    signal_ = std::make_unique<wendl::FindingUwbSignal>(
        [this] { return current() && uwbWork_->canRange(); }, [&clock] { return clock.now(); });
}

// Covers an object destroyed without passing through retire() and close(), which otherwise wipe
// these buffers.
NativeFindingUwb::~NativeFindingUwb()
{
    wendl::crypto::cleanse(localParameters_);
    if (peerAddress_) {
        wendl::crypto::cleanse(*peerAddress_);
    }
}

// A changed option revision ends this resource even if UWB is still available. A check that throws
// counts as not current, so callers need no handling of their own.
bool NativeFindingUwb::current()
{
    if (retired() || released() || !hostAlive_) {
        return false;
    }
    try {
        return host_.canUwb() && host_.uwbRevision() == uwbWork_->optionRevision() && uwbWork_->current();
    } catch (...) {
        return false;
    }
}

// After release no listener is stored and -1 is returned, because releasing() has sent its last
// change.
int NativeFindingUwb::subscribe(std::function<void()> listener)
{
    if (released()) {
        return -1;
    }
    listeners_.emplace(nextListener_, std::move(listener));
    return nextListener_++;
}

void NativeFindingUwb::unsubscribe(int subscription)
{
    listeners_.erase(subscription);
}

void NativeFindingUwb::emitChange()
{
    // Listeners may subscribe or unsubscribe while being called, so a copy is walked. The
    // contains() test skips one removed during this round, and one added during it waits for the
    // next change.
    const std::map<int, std::function<void()>> listeners = listeners_;
    for (const auto &[id, listener] : listeners) {
        if (listeners_.contains(id) && listener) {
            listener();
        }
    }
}

// Reserves the next sequence number along with the time left. 1999 microseconds become 1 ms and
// are refused, 2000 pass as 2 ms; the deadline is computed from the unrounded value. The number
// rises after the checks, so a refused lease uses none up.
QVariantMap NativeFindingUwb::lease()
{
    const bool live = current();
    const wendl::Micros remaining = live ? uwbWork_->remaining() : wendl::Micros(0);
    const std::int64_t remainingMs = std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count();
    if (!live || remainingMs <= 1 || sequence_ >= lastSequence) {
        wendl::raise<wendl::StateError>("Finding UWB lease unavailable");
    }
    const std::int64_t deadline = host_.deadline(remaining);
    ++sequence_;
    return {{QStringLiteral("sequence"), qlonglong{sequence_}},
            {QStringLiteral("remainingMs"), qlonglong{remainingMs}},
            {QStringLiteral("deadlineMs"), qlonglong{deadline}}};
}

namespace {

std::optional<std::int64_t> integerValue(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
        return value.toLongLong();
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        // Larger unsigned values are refused before the cast, so that they cannot wrap to negative
        // numbers. Signed values pass as they are, negative ones included.
        if (value.toULongLong() > static_cast<qulonglong>(FindingUwbNativeClock::bound)) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(value.toULongLong());
    default:
        return std::nullopt;
    }
}

bool isBytes(const QVariant &value)
{
    return value.typeId() == QMetaType::QByteArray;
}

const QString unconfirmed = QStringLiteral("Finding UWB response unconfirmed");

} // namespace

// Returns the echoed number if it is acceptable. With sequence 5 sent and sequence_ since raised
// to 6 by a renewal, a crossing call accepts 5 or 6 and refuses 4 and 7; any other call accepts 5
// alone.
std::int64_t NativeFindingUwb::replySequence(const QVariant &reply, std::int64_t sequence, bool crossing) const
{
    const std::optional<std::int64_t> echoed = integerValue(reply.toMap().value(QStringLiteral("sequence")));
    if (!echoed || (!crossing && *echoed != sequence) || (crossing && (*echoed < sequence || *echoed > sequence_))) {
        wendl::raise<wendl::StateError>(unconfirmed);
    }
    return *echoed;
}

// Pairs the native clock reading in the reply with the host time taken just before the request. A
// missing reading and one the clock refuses both give false, and the callers then fail.
bool NativeFindingUwb::calibrate(const QVariant &reply, std::int64_t askedAt)
{
    const std::optional<std::int64_t> clockMs = integerValue(reply.toMap().value(QStringLiteral("clockAtRequestMs")));
    return clockMs && nativeClock_->observe(*clockMs, askedAt);
}

wendl::Future<QByteArray> NativeFindingUwb::prepare()
{
    // Tested before current(), so callers after retirement still get the original outcome. The
    // first preparation is kept even if it failed.
    if (preparing_) {
        return *preparing_;
    }
    if (!current()) {
        return wendl::Future<QByteArray>::failed(
            std::make_exception_ptr(wendl::StateError(QStringLiteral("Finding UWB preparation retired"))));
    }
    preparing_ = wendl::share(runPrepare());
    wendl::Completer<void> settled;
    track(settled.future());
    preparing_->onSettled([settled]() mutable { settled.complete(); });
    return *preparing_;
}

QCoro::Task<QByteArray> NativeFindingUwb::runPrepare()
{
    const auto self = shared_from_this();
    try {
        QVariantMap arguments = lease();
        const std::int64_t sequence = sequence_;
        const bool target = uwbWork_->target();
        if (target) {
            // retiring() drops the offer, so it can be absent here as well as when none was given.
            if (!offer_ || !preciseBody_) {
                wendl::raise<wendl::StateError>("Finding UWB preparation retired");
            }
            arguments.insert(QStringLiteral("peerAddress"), offer_->peerAddress());
            arguments.insert(QStringLiteral("sessionKey"), offer_->sessionKey());
            arguments.insert(QStringLiteral("channel"), qlonglong{offer_->channel()});
            arguments.insert(QStringLiteral("preamble"), qlonglong{offer_->preamble()});
            arguments.insert(QStringLiteral("preciseBody"), *preciseBody_);
        }
        // Copied before the wait, because a retire() while the request is under way resets offer_,
        // and the comparison below would then read an empty optional.
        const std::int64_t channel = target ? offer_->channel() : 0;
        const std::int64_t preamble = target ? offer_->preamble() : 0;
        // Taken before the request, as calibrate() expects the time of asking and not the time of
        // the reply.
        const std::int64_t askedAt = host_.elapsedNow();
        QVariant reply = co_await invoke(QStringLiteral("prepareUwb"), arguments, QStringLiteral("prepared"),
                                         unconfirmed, {});
        // The reply may carry the session key: it is wiped with the parameters made from it.
        struct Wipe {
            // A destructor makes the wipe run on the raising paths too. Objects declared later in
            // the block, such as `map` and `key`, are destroyed before it and so have let go of
            // the shared bytes. Clearing `reply` before taking the arrays out drops the variant's
            // share as well.
            QVariant &reply;
            ~Wipe()
            {
                QVariantMap map = reply.toMap();
                reply = QVariant();
                for (const char *key : {"sessionKey", "localAddress", "peerAddress"}) {
                    QByteArray bytes = map.take(QString::fromLatin1(key)).toByteArray();
                    wendl::crypto::cleanse(bytes);
                }
            }
        } wipe{reply};
        replySequence(reply, sequence, false);
        if (!current()) {
            wendl::raise<wendl::StateError>("Finding UWB preparation retired");
        }
        if (!calibrate(reply, askedAt)) {
            wendl::raise<wendl::StateError>("Finding UWB clock unavailable");
        }
        const QVariantMap map = reply.toMap();
        const QVariant address = map.value(QStringLiteral("localAddress"));
        if (!isBytes(address)) {
            wendl::raise<wendl::StateError>("Finding UWB address unavailable");
        }
        const std::optional<std::int64_t> replyChannel = integerValue(map.value(QStringLiteral("channel")));
        const std::optional<std::int64_t> replyPreamble = integerValue(map.value(QStringLiteral("preamble")));
        if (target) {
            // An empty optional differs from any number, so a missing channel or preamble counts
            // as changed. A target has to run with exactly what the offer named.
            if (replyChannel != channel || replyPreamble != preamble) {
                wendl::raise<wendl::StateError>("Finding UWB parameters changed");
            }
            localParameters_ = wendl::FindingFiraAnswer(address.toByteArray()).encode();
        } else {
            // The seeker's side is the reverse: channel, preamble and key come from the native
            // reply, and the offer is built from them and the local address.
            const QVariant key = map.value(QStringLiteral("sessionKey"));
            if (!replyChannel || !replyPreamble || !isBytes(key)) {
                wendl::raise<wendl::StateError>("Finding UWB parameters unavailable");
            }
            localParameters_ =
                wendl::FindingFiraOffer(*replyChannel, address.toByteArray(), *replyPreamble, key.toByteArray())
                    .encode();
        }
        prepared_ = true;
        co_return localParameters_;
    } catch (...) {
        // Any failure is final for this resource. Retiring also wipes localParameters_.
        retire();
        throw;
    }
}

wendl::Future<void> NativeFindingUwb::start(std::optional<QByteArray> answer)
{
    const auto fail = [](std::exception_ptr error) { return wendl::Future<void>::failed(std::move(error)); };
    if (!current()) {
        return fail(std::make_exception_ptr(wendl::StateError(QStringLiteral("Finding UWB start retired"))));
    }
    // A seeker must bring the target's answer and a target must not have one. Equality marks the
    // two wrong cases: a target with an answer, or a seeker without.
    if (uwbWork_->target() == answer.has_value()) {
        return fail(std::make_exception_ptr(wendl::ArgumentError(QStringLiteral("Invalid finding UWB answer"))));
    }
    std::optional<QByteArray> address;
    if (answer) {
        try {
            const std::optional<wendl::FindingFiraAnswer> decoded = wendl::FindingFiraAnswer::decode(*answer);
            if (!decoded) {
                return fail(
                    std::make_exception_ptr(wendl::StateError(QStringLiteral("Unsupported finding UWB answer"))));
            }
            address = decoded->address();
        } catch (...) {
            return fail(std::current_exception());
        }
    }
    // Repeating the start with the same address returns the first future. A different address is
    // refused without disturbing the start already made.
    if (starting_) {
        if (address != peerAddress_) {
            return fail(std::make_exception_ptr(wendl::StateError(QStringLiteral("Finding UWB answer changed"))));
        }
        return *starting_;
    }
    if (address) {
        // Makes a separate copy of the bytes, because QByteArray copies share their buffer and
        // this one is wiped in place later.
        peerAddress_ = QByteArray(address->constData(), address->size());
    }
    starting_ = wendl::share(runStart());
    track(*starting_);
    return *starting_;
}

QCoro::Task<> NativeFindingUwb::runStart()
{
    const auto self = shared_from_this();
    try {
        co_await prepare();
        if (!current() || !uwbWork_->canRange()) {
            wendl::raise<wendl::StateError>("Finding UWB ranging unproven");
        }
        // Starting takes no lease of its own. It expects the current number, and as a renewal may
        // raise sequence_ while startUwb is under way, the reply is checked as crossing.
        const std::int64_t sequence = sequence_;
        QVariantMap arguments;
        if (peerAddress_) {
            arguments.insert(QStringLiteral("peerAddress"), *peerAddress_);
        }
        const QVariant reply =
            co_await invoke(QStringLiteral("startUwb"), arguments, QStringLiteral("started"), unconfirmed, {});
        replySequence(reply, sequence, true);
        if (!current() || !uwbWork_->canRange()) {
            wendl::raise<wendl::StateError>("Finding UWB start retired");
        }
        // Opens the way for samples and readings; both takeSample() and reading() turn down
        // everything before this.
        started_ = true;
    } catch (...) {
        retire();
        throw;
    }
}

wendl::Future<void> NativeFindingUwb::renew()
{
    const wendl::Future<void> renewal = renewing_.run([this] { return runRenew(); });
    track(renewal);
    return renewal;
}

// Extends the lease and recalibrates the clock from the same reply. Unlike point and lost
// renewals, a failure here retires the resource.
QCoro::Task<> NativeFindingUwb::runRenew()
{
    const auto self = shared_from_this();
    try {
        co_await prepare();
        // Permission to range matters once a start was requested; before that, a prepared session
        // may be renewed without it.
        if (!prepared_ || !current() || (starting_ && !uwbWork_->canRange())) {
            wendl::raise<wendl::StateError>("Finding UWB renewal retired");
        }
        const QVariantMap arguments = lease();
        const std::int64_t sequence = sequence_;
        const std::int64_t askedAt = host_.elapsedNow();
        const QVariant reply =
            co_await invoke(QStringLiteral("renewUwb"), arguments, QStringLiteral("renewed"), unconfirmed, {});
        replySequence(reply, sequence, false);
        if (!current()) {
            wendl::raise<wendl::StateError>("Finding UWB renewal retired");
        }
        if (!calibrate(reply, askedAt)) {
            wendl::raise<wendl::StateError>("Finding UWB clock unavailable");
        }
    } catch (...) {
        retire();
        throw;
    }
}

// Entry point for native samples. reading_ receives the raw arguments first, even for a sample
// that takeSample() then ignores. An exception while taking the sample retires the resource and
// does not reach the caller.
void NativeFindingUwb::observe(const QVariantMap &arguments)
{
    if (retired() || released()) {
        return;
    }
    if (reading_) {
        reading_(arguments);
    }
    try {
        takeSample(arguments);
    } catch (...) {
        retire();
    }
}

void NativeFindingUwb::takeSample(const QVariantMap &arguments)
{
    // Samples that do not fit are ignored and do no harm. lease() raises sequence_ before the
    // renewal is sent, so samples still stamped 4 are dropped as soon as renewal 5 begins. A
    // missing field is an empty optional and equals neither number.
    if (!current() || !started_ || !uwbWork_->canRange() ||
        integerValue(arguments.value(QStringLiteral("version"))) != 1 ||
        integerValue(arguments.value(QStringLiteral("sequence"))) != sequence_) {
        return;
    }
    const std::optional<std::int64_t> sampleNanos = integerValue(arguments.value(QStringLiteral("sampleNanos")));
    const QVariant distance = arguments.value(QStringLiteral("distanceMeters"));
    const bool number = distance.typeId() == QMetaType::Double || integerValue(distance).has_value();
    const double meters = distance.toDouble();
    // A sample that passed the checks above but holds no usable time or distance ends the session.
    // Whole numbers are accepted as distances; text, NaN, infinity and negative values are not.
    if (!sampleNanos || !number || !std::isfinite(meters) || meters < 0) {
        retire();
        return;
    }
    const std::optional<std::int64_t> age = nativeClock_->ageOf(*sampleNanos);
    if (!age) {
        // One sample without a usable age is just skipped; the resource retires when the native
        // clock itself has given up. The signal below is treated the same way.
        if (nativeClock_->retired()) {
            retire();
        }
        return;
    }
    // The age in microseconds is subtracted from this side's clock, so the signal works with local
    // time and not with native timestamps.
    if (!signal_->observe(clock_.now().plusMicros(-*age), meters)) {
        if (signal_->retired()) {
            retire();
        }
        return;
    }
    // Nothing else tells a reader that the distance it shows went stale.
    staleTimer_ = clock_.singleShot(wendl::Micros(wendl::FindingUwbSignal::freshMicros - *age),
                                    [this] { emitChange(); });
    emitChange();
}

// Asking for a reading can retire the resource, since the signal may find during the call that it
// has ended; the value is then withheld.
std::optional<wendl::FindingUwbReading> NativeFindingUwb::reading()
{
    if (!current() || !started_) {
        return std::nullopt;
    }
    std::optional<wendl::FindingUwbReading> out = signal_->reading();
    if (signal_->retired()) {
        retire();
        return std::nullopt;
    }
    return out;
}

// Runs inside the first retire(), before the fence is started. Listeners are told last and so
// already find reading() empty. peerAddress_ stays until releasing().
void NativeFindingUwb::retiring()
{
    signal_->retire();
    nativeClock_->retire();
    wendl::crypto::cleanse(localParameters_);
    if (offer_) {
        // The key is fetched before the offer is dropped and wiped after, when the offer no longer
        // shares its bytes.
        QByteArray key = offer_->sessionKey();
        offer_.reset();
        wendl::crypto::cleanse(key);
    }
    emitChange();
}

void NativeFindingUwb::releasing()
{
    // The timer's callback holds a bare `this`, so it is dropped before the object can go away.
    staleTimer_.reset();
    if (peerAddress_) {
        wendl::crypto::cleanse(*peerAddress_);
        peerAddress_.reset();
    }
    // Listeners hear of the release before they are removed; released_ is already set, so
    // subscribing again from here has no effect.
    emitChange();
    listeners_.clear();
}

// ---- The UWB permission request ----------------------------------------------------------------

NativeFindingUwbPermission::NativeFindingUwbPermission(FindingNativeHost &host, std::function<bool()> gate)
    : NativeFindingResource(host, Kind::uwbPermission, nullptr,
                            {{QStringLiteral("permissionToken"), wendl::SocialProfileControl::newToken()}},
                            callsOf("UwbPermission", "Finding UWB permission"), {}, {}),
      gate_(std::move(gate))
{
}

// Retires the request as soon as a condition fails, including when the host holds another
// permission request or the gate is missing, says no or throws.
bool NativeFindingUwbPermission::current()
{
    bool holds = false;
    if (!retired() && !released() && hostAlive_) {
        try {
            holds = host_.canRequestUwbPermission() && host_.uwbPermission().get() == this && gate_ && gate_();
        } catch (...) {
            holds = false;
        }
    }
    if (!holds) {
        retire();
    }
    return holds;
}

// A request that may not run answers false and is not an error. Once started, its result is kept
// and shared, so the native request is made at most once per object.
wendl::Future<bool> NativeFindingUwbPermission::request()
{
    if (requesting_) {
        return *requesting_;
    }
    if (!current()) {
        return wendl::Future<bool>::ready(false);
    }
    requesting_ = wendl::share(runRequest());
    wendl::Completer<void> settled;
    track(settled.future());
    requesting_->onSettled([settled]() mutable { settled.complete(); });
    return *requesting_;
}

QCoro::Task<bool> NativeFindingUwbPermission::runRequest()
{
    const auto self = shared_from_this();
    try {
        const QVariant reply = co_await invoke(QStringLiteral("requestUwbPermission"),
                                               {{QStringLiteral("version"), 1}}, QStringLiteral("requested"),
                                               QStringLiteral("Finding UWB permission observation unconfirmed"), {});
        // The answer must be a real boolean: a missing value raises an error and is not read as a
        // refusal.
        const QVariant granted = reply.toMap().value(QStringLiteral("granted"));
        if (granted.typeId() != QMetaType::Bool) {
            wendl::raise<wendl::StateError>("Finding UWB permission observation unconfirmed");
        }
        // A grant counts only if the request still holds when the reply arrives; current() retires
        // it otherwise.
        co_return current() && granted.toBool();
    } catch (const MissingChannelHandlerError &) {
        // With no handler on the channel there is nothing native to end. This has to come before
        // retire(), which sends a fence as long as engaged_ is set.
        disengage();
        retire();
        co_return false;
    } catch (...) {
        retire();
        throw;
    }
}

} // namespace wendloper::platform
