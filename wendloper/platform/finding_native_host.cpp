/*
 * Links one account's finding features to the engine behind a method channel. Initializing claims
 * the channel for this host, works off the engine's journal of withdrawals and derives capability
 * flags from the engine's reply. The reserve methods test those flags and keep each new resource
 * in a slot or a map. handleCall() routes engine callbacks to the resource whose binding they
 * repeat, and withdrawUnsupported() retires what a later report no longer allows. ready_ stays
 * false while a withdrawal is pending or the journal has failed, which blocks searches, rings and
 * the lost indication.
 */
#include "platform/finding_native_host.h"

#include "platform/finding_native_resource.h"
#include "platform/native_finding_search.h"
#include "platform/platform_channels.h"

#include "core/bytes.h"
#include "features/finding/finding_fira_parameters.h"
#include "core/errors.h"
#include "core/json.h"
#include "features/social/social_profile_control.h"

#include <QHash>
#include <QVariantList>

#include <limits>

namespace wendloper::platform {

namespace {

constexpr std::int64_t maxInt64 = std::numeric_limits<std::int64_t>::max();
// An accepted clock reading can have up to 20000 added to it without overflowing.
constexpr std::int64_t maxClockMs = maxInt64 - 20000;
constexpr qsizetype maxPendingWithdrawals = 1000;
constexpr qsizetype maxOpenIndications = 1000;
constexpr qsizetype maxIndicationsPerPeer = 100;

// Which bridge owns the finding channel, per set of channels of the process.
QHash<const PlatformChannels *, const FindingNativeHost *> &engineRegistry()
{
    // Keyed by the address of the channel set, with a plain pointer to the host as value, so a
    // host must remove its entry before it is destroyed.
    static QHash<const PlatformChannels *, const FindingNativeHost *> registry;
    return registry;
}

bool isTrue(const QVariant &value)
{
    // The type is tested first because QVariant converts freely: the number 1 or the text "true"
    // would also pass toBool().
    return value.typeId() == QMetaType::Bool && value.toBool();
}

bool isBool(const QVariant &value)
{
    return value.typeId() == QMetaType::Bool;
}

// An integer value, never a boolean, a double or a text.
std::optional<std::int64_t> integerOf(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Short:
        return value.toLongLong();
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
        // A value above the signed maximum gives no integer; a plain cast would turn it into a
        // negative number.
        if (value.toULongLong() > static_cast<qulonglong>(maxInt64)) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(value.toULongLong());
    default:
        return std::nullopt;
    }
}

bool isMap(const QVariant &value)
{
    return value.typeId() == QMetaType::QVariantMap;
}

// Integers compare by value whatever their width; everything else by type and value.
bool sameValue(const QVariant &left, const QVariant &right)
{
    const auto a = integerOf(left);
    const auto b = integerOf(right);
    // Once either side is an integer, both must be: an int 5 equals a 64-bit 5, while the number 5
    // and the text "5" differ because the second has no integer value.
    if (a || b) {
        return a == b;
    }
    return left.typeId() == right.typeId() && left == right;
}

// A withdrawal record in the form `FindingNativeRevocation::parse` reads; a value it cannot hold
// becomes null, which the parse refuses.
wendl::Json toJson(const QVariant &value)
{
    if (isBool(value)) {
        return value.toBool();
    }
    if (const auto number = integerOf(value)) {
        return *number;
    }
    if (value.typeId() == QMetaType::QString) {
        return wendl::json::fromString(value.toString());
    }
    if (isMap(value)) {
        wendl::Json out = wendl::Json::object();
        const QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it) {
            out[it.key().toStdString()] = toJson(it.value());
        }
        return out;
    }
    if (value.typeId() == QMetaType::QVariantList) {
        wendl::Json out = wendl::Json::array();
        for (const QVariant &item : value.toList()) {
            out.push_back(toJson(item));
        }
        return out;
    }
    return nullptr;
}

QCoro::Task<QVariant> noAnswer()
{
    co_return QVariant();
}

// Every entry of a resource's binding comes back equal in the callback's arguments.
bool matchesBinding(const QVariantMap &binding, const QVariantMap &arguments)
{
    // The arguments may hold more entries than the binding; the extra ones are ignored.
    for (auto it = binding.begin(); it != binding.end(); ++it) {
        const auto found = arguments.find(it.key());
        if (found == arguments.end() || !sameValue(*found, *it)) {
            return false;
        }
    }
    return true;
}

bool isAccount(const QString &account)
{
    // An account is 64 lower-case hexadecimal digits.
    return wendl::isLowerHex(account, 64);
}

} // namespace

QVariantMap FindingPresentation::toMap() const
{
    return {{QStringLiteral("title"), title},
            {QStringLiteral("body"), body},
            {QStringLiteral("stop"), stop},
            {QStringLiteral("revoke"), revoke},
            {QStringLiteral("rtl"), rtl}};
}

QVariantMap FindingLostPresentation::toMap() const
{
    return {{QStringLiteral("title"), title},
            {QStringLiteral("body"), body},
            {QStringLiteral("stop"), stop},
            {QStringLiteral("rtl"), rtl}};
}

QString FindingNativeHost::channelName()
{
    return QStringLiteral("wendloper_native/finding");
}

// The token is new for each host, so callbacks addressed to an earlier host of the same account do
// not match this one. The constructor throws before it registers anything, so a refused host
// leaves no trace in the registry.
FindingNativeHost::FindingNativeHost(QString account, Reporter reporter, Ownership ownership,
                                     PlatformChannels &channels, bool supported, wendl::TimeSource &stopwatch)
    : account_(std::move(account)), reporter_(std::move(reporter)), ownership_(std::move(ownership)),
      channels_(channels), supported_(supported), stopwatch_(stopwatch),
      hostToken_(wendl::SocialProfileControl::newToken()), clockTakenAt_(stopwatch.elapsed().count())
{
    if (!isAccount(account_) || !owned()) {
        wendl::raise<wendl::StateError>("Finding profile ownership unavailable");
    }
}

FindingNativeHost::~FindingNativeHost()
{
    // The registry and the channel's handler both hold a plain pointer to this host.
    giveChannelBack();
}

bool FindingNativeHost::owned() const
{
    // A missing ownership callback counts as not owned.
    return ownership_ && ownership_();
}

void FindingNativeHost::report(std::exception_ptr error) const
{
    if (!reporter_) {
        return;
    }
    try {
        reporter_(std::move(error));
    } catch (...) {
        // A failing reporter must not turn a recorded failure into another one.
    }
}

// The identity that requests carry and that the engine must repeat in its replies and callbacks.
QVariantMap FindingNativeHost::binding() const
{
    return {{QStringLiteral("host"), hostToken_}, {QStringLiteral("account"), account_}};
}

std::int64_t FindingNativeHost::elapsedNow() const
{
    return stopwatch_.elapsed().count();
}

// Gives a point on the engine's clock, in milliseconds, for a duration that starts now. If the
// clock read 5000 and 2,500,000 µs have passed since, a remaining 10,000,000 µs gives 5000 + 2500
// + 10000 - 1 = 17499. A sum below one millisecond is refused, so 500 µs asked for right after a
// reading throws.
std::int64_t FindingNativeHost::deadline(wendl::Micros remaining) const
{
    if (!clockMs_) {
        wendl::raise<wendl::StateError>("Finding native clock unavailable");
    }
    // The engine's clock is not asked again: its last reading is carried forward by the local
    // stopwatch.
    const std::int64_t elapsed = elapsedNow() - clockTakenAt_;
    const std::int64_t ahead = remaining.count() / 1000;
    const std::int64_t passed = elapsed / 1000;
    // The sum of the two quotients, without overflowing on a huge remaining duration.
    if (elapsed < 0 || ahead > maxInt64 - passed || passed + ahead < 1 || passed + ahead - 1 > maxInt64 - *clockMs_) {
        wendl::raise<wendl::StateError>("Finding native deadline unavailable");
    }
    return *clockMs_ + (passed + ahead - 1);
}

// A reply counts only if it is a map of version 1, has the named flag set to a real true and
// repeats each sent entry. A missing version gives an empty optional, which differs from 1 and so
// fails as well.
bool FindingNativeHost::acknowledges(const QVariant &reply, const QString &key, const QVariantMap &sent)
{
    if (!isMap(reply)) {
        return false;
    }
    const QVariantMap map = reply.toMap();
    if (integerOf(map.value(QStringLiteral("version"))) != 1 || !isTrue(map.value(key))) {
        return false;
    }
    for (auto it = sent.begin(); it != sent.end(); ++it) {
        const auto found = map.find(it.key());
        if (found == map.end() || !sameValue(*found, *it)) {
            return false;
        }
    }
    return true;
}

QCoro::Task<bool> FindingNativeHost::initialize()
{
    if (closed_ || retired_) {
        co_return false;
    }
    // The claim runs once and its outcome is kept, so concurrent callers share it and a failed
    // claim is not tried again on this host.
    if (!claim_) {
        // From here on bindNativeWithdrawals() refuses, because the claim may already need the
        // callback.
        initializeStarted_ = true;
        claim_ = wendl::share(claim());
    }
    const wendl::Future<bool> outcome = *claim_;
    co_return co_await outcome;
}

QCoro::Task<bool> FindingNativeHost::claim()
{
    if (!supported_ || closed_ || !owned()) {
        co_return false;
    }
    auto &registry = engineRegistry();
    const auto owner = registry.constFind(&channels_);
    // Finding this host itself is accepted; a different host on the same channels is an error.
    if (owner != registry.constEnd() && *owner != this) {
        wendl::raise<wendl::StateError>("Finding engine already owned");
    }
    registry.insert(&channels_, this);
    registered_ = true;
    // The handler can still be called after this host is gone, so it checks this token before it
    // touches the captured pointer.
    const std::weak_ptr<int> alive = alive_;
    MethodChannel(channels_, channelName()).setMethodCallHandler([this, alive](QString method, QVariant arguments) {
        if (alive.expired()) {
            return noAnswer();
        }
        return handleCall(std::move(method), std::move(arguments));
    });
    // The handler is in place before the claim is sent: callbacks can arrive from then on, and
    // drain() refuses to work without it.
    handlerBound_ = true;

    QVariantMap sent = binding();
    sent.insert(QStringLiteral("version"), 1);
    QVariant reply;
    try {
        reply = co_await MethodChannel(channels_, channelName()).invokeMethod(QStringLiteral("claim"), sent);
    } catch (const MissingChannelHandlerError &) {
        // With nobody answering on the channel, the feature is simply absent: the channel is
        // released and the result is false, not an error.
        giveChannelBack();
        co_return false;
    }
    if (!acknowledges(reply, QStringLiteral("claimed"), binding())) {
        wendl::raise<wendl::StateError>("Finding native claim unconfirmed");
    }
    // The host may have been closed or lost its profile while the claim was pending.
    if (!open() || !owned()) {
        co_return false;
    }
    // When withdrawals were drained this is a newer state report, so the capabilities are not read
    // from the outdated claim reply.
    const QVariant current = co_await processJournal(reply);
    computeCapabilities(current, false);
    co_return ready_;
}

void FindingNativeHost::giveChannelBack()
{
    if (registered_) {
        auto &registry = engineRegistry();
        const auto owner = registry.constFind(&channels_);
        // Only the registered host may remove the handler; otherwise a late call would cut off
        // another host's callbacks. Calling this twice is harmless, as registered_ is false the
        // second time.
        if (owner != registry.constEnd() && *owner == this) {
            MethodChannel(channels_, channelName()).setMethodCallHandler({});
            registry.remove(&channels_);
        }
    }
    registered_ = false;
    handlerBound_ = false;
}

void FindingNativeHost::close()
{
    // Taken before the teardown, so that the loss of the journal can be announced once at the end.
    const bool wasAvailable = revocationJournalAvailable();
    closed_ = true;
    giveChannelBack();
    // Must precede withdrawUnsupported(), which retires whatever these flags no longer cover.
    clearCapabilities();
    withdrawUnsupported();
    if (wasAvailable) {
        lastJournalAvailable_ = false;
        Q_EMIT revocationChanges();
    }
}

// Switches UWB on or off in the engine. The current session is retired at once, and overlapping
// calls run one after another, each waiting on the future the previous call left in uwbTail_.
QCoro::Task<bool> FindingNativeHost::configureUwb(bool enabled)
{
    if (uwb_) {
        uwb_->retire();
    }
    uwbUsable_ = false;
    // A counter and not a flag: with two calls queued, canUwb() stays false until both have
    // finished.
    ++uwbConfiguring_;
    const wendl::Future<void> previous = uwbTail_;
    wendl::Completer<void> done;
    // Replaced before the first suspension, so the next caller queues behind this call and not
    // beside it.
    uwbTail_ = done.future();
    // Its destructor runs on each way out, including a throw; without it the next queued call
    // would wait forever and the counter would stay raised.
    struct Finish {
        FindingNativeHost *host;
        wendl::Completer<void> done;
        ~Finish()
        {
            --host->uwbConfiguring_;
            done.complete();
        }
    } finish{this, done};
    try {
        co_await previous;
    } catch (...) {
        // Each configuration waits for the one before, whatever its outcome.
    }
    if (!open() || !registered_ || !handlerBound_ || !owned()) {
        co_return false;
    }
    // Cleared again, because a configuration that ran during the wait may have set it.
    uwbUsable_ = false;
    QVariantMap sent = binding();
    sent.insert(QStringLiteral("enabled"), enabled);
    const QVariant reply =
        co_await MethodChannel(channels_, channelName()).invokeMethod(QStringLiteral("configureUwb"), sent);
    const QVariant reported = reply.toMap().value(QStringLiteral("uwbEnabled"));
    // The engine must report the state it was asked for, as a real boolean; an acknowledgement
    // alone is not enough.
    if (!acknowledges(reply, QStringLiteral("configured"), binding()) || !isBool(reported) ||
        reported.toBool() != enabled) {
        wendl::raise<wendl::StateError>("Finding UWB setting unconfirmed");
    }
    // This reply's clock is not read; an earlier valid reading is enough.
    readUwb(reply, clockMs_.has_value() && !clockRegressed_);
    // Switching off succeeds once a revision is known, while switching on also needs UWB to be
    // usable.
    co_return open() && owned() && uwbRevision_.has_value() && (!enabled || (uwbUsable_ && uwbEnabled_));
}

QCoro::Task<bool> FindingNativeHost::refresh()
{
    if (!open() || !registered_ || !handlerBound_) {
        co_return false;
    }
    const wendl::Future<bool> outcome = refreshRun_.run([this] { return runRefresh(); });
    co_return co_await outcome;
}

QCoro::Task<bool> FindingNativeHost::runRefresh()
{
    // Keeps new UWB sessions from being reserved while the report is pending.
    uwbUsable_ = false;
    QVariant reply;
    try {
        reply = co_await MethodChannel(channels_, channelName()).invokeMethod(QStringLiteral("state"), binding());
        // A journal error is recorded inside processJournal() and does not throw here; the
        // capabilities below then come from the original reply with ready_ false.
        reply = co_await processJournal(reply);
    } catch (...) {
        // What the failed report cannot confirm counts as off; canSearch keeps its last value.
        const bool keptSearch = canSearch_;
        clearCapabilities();
        canSearch_ = keptSearch;
        withdrawUnsupported();
        throw;
    }
    if (acknowledges(reply, QStringLiteral("observed"), binding()) && open() && owned()) {
        computeCapabilities(reply, true);
    } else {
        clearCapabilities();
    }
    withdrawUnsupported();
    co_return ready_;
}

void FindingNativeHost::clearCapabilities()
{
    ready_ = false;
    canSearch_ = false;
    canFeedback_ = false;
    canCapturePoint_ = false;
    canLost_ = false;
    uwbUsable_ = false;
    canRequestUwbPermission_ = false;
}

bool FindingNativeHost::readClock(const QVariant &reply)
{
    const auto value = isMap(reply) ? integerOf(reply.toMap().value(QStringLiteral("clockMs"))) : std::nullopt;
    // A missing, negative or too large value drops the current reading, and so does any value
    // after a regression was seen. deadline() throws until a valid reading arrives.
    if (!value || *value < 0 || *value > maxClockMs || clockRegressed_) {
        clockMs_.reset();
        return false;
    }
    // lastClockMs_ outlives a dropped reading: after 9000, an invalid value and then 8000, the
    // step back is still noticed. An equal value is accepted.
    if (lastClockMs_ && *value < *lastClockMs_) {
        // The engine promised a clock that never goes back: it is not trusted again.
        clockRegressed_ = true;
        clockMs_.reset();
        return false;
    }
    lastClockMs_ = *value;
    clockMs_ = *value;
    // Stored together with clockMs_, as deadline() measures the time passed since this moment.
    clockTakenAt_ = elapsedNow();
    return true;
}

void FindingNativeHost::readUwb(const QVariant &reply, bool clockOk)
{
    const QVariantMap map = reply.toMap();
    canRequestUwbPermission_ = isTrue(map.value(QStringLiteral("canRequestUwbPermission")));
    // A map that does not mention "canFence" keeps the earlier value, whereas the other entries
    // read here count as off when missing.
    if (!isMap(reply) || map.contains(QStringLiteral("canFence"))) {
        canFence_ = isTrue(map.value(QStringLiteral("canFence")));
    }
    const auto revision = integerOf(map.value(QStringLiteral("uwbRevision")));
    // Without a valid revision UWB also counts as disabled, since sessions are tied to the
    // revision they were prepared for.
    uwbRevision_ = revision && *revision >= 0 ? revision : std::nullopt;
    uwbHardware_ = isTrue(map.value(QStringLiteral("uwbHardware")));
    uwbEnabled_ = isTrue(map.value(QStringLiteral("uwbEnabled"))) && uwbRevision_.has_value();
    uwbUsable_ = clockOk && uwbHardware_ && uwbEnabled_ && isTrue(map.value(QStringLiteral("canUwb"))) && canFence_;
}

// Turns one engine report into the capability flags. Search, point capture, feedback and ready_
// need "canFence"; the lost flag does not, although canLost() still asks for ready_.
void FindingNativeHost::computeCapabilities(const QVariant &reply, bool onRefresh)
{
    if (!isMap(reply)) {
        // Resets the UWB fields that clearCapabilities() leaves alone, among them the revision and
        // canFence_.
        readUwb(reply, false);
        clearCapabilities();
        clockMs_.reset();
        return;
    }
    const QVariantMap map = reply.toMap();
    // Read before the UWB values, because UWB is usable only with a valid clock.
    const bool clockOk = readClock(reply);
    readUwb(reply, clockOk);
    const bool fence = canFence_;
    canLost_ = isTrue(map.value(QStringLiteral("canLost"))) && clockOk;
    canSearch_ = isTrue(map.value(QStringLiteral("canSearch"))) && fence && clockOk;
    canCapturePoint_ = isTrue(map.value(QStringLiteral("canCapturePoint"))) && fence && clockOk;
    // After a claim the closed and ownership tests are left to available() and canFeedback(),
    // which repeat them on each call.
    const bool live = !onRefresh || (!closed_ && owned());
    canFeedback_ = isTrue(map.value(QStringLiteral("canFeedback"))) && fence && clockOk && live;
    ready_ = isTrue(map.value(QStringLiteral("ready"))) && fence && revocationsReady() && live;
    // Point navigation is absent: "canNavigate" has no effect.
}

// Handles a callback from the engine. Each path answers with an empty value, so a callback with
// the wrong host, account or method looks no different to the engine from one that was handled.
QCoro::Task<QVariant> FindingNativeHost::handleCall(QString method, QVariant arguments)
{
    static const QStringList methods{
        QStringLiteral("stop"),          QStringLiteral("ended"),         QStringLiteral("revoke"),
        QStringLiteral("searchStop"),    QStringLiteral("searchEnded"),   QStringLiteral("searchRevoke"),
        QStringLiteral("feedbackStop"),  QStringLiteral("feedbackEnded"), QStringLiteral("pointEnded"),
        QStringLiteral("lostStop"),      QStringLiteral("lostEnded"),     QStringLiteral("uwbReading"),
        QStringLiteral("uwbEnded"),      QStringLiteral("revocations"),   QStringLiteral("navigationFix"),
        QStringLiteral("navigationEnded")};
    const QVariantMap map = arguments.toMap();
    if (!isMap(arguments) || map.value(QStringLiteral("account")) != account_ ||
        map.value(QStringLiteral("host")) != hostToken_ || !methods.contains(method)) {
        co_return QVariant();
    }
    if (method == QStringLiteral("revocations")) {
        // The arguments of this callback are themselves a journal report and must pass the same
        // acknowledgement test as a reply.
        co_await processJournal(arguments);
        if (!journalObserved_ || !storeReady_) {
            ready_ = false;
        }
    }
    // A late callback for an earlier resource carries that resource's binding, so it cannot end
    // the one now in the slot.
    const auto matches = [&map](const auto &resource) {
        return resource && !resource->released() && matchesBinding(resource->binding(), map);
    };
    if (method.startsWith(QStringLiteral("uwb"))) {
        if (matches(uwb_)) {
            if (method == QStringLiteral("uwbReading")) {
                // A reading leaves the session running; the other UWB callback ends it.
                uwb_->observe(map);
            } else {
                uwb_->retire();
            }
        }
    } else if (method.startsWith(QStringLiteral("lost"))) {
        if (matches(lost_)) {
            lost_->retire();
        }
    } else if (method == QStringLiteral("pointEnded")) {
        if (matches(pointCapture_)) {
            pointCapture_->retire();
            deliver(std::shared_ptr<NativeFindingResource>(pointCapture_), false);
        }
    } else if (method.startsWith(QStringLiteral("feedback"))) {
        if (matches(feedback_)) {
            feedback_->retire();
            deliver(std::shared_ptr<NativeFindingResource>(feedback_), false);
        }
    } else if (method.startsWith(QStringLiteral("search"))) {
        const std::shared_ptr<NativeFindingSearch> search = searches_.value(map.value(QStringLiteral("token")).toString());
        if (search && matchesBinding(search->binding(), map)) {
            // Retired before the delivery starts, so the search is already over when its
            // asynchronous callback runs.
            search->retire();
            // Only "searchRevoke" asks for the revoke callback; a stop or an end delivers the
            // plain ending.
            deliver(search, method == QStringLiteral("searchRevoke"));
        }
    } else if (method == QStringLiteral("stop") || method == QStringLiteral("ended") ||
               method == QStringLiteral("revoke")) {
        const std::shared_ptr<NativeFindingRing> ring = rings_.value(map.value(QStringLiteral("token")).toString());
        if (matches(ring)) {
            ring->retire();
            deliver(std::shared_ptr<NativeFindingResource>(ring), method == QStringLiteral("revoke"));
        }
    }
    // Point navigation is absent.
    co_return QVariant();
}

void FindingNativeHost::deliver(std::shared_ptr<NativeFindingSearch> search, bool revoke)
{
    // The values are passed as coroutine parameters and not captured: captures live in the lambda
    // object, which is gone once the coroutine suspends, while parameters are kept in its frame.
    // The shared pointer keeps the search alive, and the host is used only if it still exists.
    wendl::runDetached(
        [](std::shared_ptr<NativeFindingSearch> search, bool revoke, std::weak_ptr<int> alive,
           FindingNativeHost *host) -> QCoro::Task<> {
            try {
                co_await search->deliver(revoke);
            } catch (...) {
                if (!alive.expired()) {
                    host->report(std::current_exception());
                }
            }
        }(std::move(search), revoke, alive_, this),
        QStringLiteral("deliver a native search callback"));
}

void FindingNativeHost::deliver(std::shared_ptr<NativeFindingResource> resource, bool revoke)
{
    // Built like the overload for searches: parameters instead of captures, and a check of the
    // host before its reporter is used.
    wendl::runDetached(
        [](std::shared_ptr<NativeFindingResource> resource, bool revoke, std::weak_ptr<int> alive,
           FindingNativeHost *host) -> QCoro::Task<> {
            try {
                co_await resource->deliver(revoke);
            } catch (...) {
                if (!alive.expired()) {
                    host->report(std::current_exception());
                }
            }
        }(std::move(resource), revoke, alive_, this),
        QStringLiteral("deliver a native finding callback"));
}

// Retires open resources whose capability has gone. The tests go through the public checks, so
// closing the host or losing the profile counts as well as a changed report.
void FindingNativeHost::withdrawUnsupported()
{
    if (uwbPermission_ && !canRequestUwbPermission()) {
        uwbPermission_->retire();
    }
    // A session is also bound to its option revision: one prepared under revision 4 ends when the
    // engine reports 5, even if UWB is still usable.
    if (uwb_ && (!canUwb() || uwb_->uwbWork()->optionRevision() != uwbRevision_)) {
        uwb_->retire();
    }
    if (lost_ && !canLost()) {
        lost_->retire();
    }
    // A retired resource can stay in its slot until it is forgotten, so this test keeps its ending
    // from being delivered twice.
    if (pointCapture_ && !canCapturePoint() && !pointCapture_->retired()) {
        pointCapture_->retire();
        deliver(std::shared_ptr<NativeFindingResource>(pointCapture_), false);
    }
    if (feedback_ && !canFeedback() && !feedback_->retired()) {
        feedback_->retire();
        deliver(std::shared_ptr<NativeFindingResource>(feedback_), false);
    }
    if (!ready_) {
        for (const std::shared_ptr<NativeFindingRing> &ring : std::as_const(rings_)) {
            if (!ring->retired()) {
                ring->retire();
                deliver(std::shared_ptr<NativeFindingResource>(ring), false);
            }
        }
    }
    withdrawSearches();
}

void FindingNativeHost::withdrawSearches()
{
    // Reads the flags directly. After a failed refresh canSearch_ keeps its value, but ready_ is
    // false, so open searches are still withdrawn.
    if (ready_ && canSearch_) {
        return;
    }
    for (const std::shared_ptr<NativeFindingSearch> &search : searches_) {
        if (!search->retired()) {
            search->retire();
            deliver(search, false);
        }
    }
}

std::shared_ptr<NativeFindingSearch> FindingNativeHost::reserveSearch(FindingPresentation presentation,
                                                                      std::function<QCoro::Task<>()> end,
                                                                      std::function<QCoro::Task<>()> revoke,
                                                                      std::shared_ptr<FindingNativeWork> work)
{
    const auto refuse = [] { wendl::raise<wendl::StateError>("Finding search reservation unavailable"); };
    if (!canSearch() || !work || work->account() != account_ || !work->current() ||
        searches_.contains(work->token()) || searches_.size() >= maxOpenIndications) {
        refuse();
    }
    const QVariant peer = work->bindingKeys().value(QStringLiteral("key"));
    // Searches for one peer are counted by its "key" entry: with 100 open for a key, the next is
    // refused even if the overall limit is far off.
    qsizetype samePeer = 0;
    for (const std::shared_ptr<NativeFindingSearch> &open : searches_) {
        if (open->work()->bindingKeys().value(QStringLiteral("key")) == peer) {
            ++samePeer;
        }
    }
    if (samePeer >= maxIndicationsPerPeer) {
        refuse();
    }
    auto search = std::make_shared<NativeFindingSearch>(*this, work, std::move(presentation), std::move(end),
                                                        std::move(revoke));
    // The work must accept the search before it is stored, so a refusal leaves the map unchanged.
    if (!work->bind(search)) {
        wendl::raise<wendl::StateError>("Finding search already owned");
    }
    searches_.insert(work->token(), search);
    return search;
}

void FindingNativeHost::forgetSearch(const QString &token, const NativeFindingSearch *search)
{
    const auto found = searches_.constFind(token);
    // Compared by address, so an old search cannot remove a newer one stored under the same token.
    if (found != searches_.constEnd() && found->get() == search) {
        searches_.remove(token);
    }
}

std::shared_ptr<NativeFindingRing> FindingNativeHost::reserveRing(FindingPresentation presentation, Callback end,
                                                                  Callback revoke,
                                                                  std::shared_ptr<FindingNativeWork> work)
{
    const auto refuse = [] { wendl::raise<wendl::StateError>("Finding native reservation unavailable"); };
    // Besides the usual tests the work must carry ring control. The token is the map key, so one
    // work can have a single ring open.
    if (!available() || !work || work->account() != account_ || !work->ringControl() || !work->current() ||
        rings_.contains(work->token()) || rings_.size() >= maxOpenIndications) {
        refuse();
    }
    const QVariant peer = work->bindingKeys().value(QStringLiteral("key"));
    qsizetype samePeer = 0;
    for (const std::shared_ptr<NativeFindingRing> &open : std::as_const(rings_)) {
        if (open->binding().value(QStringLiteral("key")) == peer) {
            ++samePeer;
        }
    }
    if (samePeer >= maxIndicationsPerPeer) {
        refuse();
    }
    auto ring = std::make_shared<NativeFindingRing>(*this, work, std::move(presentation), std::move(end),
                                                    std::move(revoke));
    rings_.insert(work->token(), ring);
    return ring;
}

namespace {

// The checks of a single resource's reservation, in their order: the capability, none open, the
// work's account, the work current, the work accepting the resource.
template <typename Resource, typename... Arguments>
std::shared_ptr<Resource> reserveSingle(FindingNativeHost &host, std::shared_ptr<Resource> &slot, bool capable,
                                        const std::shared_ptr<FindingNativeWork> &work, const char *unavailable,
                                        const char *owned, Arguments &&...arguments)
{
    if (!capable) {
        wendl::raise<wendl::StateError>(unavailable);
    }
    if (slot) {
        wendl::raise<wendl::StateError>(owned);
    }
    if (!work || work->account() != host.account() || !work->current()) {
        wendl::raise<wendl::StateError>(unavailable);
    }
    auto resource = std::make_shared<Resource>(host, work, std::forward<Arguments>(arguments)...);
    if (!work->bind(resource)) {
        wendl::raise<wendl::StateError>(owned);
    }
    // Filled last, so a refusal at any step above leaves the slot empty.
    slot = resource;
    return resource;
}

} // namespace

std::shared_ptr<NativeFindingFeedback> FindingNativeHost::reserveFeedback(Callback end,
                                                                          std::shared_ptr<FindingNativeWork> work)
{
    return reserveSingle(*this, feedback_, canFeedback(), work, "Finding feedback unavailable",
                         "Finding feedback already owned", std::move(end));
}

std::shared_ptr<NativeFindingPointCapture>
FindingNativeHost::reservePointCapture(Callback end, std::shared_ptr<FindingNativeWork> work)
{
    return reserveSingle(*this, pointCapture_, canCapturePoint(), work, "Local point capture unavailable",
                         "Local point capture already owned", std::move(end));
}

std::shared_ptr<NativeFindingLost> FindingNativeHost::reserveLost(FindingLostPresentation presentation,
                                                                  std::shared_ptr<FindingNativeWork> session)
{
    // Retiring the indication does not empty the slot; a new one is refused until forgetResource()
    // has run for the old one.
    if (!canLost() || lost_ || !session || session->account() != account_ || !session->current()) {
        wendl::raise<wendl::StateError>("Lost indication unavailable");
    }
    lost_ = std::make_shared<NativeFindingLost>(*this, std::move(session), std::move(presentation));
    return lost_;
}

std::shared_ptr<NativeFindingUwbPermission>
FindingNativeHost::reserveUwbPermission(const std::function<bool()> &gesture)
{
    // Refusals here are a null result and not an error.
    if (!canRequestUwbPermission() || uwbPermission_) {
        return nullptr;
    }
    bool live = false;
    // The gesture is checked at this moment, and one that throws counts as absent.
    try {
        live = gesture && gesture();
    } catch (...) {
        live = false;
    }
    if (!live) {
        return nullptr;
    }
    uwbPermission_ = std::make_shared<NativeFindingUwbPermission>(*this, gesture);
    return uwbPermission_;
}

std::shared_ptr<NativeFindingUwb> FindingNativeHost::reserveUwb(wendl::TimeSource &clock,
                                                                std::optional<QByteArray> offer,
                                                                std::optional<QString> preciseBody,
                                                                std::shared_ptr<FindingNativeUwbWork> work)
{
    // A null result means UWB cannot be had now, for instance because the option revision moved
    // on; arguments that contradict each other throw further down.
    if (!canUwb() || uwb_ || !work || work->account() != account_ || work->optionRevision() != uwbRevision_ ||
        !work->current()) {
        return nullptr;
    }
    const bool target = offer.has_value();
    // The body must contain more than white space and be at most 256 UTF-16 units long.
    const bool validBody =
        preciseBody && !preciseBody->trimmed().isEmpty() && preciseBody->size() <= 256;
    // Having an offer makes this side the target. The work must agree with that, and a target also
    // needs a body and the token of its parent search.
    if (work->target() != target || (target && (!validBody || !work->parentToken()))) {
        wendl::raise<wendl::ArgumentError>("Invalid finding UWB preparation");
    }
    std::optional<wendl::FindingFiraOffer> decoded;
    if (target) {
        // A target session exists only within a current search, and both must name the same id,
        // key, grant and revision.
        const std::shared_ptr<NativeFindingSearch> search = searches_.value(*work->parentToken());
        if (!search || !search->current()) {
            return nullptr;
        }
        const QVariantMap shown = search->binding();
        const QVariantMap keys = work->bindingKeys();
        for (const char *key : {"id", "key", "grant", "revision"}) {
            const QString name = QString::fromLatin1(key);
            if (!keys.contains(name) || !sameValue(shown.value(name), keys.value(name))) {
                return nullptr;
            }
        }
        decoded = wendl::FindingFiraOffer::decode(*offer);
        if (!decoded) {
            return nullptr;
        }
    } else {
        // Without an offer the body has no use and is dropped, whatever the caller passed.
        preciseBody.reset();
    }
    auto uwb = std::make_shared<NativeFindingUwb>(*this, work, clock, std::move(decoded), std::move(preciseBody));
    if (!work->bind(uwb)) {
        return nullptr;
    }
    uwb_ = uwb;
    return uwb;
}

void FindingNativeHost::forgetResource(const NativeFindingResource *resource)
{
    if (!resource) {
        return;
    }
    const auto forget = [resource](auto &slot) {
        // Compared by address, so forgetting an old resource leaves a newer one in the same slot
        // untouched.
        if (slot.get() == resource) {
            slot.reset();
        }
    };
    forget(feedback_);
    forget(pointCapture_);
    forget(lost_);
    forget(uwbPermission_);
    forget(uwb_);
    if (const std::shared_ptr<FindingNativeWork> &work = resource->work()) {
        const auto found = rings_.constFind(work->token());
        if (found != rings_.constEnd() && found->get() == resource) {
            rings_.remove(work->token());
        }
    }
}

// ---- The withdrawal journal --------------------------------------------------------------------

void FindingNativeHost::bindNativeWithdrawals(WithdrawalCallback callback)
{
    // Must be set before initialize(), because claiming the channel may already drain withdrawals
    // through this callback.
    if (withdrawal_ || initializeStarted_ || registered_) {
        wendl::raise<wendl::StateError>("Finding withdrawal callback already bound");
    }
    withdrawal_ = std::move(callback);
}

bool FindingNativeHost::revocationsReady() const
{
    // A recorded failure blocks this until retryRevocations() clears it, even if later reports
    // look fine.
    return journalObserved_ && storeReady_ && pending_.isEmpty() && !journalFailure_;
}

bool FindingNativeHost::revocationJournalAvailable() const
{
    return revocationsReady() && open();
}

void FindingNativeHost::announceJournal()
{
    const bool now = revocationJournalAvailable();
    // Signals only a change of availability, so repeated reports with the same result stay silent.
    if (now != lastJournalAvailable_) {
        lastJournalAvailable_ = now;
        Q_EMIT revocationChanges();
    }
}

void FindingNativeHost::readJournal(const QVariant &reply)
{
    // Cleared first, so that an early return or a throw leaves the journal marked as not observed.
    journalObserved_ = false;
    storeReady_ = false;
    const QVariantMap map = reply.toMap();
    if (!isMap(reply) || !isTrue(map.value(QStringLiteral("canRevokeDurably"))) ||
        !isBool(map.value(QStringLiteral("revocationStoreReady")))) {
        return;
    }
    const QVariant listed = map.value(QStringLiteral("pendingRevocations"));
    if (listed.typeId() != QMetaType::QVariantList || listed.toList().size() > maxPendingWithdrawals) {
        wendl::raise<wendl::FormatError>("Invalid native finding withdrawal journal");
    }
    // The whole list is parsed before any record is added, so one malformed entry adds none.
    QList<FindingNativeRevocation> records;
    for (const QVariant &entry : listed.toList()) {
        records.push_back(FindingNativeRevocation::parse(toJson(entry), account_));
    }
    for (const FindingNativeRevocation &record : records) {
        // With 700 records pending and 500 new ones listed, 300 are taken and the loop ends.
        if (pending_.size() >= maxPendingWithdrawals) {
            break;
        }
        if (!pending_.contains(record)) {
            pending_.push_back(record);
        }
    }
    journalObserved_ = true;
    storeReady_ = map.value(QStringLiteral("revocationStoreReady")).toBool();
}

// Reads the journal in a report and drains it. Errors are not thrown on: they are stored in
// journalFailure_ and reported, and the original reply is returned. On success after a drain, the
// result is the newer state report.
QCoro::Task<QVariant> FindingNativeHost::processJournal(QVariant reply)
{
    QVariant result = reply;
    try {
        if (!acknowledges(reply, QStringLiteral("claimed"), binding()) &&
            !acknowledges(reply, QStringLiteral("observed"), binding())) {
            wendl::raise<wendl::StateError>("Foreign finding withdrawal journal");
        }
        readJournal(reply);
        // After a failure nothing is drained until a retry clears it.
        if (journalObserved_ && !journalFailure_ && !pending_.isEmpty()) {
            const wendl::Future<void> drained = drainRun_.run([this] { return drain(); });
            co_await drained;
            // Asked again because the first reply describes the engine before the withdrawals were
            // handled.
            const QVariant state =
                co_await MethodChannel(channels_, channelName()).invokeMethod(QStringLiteral("state"), binding());
            if (!acknowledges(state, QStringLiteral("observed"), binding())) {
                wendl::raise<wendl::StateError>("Finding journal state unconfirmed");
            }
            readJournal(state);
            result = state;
        }
    } catch (...) {
        journalFailure_ = std::current_exception();
        ready_ = false;
        report(journalFailure_);
        result = reply;
    }
    announceJournal();
    co_return result;
}

QCoro::Task<> FindingNativeHost::drain()
{
    while (!pending_.isEmpty()) {
        // A copy, as pending_ can change during the waits below.
        const FindingNativeRevocation record = pending_.front();
        if (!withdrawal_ || !handlerBound_ || !owned() || retired_) {
            wendl::raise<wendl::StateError>("Finding withdrawal profile unavailable");
        }
        // The callback finishes before the engine is told. If something fails in between, the
        // record stays pending, so the callback can receive the same withdrawal more than once.
        co_await withdrawal_(record);
        // Ownership or the channel may have been lost during the callback; the acknowledgement
        // must then not be sent.
        if (!handlerBound_ || !owned() || retired_) {
            wendl::raise<wendl::StateError>("Finding withdrawal profile retired");
        }
        QVariantMap sent = binding();
        sent.insert(QStringLiteral("account"), record.account());
        sent.insert(QStringLiteral("key"), record.key());
        sent.insert(QStringLiteral("grant"), record.grant());
        sent.insert(QStringLiteral("revision"), static_cast<qlonglong>(record.revision()));
        const QVariant reply =
            co_await MethodChannel(channels_, channelName()).invokeMethod(QStringLiteral("ackRevocation"), sent);
        if (!acknowledges(reply, QStringLiteral("observed"), binding())) {
            wendl::raise<wendl::StateError>("Finding withdrawal acknowledgement unconfirmed");
        }
        // Removed before the reply is read: if the engine still lists the record, readJournal()
        // adds it back and the test below detects that.
        pending_.removeAll(record);
        readJournal(reply);
        if (!journalObserved_ || pending_.contains(record)) {
            wendl::raise<wendl::StateError>("Finding withdrawal remains native-owned");
        }
    }
}

QCoro::Task<bool> FindingNativeHost::retryRevocations()
{
    if (!registered_ || !handlerBound_ || !owned() || retired_) {
        co_return false;
    }
    const QVariant reply =
        co_await MethodChannel(channels_, channelName()).invokeMethod(QStringLiteral("retryRevocations"), binding());
    if (!acknowledges(reply, QStringLiteral("observed"), binding())) {
        wendl::raise<wendl::StateError>("Finding journal retry unconfirmed");
    }
    // Cleared only after the engine has confirmed the retry. If draining fails again,
    // processJournal() records the new failure and the refresh leaves ready_ false.
    journalFailure_ = nullptr;
    co_await processJournal(reply);
    co_return co_await refresh();
}

// ---- Tests -------------------------------------------------------------------------------------

bool FindingNativeHost::available() const
{
    return ready_ && open() && owned();
}

bool FindingNativeHost::canSearch() const
{
    return available() && canSearch_;
}

bool FindingNativeHost::canLost() const
{
    return available() && canLost_;
}

bool FindingNativeHost::canPrepareSearch() const
{
    // Does not ask for ready_, unlike canSearch(): after a failed state request that kept
    // canSearch_, preparing can still be allowed while a reservation is refused.
    return supported_ && canSearch_ && registered_ && handlerBound_ && open() && owned() &&
           revocationJournalAvailable();
}

bool FindingNativeHost::canPrepareLost() const
{
    return canLost_ && registered_ && handlerBound_ && open() && owned() && revocationJournalAvailable();
}

bool FindingNativeHost::canFeedback() const
{
    // Independent of ready_, so feedback can stay available while withdrawals are pending.
    return canFeedback_ && registered_ && handlerBound_ && open() && owned();
}

bool FindingNativeHost::canCapturePoint() const
{
    return canCapturePoint_ && registered_ && handlerBound_ && open() && owned();
}

bool FindingNativeHost::canRequestUwbPermission() const
{
    // Needs the hardware but not an enabled setting, so the permission can be requested before UWB
    // is switched on.
    return canRequestUwbPermission_ && uwbHardware_ && registered_ && handlerBound_ && open() && owned();
}

bool FindingNativeHost::canUwb() const
{
    return !uwbConfiguring_ && uwbUsable_ && uwbEnabled_ && open() && registered_ && handlerBound_ && owned() &&
           uwbRevision_.has_value();
}

} // namespace wendloper::platform
