/*
 * Loads one account's on/off choice, answers queries about it from memory and writes changes back
 * through a serial chain. ready() must have loaded the record before setEnabled() accepts a
 * gesture; the new choice then sits in pendingChoice_ until persist() moves it to committed_.
 * load() and persist() test the account again after suspending, because retire() may have run
 * meanwhile. shownChoice() reads just those two fields, while enabled() also needs a loaded,
 * current store without a failure.
 */
#include "service/social/sociable_mode_store.h"

#include "codec/inventory_ids.h"
#include "core/bytes.h"
#include "core/errors.h"
#include "core/json.h"
#include "features/social/social_profile_control.h"

namespace wendloper {

using wendl::Json;

namespace {

const QString localId = QStringLiteral("local");

[[noreturn]] void unavailable()
{
    wendl::raise<wendl::FormatError>("Unavailable local sociable choice");
}

// An unset callback answers no, so a store built without an account callback never becomes known.
bool asked(const std::function<bool()> &check)
{
    return check && check();
}

} // namespace

SociableModeStore::SociableModeStore(FeatureStore store, QString owner, Callbacks callbacks)
    : store_(store), owner_(std::move(owner)), callbacks_(std::move(callbacks))
{
    if (!wendl::isLowerHex(owner_, 64)) {
        wendl::raise<wendl::ArgumentError>("Invalid sociable choice owner");
    }
}

SociableModeStore::~SociableModeStore() = default;

// A retired or closed store answers without consulting the callback, and a callback that throws
// counts as a lost account.
bool SociableModeStore::accountCheck() const
{
    if (retired_ || closed_) {
        return false;
    }
    try {
        return asked(callbacks_.account);
    } catch (...) {
        return false;
    }
}

bool SociableModeStore::known() const
{
    return loaded_ && accountCheck();
}

bool SociableModeStore::enabled() const
{
    return known() && !pendingChoice_ && !failure_ && committed_ && committed_->enabled;
}

// Unlike accountCheck(), this lets the callback's exception through: setEnabled() passes it on,
// persist() turns it into a refusal.
bool SociableModeStore::eligible()
{
    return asked(callbacks_.eligibility);
}

std::optional<bool> SociableModeStore::shownChoice() const
{
    if (pendingChoice_) {
        return pendingChoice_->enabled;
    }
    if (committed_) {
        return committed_->enabled;
    }
    // An account without a record reports none, which callers can tell from a stored "off".
    return std::nullopt;
}

std::optional<QString> SociableModeStore::committedChoiceToken() const
{
    if (!enabled()) {
        return std::nullopt;
    }
    return committed_->token;
}

void SociableModeStore::notify()
{
    if (!closed_) {
        Q_EMIT changed();
    }
}

QString SociableModeStore::encode(const QString &owner, bool enabled, const QString &token)
{
    Json record = Json::object();
    record["version"] = 1;
    record["owner"] = wendl::json::fromString(owner);
    record["token"] = wendl::json::fromString(token);
    record["enabled"] = enabled;
    return wendl::json::writeString(record);
}

SociableModeStore::ChoicePtr SociableModeStore::decode(const QString &text) const
{
    // Checked before parsing to bound the work: 65536 UTF-16 units pass, 65537 raise.
    if (text.size() > maxRecordLength) {
        wendl::raise<wendl::FormatError>("Oversized local sociable choice");
    }
    Json record;
    try {
        record = wendl::json::parse(text);
    } catch (const wendl::FormatError &) {
        unavailable();
    }
    if (!record.is_object()) {
        unavailable();
    }
    const Json *version = wendl::json::field(record, "version");
    const Json *owner = wendl::json::field(record, "owner");
    const Json *token = wendl::json::field(record, "token");
    const Json *enabled = wendl::json::field(record, "enabled");
    // The record repeats its owner, so text that belongs to another account is rejected even if it
    // is found under this namespace.
    if (!version || wendl::json::integer(*version) != 1 || !owner || !owner->is_string() ||
        wendl::json::toQString(*owner) != owner_ || !enabled || !enabled->is_boolean() || !token ||
        !token->is_string()) {
        unavailable();
    }
    const QString tokenText = wendl::json::toQString(*token);
    try {
        // Packing serves only to validate the token; the result is dropped.
        wendl::InventoryIds::pack({tokenText});
    } catch (const wendl::WendlError &) {
        unavailable();
    }
    return std::make_shared<const Choice>(Choice{enabled->get<bool>(), tokenText});
}

QCoro::Task<> SociableModeStore::ready()
{
    // Tested before loaded_, so a retired store refuses even though its record is in memory.
    if (!accountCheck()) {
        throw FeatureAdmissionCancelled();
    }
    if (loaded_) {
        co_return;
    }
    // Callers arriving during a read join it instead of starting a second one.
    const wendl::Future<void> loading = load_ ? *load_ : startLoad();
    co_await loading;
}

wendl::Future<void> SociableModeStore::startLoad()
{
    wendl::Future<void> loading = wendl::share(load());
    // A load that settled at once has already forgotten itself.
    if (!loading.isReady()) {
        // Kept past its end, it would hold readInFlight() true and make retryRead() raise from
        // then on.
        load_ = loading;
    }
    return loading;
}

QCoro::Task<> SociableModeStore::load()
{
    // Keeps the store alive while the read is suspended; it requires that a shared_ptr owns the
    // store.
    const std::shared_ptr<SociableModeStore> self = shared_from_this();
    try {
        QCoro::Task<std::optional<QString>> reading = store_.read(nameSpace(), localId);
        const std::optional<QString> text = co_await std::move(reading);
        if (!accountCheck()) {
            throw FeatureAdmissionCancelled();
        }
        // A missing record is a successful load with no choice, so known() can be true while
        // enabled() is false.
        committed_ = text ? decode(*text) : nullptr;
        loaded_ = true;
        failure_ = nullptr;
        renewGeneration();
    } catch (...) {
        failure_ = std::current_exception();
        // Cleared before notify(), so a listener that reacts to the failure can call retryRead()
        // at once.
        load_.reset();
        notify();
        throw;
    }
    load_.reset();
    notify();
}

QCoro::Task<> SociableModeStore::retryRead()
{
    if (load_ || pendingChoice_) {
        wendl::raise<wendl::StateError>("A sociable choice is still owned");
    }
    // Makes ready() read again. committed_ stays, so shownChoice() keeps its value during the read
    // while enabled() turns false.
    loaded_ = false;
    renewGeneration();
    QCoro::Task<> reading = ready();
    co_await std::move(reading);
}

QCoro::Task<bool> SociableModeStore::setEnabled(bool enabled, SocialProfileActionPtr action)
{
    // claim() comes last, so an unloaded or retired store does not use up the gesture.
    if (!loaded_ || !accountCheck() || !action || !action->claim()) {
        throw FeatureAdmissionCancelled();
    }
    // An exception of either callback is the refusal itself; nothing is pending yet.
    const Generation policy = callbacks_.policy ? callbacks_.policy() : nullptr;
    // Turning the mode off needs no eligibility, so a user who lost it can still switch off.
    if (enabled && !eligible()) {
        throw FeatureAdmissionCancelled();
    }
    const ChoicePtr choice = std::make_shared<const Choice>(Choice{enabled, wendl::SocialProfileControl::newToken()});
    renewGeneration();
    // Set before the write is queued, because persist() requires its own choice to be the pending
    // one. If "on" (A) is still queued when "off" (B) is requested, A finds B pending and is
    // cancelled, then B is written.
    pendingChoice_ = choice;
    failure_ = nullptr;
    const std::shared_ptr<SociableModeStore> self = shared_from_this();
    const wendl::Future<bool> written = writes_.run<bool>([self, choice, policy, action]() -> QCoro::Task<bool> {
        return self->persist(choice, policy, action);
    });
    notify();
    co_return co_await written;
}

QCoro::Task<bool> SociableModeStore::persist(ChoicePtr choice, Generation policy, SocialProfileActionPtr action)
{
    const std::shared_ptr<SociableModeStore> self = shared_from_this();
    // Once the test has said no it says no for good.
    auto refused = std::make_shared<bool>(false);
    // Choice and policy are compared by pointer, so a replaced policy generation refuses the write
    // even if the gates read the same. Latching the refusal keeps a gate that reopens from
    // reviving the write.
    const std::function<bool()> test = [this, choice, policy, action, refused] {
        if (*refused) {
            return false;
        }
        bool pass = false;
        try {
            pass = accountCheck() && pendingChoice_ == choice && action->current() &&
                   (callbacks_.policy ? callbacks_.policy() : nullptr) == policy &&
                   (!choice->enabled || eligible());
        } catch (...) {
            pass = false;
        }
        *refused = !pass;
        return pass;
    };
    try {
        if (!test()) {
            throw FeatureAdmissionCancelled();
        }
        const QString text = encode(owner_, choice->enabled, choice->token);
        FeatureStore::Records records;
        records.insert_or_assign(localId, text);
        std::exception_ptr commitFailure;
        try {
            QCoro::Task<> committing = store_.commitGuarded(nameSpace(), records, {}, test);
            co_await std::move(committing);
        } catch (...) {
            commitFailure = std::current_exception();
        }
        // A commit that reported failure may still have stored the record. If the text read back
        // equals this choice's text, token included, and the test still holds, the write counts as
        // done.
        if (commitFailure) {
            if (!test()) {
                std::rethrow_exception(commitFailure);
            }
            std::optional<QString> stored;
            try {
                QCoro::Task<std::optional<QString>> reading = store_.read(nameSpace(), localId);
                stored = co_await std::move(reading);
            } catch (...) {
                // The caller gets the commit's error, not that of the read meant to explain it.
                std::rethrow_exception(commitFailure);
            }
            if (stored != text || !test()) {
                std::rethrow_exception(commitFailure);
            }
        }
        if (!test()) {
            throw FeatureAdmissionCancelled();
        }
    } catch (...) {
        // A superseded write must not mark its successor as failed.
        if (pendingChoice_ == choice) {
            failure_ = std::current_exception();
        }
        notify();
        throw;
    }
    // Nothing suspends between the last test and here, so the pending choice being cleared is
    // still this one.
    committed_ = choice;
    pendingChoice_.reset();
    failure_ = nullptr;
    notify();
    co_return choice->enabled;
}

void SociableModeStore::retire()
{
    if (retired_) {
        return;
    }
    // Set before notifying, so listeners already see known() false; unfinished writes fail their
    // next test.
    retired_ = true;
    renewGeneration();
    notify();
}

wendl::Future<void> SociableModeStore::close()
{
    if (closing_) {
        return *closing_;
    }
    retire();
    const std::shared_ptr<SociableModeStore> self = shared_from_this();
    // The store is passed as a parameter, not captured: the coroutine frame keeps parameters,
    // while the temporary lambda and its captures die with this statement.
    closing_ = wendl::share([](std::shared_ptr<SociableModeStore> self) -> QCoro::Task<> {
        if (self->load_) {
            // Copied because load() resets load_ when it ends, during this wait.
            const wendl::Future<void> loading = *self->load_;
            co_await loading.settled();
        }
        const wendl::Future<void> drained = self->writes_.idle();
        co_await drained.settled();
        // Set last, so the load and writes that finish during closing can still notify.
        self->closed_ = true;
    }(self));
    return *closing_;
}

} // namespace wendloper
