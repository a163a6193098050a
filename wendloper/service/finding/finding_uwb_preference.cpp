/*
 * Holds one account's precise-finding choice in three places that must agree: the stored record,
 * the engine setting and effective_, which enabled() reads. Loading applies the record to the
 * engine. Enabling asks for permission, commits the record and then configures the engine, while
 * disabling starts the engine switch-off before it commits. The tasks run across awaits, so load
 * and enable carry the generation they began with and test it again before they act on a result.
 * The permission request is held until its release is confirmed, and while it is held nothing new
 * can be enabled.
 */
#include "service/finding/finding_uwb_preference.h"

#include "platform/finding_native_resource.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "core/json.h"

namespace wendloper {

namespace {

const QString recordId = QStringLiteral("preference");

// Tells a commit stopped by its guard from one that failed in the store. After a cancellation
// loaded_ is left alone, while any other commit error clears it.
bool cancelled(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const FeatureAdmissionCancelled &) {
        return true;
    } catch (...) {
        return false;
    }
}

std::exception_ptr cancellation()
{
    return std::make_exception_ptr(FeatureAdmissionCancelled());
}

// The stored choice. FormatError "Invalid UWB preference record".
bool decode(const QString &data, const QString &account)
{
    const QString invalid = QStringLiteral("Invalid UWB preference record");
    const wendl::Json json = wendl::json::parse(data, invalid);
    const wendl::Json *version = json.is_object() ? wendl::json::field(json, "version") : nullptr;
    const wendl::Json *owner = json.is_object() ? wendl::json::field(json, "owner") : nullptr;
    const wendl::Json *enabled = json.is_object() ? wendl::json::field(json, "enabled") : nullptr;
    // The owner must match as well as the version, so a well-formed record that names another
    // account is rejected rather than applied.
    if (!version || wendl::json::integer(*version) != 1 || !owner || !owner->is_string() ||
        wendl::json::toQString(*owner) != account || !enabled || !enabled->is_boolean()) {
        throw wendl::FormatError(invalid);
    }
    return enabled->get<bool>();
}

} // namespace

// Latches on the first failure: a missing test, a false answer or a throw sets retired, and the
// test is not asked again. A gesture that would later test true cannot revive its enable.
bool FindingUwbPreference::Gesture::current()
{
    if (retired) {
        return false;
    }
    bool holds = false;
    try {
        holds = test && *test && (*test)();
    } catch (...) {
        holds = false;
    }
    if (!holds) {
        retired = true;
    }
    return holds;
}

QString FindingUwbPreference::namespaceFor(const QString &account)
{
    return QStringLiteral("finding_uwb_v1:") + account;
}

// c_ is declared before store_ and namespace_, so both are built from the moved-in collaborators.
// The database pointer is dereferenced here and must not be null.
FindingUwbPreference::FindingUwbPreference(Collaborators collaborators)
    : c_(std::move(collaborators)), store_(*c_.database), namespace_(namespaceFor(c_.account))
{
    if (!wendl::isLowerHex(c_.account, 64)) {
        wendl::raise<wendl::ArgumentError>("Invalid UWB preference account");
    }
}

FindingUwbPreference::~FindingUwbPreference() = default;

void FindingUwbPreference::track(const wendl::Future<bool> &future)
{
    future.onSettled([] {});
}

// Losing the account is final for this object, even if accountCurrent would hold again later. The
// first loss also turns effective_ off and retires the pending gesture and the permission request,
// so plain queries such as available() can have these effects.
bool FindingUwbPreference::accountHolds()
{
    if (accountLost_) {
        return false;
    }
    bool holds = false;
    try {
        holds = c_.accountCurrent && c_.accountCurrent();
    } catch (...) {
        holds = false;
    }
    if (!holds) {
        accountLost_ = true;
        effective_ = false;
        if (pending_) {
            pending_->retired = true;
        }
        retirePermission();
    }
    return holds;
}

// An enable that runs as generation 1 fails this test as soon as a disable raises the counter to
// 2, even though the account still holds.
bool FindingUwbPreference::valid(std::uint64_t generation)
{
    return accountHolds() && generation_ == generation;
}

// Retiring does not let go of the request: permission_ stays set until runRelease sees it closed.
void FindingUwbPreference::retirePermission()
{
    if (permission_) {
        permission_->retire();
    }
}

QString FindingUwbPreference::record(bool enabled) const
{
    wendl::Json json = wendl::Json::object();
    json["version"] = 1;
    json["owner"] = c_.account.toStdString();
    json["enabled"] = enabled;
    return wendl::json::writeString(json);
}

// A false answer here leaves effective_ off but does not touch the stored choice.
QCoro::Task<bool> FindingUwbPreference::configureIfPresent(bool enabled)
{
    // Without UWB hardware there is no engine setting to keep in line.
    if (!c_.configure || !c_.canAsk || !c_.canAsk()) {
        co_return false;
    }
    co_return co_await c_.configure(enabled);
}

bool FindingUwbPreference::available()
{
    return loaded_ && accountHolds();
}

// A throwing or false canUwb reads as off without changing effective_, so the answer can turn true
// again once canUwb does.
bool FindingUwbPreference::enabled()
{
    if (!effective_ || !accountHolds()) {
        return false;
    }
    try {
        return c_.canUwb && c_.canUwb();
    } catch (...) {
        return false;
    }
}

// A settled task stays in its optional, so readiness is what counts. A running permission release
// is not included, which is why callers test permission_ as well.
bool FindingUwbPreference::busy() const
{
    const auto pending = [](const auto &task) { return task && !task->isReady(); };
    return pending(loading_) || pending(enabling_) || pending(disabling_);
}

// Calls made during a load share its future. A failed load leaves loaded_ false, so the next call
// starts a new one.
wendl::Future<void> FindingUwbPreference::ready()
{
    if (!accountHolds()) {
        return wendl::Future<void>::failed(cancellation());
    }
    if (loaded_) {
        return wendl::Future<void>::ready();
    }
    if (loading_ && !loading_->isReady()) {
        return *loading_;
    }
    loading_ = wendl::share(runLoad());
    return *loading_;
}

QCoro::Task<> FindingUwbPreference::runLoad()
{
    // Keeps the object alive across the awaits below.
    const auto self = shared_from_this();
    const std::uint64_t generation = generation_;
    std::exception_ptr failure;
    try {
        const std::optional<QString> data = co_await store_.read(namespace_, recordId);
        bool wanted = data ? decode(*data, c_.account) : false;
        if (!valid(generation)) {
            std::rethrow_exception(cancellation());
        }
        // An earlier disable has not reached the store yet, so the record read above may still say
        // on. Off is written first and wins: a stored true with disablePending_ set ends as wanted
        // = false.
        if (disablePending_) {
            co_await store_.commitGuarded(namespace_, {{recordId, record(false)}}, {},
                                          [this, generation] { return valid(generation); });
            if (!valid(generation)) {
                std::rethrow_exception(cancellation());
            }
            disablePending_ = false;
            wanted = false;
        }
        const bool accepted = co_await configureIfPresent(wanted);
        if (!valid(generation)) {
            std::rethrow_exception(cancellation());
        }
        effective_ = wanted && accepted;
        // The engine refused, so it is told to switch off. The record still says true, and a later
        // load tries again.
        if (wanted && !accepted) {
            co_await configureIfPresent(false);
        }
        if (!valid(generation)) {
            std::rethrow_exception(cancellation());
        }
        loaded_ = true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        effective_ = false;
        // Compares the generation alone, not valid(): after an account loss the engine must still
        // be switched off, but a load overtaken by a newer task must not overwrite that task's
        // setting.
        if (generation_ == generation) {
            try {
                co_await configureIfPresent(false);
            } catch (...) {
                failure = std::current_exception();
            }
        }
    }
    Q_EMIT changed();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Off needs neither a finished load nor an idle object and overtakes a running enable; a second
// off joins the one in progress. On is refused unless everything is settled.
wendl::Future<bool> FindingUwbPreference::setEnabled(bool wanted, GestureTest gesture)
{
    if (!wanted) {
        if (!accountHolds()) {
            return wendl::Future<bool>::failed(cancellation());
        }
        if (disabling_ && !disabling_->isReady()) {
            return *disabling_;
        }
        // These changes come before any waiting, so older tasks are already invalid and enabled()
        // is already false while the store and engine catch up. disablePending_ stays set until
        // off is stored.
        ++generation_;
        effective_ = false;
        disablePending_ = true;
        if (pending_) {
            pending_->retired = true;
        }
        retirePermission();
        // The switch-off starts ahead of the commit, so a slow or failing store does not delay it.
        // runDisable collects its outcome later.
        const wendl::Future<bool> switchedOff = wendl::share(configureIfPresent(false));
        track(switchedOff);
        disabling_ = wendl::share(runDisable(switchedOff));
        track(*disabling_);
        Q_EMIT changed();
        return *disabling_;
    }
    bool canAsk = false;
    try {
        canAsk = c_.canAsk && c_.canAsk();
    } catch (...) {
        canAsk = false;
    }
    if (!loaded_ || !accountHolds() || busy() || permission_ || !canAsk) {
        return wendl::Future<bool>::failed(
            std::make_exception_ptr(wendl::StateError(QStringLiteral("UWB preference unavailable"))));
    }
    auto made = std::make_shared<Gesture>();
    made->test = std::move(gesture);
    // Tested before the generation is raised, so a gesture already gone changes nothing and emits
    // nothing.
    if (!made->current()) {
        return wendl::Future<bool>::ready(false);
    }
    const std::uint64_t generation = ++generation_;
    pending_ = made;
    enabling_ = wendl::share(runEnable(generation, made));
    track(*enabling_);
    Q_EMIT changed();
    return *enabling_;
}

QCoro::Task<bool> FindingUwbPreference::runEnable(std::uint64_t generation, std::shared_ptr<Gesture> gesture)
{
    const auto self = shared_from_this();
    co_await wendl::afterCurrentStep();
    // The gesture has to hold up to and including the commit. After that the choice is stored, and
    // the later steps check the generation and account alone.
    const std::function<bool()> taskValid = [this, generation, gesture] {
        return valid(generation) && gesture->current();
    };
    std::exception_ptr failure;
    bool fromCommit = false;
    bool result = false;
    try {
        // Runs once; a break means an orderly end with result false, as for a denied permission,
        // while errors go to the catch.
        do {
            if (!taskValid()) {
                break;
            }
            permission_ = c_.reservePermission ? c_.reservePermission(taskValid) : nullptr;
            if (!permission_) {
                break;
            }
            bool granted = false;
            std::exception_ptr asked;
            try {
                granted = co_await permission_->request();
            } catch (...) {
                asked = std::current_exception();
            }
            // The request is closed whether it was granted, denied or threw. If closing fails,
            // that error passes on instead of the request's own.
            co_await closePermission();
            if (asked) {
                std::rethrow_exception(asked);
            }
            if (!granted || !taskValid()) {
                break;
            }
            fromCommit = true;
            co_await store_.commitGuarded(namespace_, {{recordId, record(true)}}, {}, taskValid);
            fromCommit = false;
            if (!valid(generation)) {
                break;
            }
            const bool accepted = co_await configureIfPresent(true);
            if (!valid(generation)) {
                break;
            }
            effective_ = accepted;
            if (!accepted) {
                co_await configureIfPresent(false);
            }
            result = effective_;
        } while (false);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (fromCommit && !cancelled(failure)) {
            // The stored state is in doubt: it is read again.
            loaded_ = false;
        }
        // Still held when the close above failed. closePermission then returns the remembered
        // failure instead of trying again.
        if (permission_) {
            permission_->retire();
            try {
                co_await closePermission();
            } catch (...) {
                // Kept as the release failure for retryRelease.
            }
        }
        if (generation_ == generation) {
            effective_ = false;
            try {
                co_await configureIfPresent(false);
            } catch (...) {
                // The enable's own error is the one that passes on.
            }
        }
    }
    if (pending_ == gesture) {
        pending_.reset();
    }
    Q_EMIT changed();
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return result;
}

// The commit guard checks the account and not the generation, because setEnabled refuses an enable
// and shares this future while a disable runs.
QCoro::Task<bool> FindingUwbPreference::runDisable(wendl::Future<bool> switchedOff)
{
    const auto self = shared_from_this();
    co_await wendl::afterCurrentStep();
    std::exception_ptr failure;
    try {
        co_await store_.commitGuarded(namespace_, {{recordId, record(false)}}, {}, [this] { return accountHolds(); });
    } catch (...) {
        failure = std::current_exception();
        if (!cancelled(failure)) {
            loaded_ = false;
        }
    }
    if (!failure) {
        disablePending_ = false;
        // The record is now known to be off, so no load is needed even if none ever succeeded. A
        // later engine or release error is still reported, but the stored choice stands.
        loaded_ = true;
        try {
            co_await switchedOff;
            co_await closePermission();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    Q_EMIT changed();
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return false;
}

// A remembered failure is returned until retryRelease clears it, so ordinary callers do not repeat
// a failed release.
wendl::Future<void> FindingUwbPreference::closePermission()
{
    if (!permission_) {
        return wendl::Future<void>::ready();
    }
    if (releasing_ && !releasing_->isReady()) {
        return *releasing_;
    }
    if (releaseFailure_) {
        return wendl::Future<void>::failed(releaseFailure_);
    }
    permission_->retire();
    releasing_ = wendl::share(runRelease(permission_));
    return *releasing_;
}

QCoro::Task<> FindingUwbPreference::runRelease(PermissionPtr permission)
{
    const auto self = shared_from_this();
    std::exception_ptr failure;
    try {
        co_await permission->close();
        // A close that returns is not enough: unless closed() confirms it, the request stays held
        // and blocks both enabling and retry().
        if (!permission->closed()) {
            wendl::raise<wendl::StateError>("UWB permission release unconfirmed");
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        releaseFailure_ = failure;
    } else {
        if (permission_ == permission) {
            permission_.reset();
        }
        releaseFailure_ = nullptr;
    }
    Q_EMIT changed();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

wendl::Future<void> FindingUwbPreference::retry()
{
    if (busy() || permission_) {
        return wendl::Future<void>::failed(
            std::make_exception_ptr(wendl::StateError(QStringLiteral("UWB preference still owned"))));
    }
    loaded_ = false;
    return ready();
}

wendl::Future<void> FindingUwbPreference::retryRelease()
{
    if (releasing_ && !releasing_->isReady()) {
        return *releasing_;
    }
    releaseFailure_ = nullptr;
    return closePermission();
}

// Matches the shared pointer, not the function, so an equal test in another pointer does not
// match. An enable that has already committed is not undone.
void FindingUwbPreference::retireGesture(const GestureTest &gesture)
{
    if (pending_ && gesture && pending_->test == gesture) {
        pending_->retired = true;
        retirePermission();
    }
}

} // namespace wendloper
