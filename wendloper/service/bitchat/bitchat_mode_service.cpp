/*
 * Loads one account's choice record, answers questions about it and writes changes back through a
 * guarded store commit. A change first becomes the pending choice; persist then runs on the serial
 * chain and makes it the stored choice once the commit holds. Loading, revoking saves, rereads and
 * retirement replace the choice token, which ends guards captured earlier. ready() must have
 * succeeded before enabled() can be true or a save accepted, and after retirement new loads and
 * saves are refused.
 */
#include "service/bitchat/bitchat_mode_service.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "core/json.h"
#include "features/social/nickname_rules.h"

namespace wendloper {

using wendl::Json;

namespace {

const QString localId = QStringLiteral("local");

[[noreturn]] void unavailable()
{
    wendl::raise<wendl::FormatError>("Unavailable local Bitchat choice");
}

template<typename T>
wendl::Future<T> cancelled()
{
    return wendl::Future<T>::failed(std::make_exception_ptr(FeatureAdmissionCancelled()));
}

} // namespace

BitchatModeService::Choice BitchatModeService::Choice::decode(const QString &text, const QString &owner)
{
    if (text.size() > kMaxRecordLength) {
        wendl::raise<wendl::FormatError>("Oversized local Bitchat choice");
    }
    const Json record = wendl::json::parse(text);
    if (!record.is_object()) {
        unavailable();
    }
    const Json *version = wendl::json::field(record, "version");
    const Json *storedOwner = wendl::json::field(record, "owner");
    const Json *enabled = wendl::json::field(record, "enabled");
    const Json *seen = wendl::json::field(record, "informationSeen");
    const Json *nickname = wendl::json::field(record, "nickname");
    // The owner inside the record must match too, so a row copied from another account's name
    // space is rejected.
    if (!version || wendl::json::integer(*version) != 1 || !storedOwner || !storedOwner->is_string() ||
        wendl::json::toQString(*storedOwner) != owner || !enabled || !enabled->is_boolean() || !seen ||
        !seen->is_boolean()) {
        unavailable();
    }
    Choice choice;
    choice.enabled = enabled->get<bool>();
    choice.informationSeen = seen->get<bool>();
    choice.revokes = true;
    choice.renames = false;
    // A missing and a null nickname both mean none, while an unusable one rejects the whole record
    // rather than being dropped.
    if (nickname && !nickname->is_null()) {
        if (!nickname->is_string()) {
            unavailable();
        }
        const QString name = wendl::json::toQString(*nickname);
        if (!validNickname(name)) {
            unavailable();
        }
        choice.nickname = name;
    }
    return choice;
}

QString BitchatModeService::Choice::encode(const QString &owner) const
{
    Json record = Json::object();
    record["version"] = 1;
    record["owner"] = wendl::json::fromString(owner);
    record["enabled"] = enabled;
    record["informationSeen"] = informationSeen;
    if (nickname) {
        record["nickname"] = wendl::json::fromString(*nickname);
    }
    return wendl::json::writeString(record);
}

BitchatModeService::BitchatModeService(Check ownerCheck, Check eligibility, QString owner, PolicyToken policyToken,
                                       AppServices &services, FeatureStore store)
    : AppComponent(services), ownerCheck_(std::move(ownerCheck)), eligibility_(std::move(eligibility)),
      owner_(std::move(owner)), policyToken_(std::move(policyToken)), store_(store)
{
    if (!wendl::isLowerHex(owner_, 64)) {
        wendl::raise<wendl::ArgumentError>("Invalid Bitchat choice owner");
    }
}

BitchatModeService::~BitchatModeService() = default;

// Text that sanitising would alter is refused, not corrected. The limit counts UTF-8 bytes: 13
// two-byte letters make 26 and fail.
bool BitchatModeService::validNickname(const QString &text)
{
    return !text.isEmpty() && wendl::sanitizeNickname(text) == text && text.toUtf8().size() <= kMaxNicknameBytes;
}

// More than a query: a failing or throwing owner check retires the service for good. The state is
// read again after the call because the check can itself retire this service, as the runtime does
// when the account has changed.
bool BitchatModeService::account()
{
    if (retired_ || closed()) {
        return false;
    }
    bool holds = false;
    try {
        holds = ownerCheck_ && ownerCheck_();
    } catch (...) {
        holds = false;
    }
    if (!holds || retired_ || closed()) {
        retire();
        return false;
    }
    return true;
}

bool BitchatModeService::known()
{
    return account() && loaded_;
}

std::optional<QString> BitchatModeService::nickname()
{
    return known() ? storedChoice_->nickname : std::nullopt;
}

// Compares the token from before the checks with the one after, so a choice that changed while
// they ran gives false. A pending rename blocks too: with Bitchat stored as on, the answer is
// false until setNickname commits.
bool BitchatModeService::enabled()
{
    const wendl::BitchatToken token = choiceToken_;
    if (!known() || !storedChoice_->enabled || (pendingChoice_ && pendingChoice_->revokes)) {
        return false;
    }
    try {
        if (!eligibility_ || !eligibility_() || !account()) {
            return false;
        }
    } catch (...) {
        return false;
    }
    return choiceToken_ == token;
}

bool BitchatModeService::informationPending()
{
    return enabled() && !storedChoice_->informationSeen;
}

wendl::Future<void> BitchatModeService::ready()
{
    if (!account()) {
        return cancelled<void>();
    }
    if (loaded_) {
        return wendl::Future<void>::ready();
    }
    // Callers during a load share its result. A failed load leaves loaded_ false and clears
    // loadResult_, so the next call reads again.
    if (loadResult_) {
        return *loadResult_;
    }
    wendl::Completer<void> result;
    loadResult_ = result.future();
    wendl::runDetached(runLoad(result), QStringLiteral("Bitchat choice load"));
    return result.future();
}

QCoro::Task<> BitchatModeService::runLoad(wendl::Completer<void> result)
{
    const std::shared_ptr<BitchatModeService> self = shared_from_this();
    co_await wendl::afterCurrentStep();
    std::exception_ptr failure;
    try {
        co_await load();
    } catch (...) {
        failure = std::current_exception();
    }
    // Cleared before anyone is told, so a listener or waiter may call ready() or retryRead() at
    // once without meeting the finished load.
    loadResult_.reset();
    notify();
    if (failure) {
        result.fail(failure);
    } else {
        result.complete();
    }
}

QCoro::Task<> BitchatModeService::load()
{
    try {
        QCoro::Task<std::optional<QString>> reading = store_.read(nameSpace(), localId);
        const std::optional<QString> text = co_await std::move(reading);
        // The account may have changed during the read, and the record must not be taken in then.
        if (!account()) {
            throw FeatureAdmissionCancelled();
        }
        // Decoded into a local first, so a rejected record leaves the stored choice as it was. No
        // row at all gives the initial choice, with Bitchat on.
        ChoicePtr choice = std::make_shared<const Choice>(text ? Choice::decode(*text, owner_) : Choice::initial());
        storedChoice_ = std::move(choice);
        loaded_ = true;
        lastFailure_ = nullptr;
        choiceToken_ = wendl::newBitchatToken();
    } catch (...) {
        lastFailure_ = std::current_exception();
        throw;
    }
}

wendl::Future<void> BitchatModeService::retryRead()
{
    if (loadResult_ || pendingChoice_) {
        return wendl::Future<void>::failed(
            std::make_exception_ptr(wendl::StateError(QStringLiteral("A Bitchat choice is still owned"))));
    }
    loaded_ = false;
    choiceToken_ = wendl::newBitchatToken();
    return ready();
}

wendl::Future<bool> BitchatModeService::setEnabled(bool enabled, SocialProfileActionPtr action)
{
    Choice choice = *storedChoice_;
    choice.enabled = enabled;
    // Turning off also settles the notice: once Bitchat is off and on again, informationPending()
    // is false.
    if (!enabled) {
        choice.informationSeen = true;
    }
    // The stored choice may carry the flags of the save that made it, so both are set afresh.
    choice.revokes = true;
    choice.renames = false;
    return save(std::make_shared<const Choice>(std::move(choice)), std::move(action));
}

wendl::Future<bool> BitchatModeService::acknowledgeInformation(SocialProfileActionPtr action)
{
    // A running save is not disturbed. A pending choice with a recorded failure may be replaced;
    // as enabled() excludes revoking ones, that is a failed acknowledgement.
    if (!enabled() || (pendingChoice_ && !lastFailure_)) {
        return cancelled<bool>();
    }
    Choice choice = *storedChoice_;
    choice.informationSeen = true;
    // Nothing is withdrawn by this, so the choice token and the guards tied to it stay.
    choice.revokes = false;
    choice.renames = false;
    return save(std::make_shared<const Choice>(std::move(choice)), std::move(action));
}

wendl::Future<bool> BitchatModeService::setNickname(QString nickname, SocialProfileActionPtr action)
{
    if (!validNickname(nickname)) {
        return wendl::Future<bool>::failed(
            std::make_exception_ptr(wendl::FormatError(QStringLiteral("Invalid Bitchat nickname"))));
    }
    Choice choice = *storedChoice_;
    choice.revokes = true;
    choice.renames = true;
    choice.nickname = std::move(nickname);
    return save(std::make_shared<const Choice>(std::move(choice)), std::move(action));
}

wendl::Future<bool> BitchatModeService::save(ChoicePtr choice, SocialProfileActionPtr action)
{
    const wendl::BitchatToken token = choiceToken_;
    const ChoicePtr pending = pendingChoice_;
    wendl::BitchatToken policy;
    try {
        const auto unchanged = [&] { return choiceToken_ == token && pendingChoice_ == pending; };
        // claim() comes after the account and load checks, so a save refused by those leaves the
        // gesture unclaimed. It may run other code, hence unchanged() after it.
        if (!account() || !loaded_ || !action || !action->claim() || !unchanged()) {
            return cancelled<bool>();
        }
        policy = policyToken_ ? policyToken_() : nullptr;
        // An account that has lost eligibility can still turn Bitchat off.
        if ((choice->enabled || choice->renames) && !(eligibility_ && eligibility_())) {
            return cancelled<bool>();
        }
        if (!account() || !unchanged()) {
            return cancelled<bool>();
        }
    } catch (...) {
        return wendl::Future<bool>::failed(std::current_exception());
    }
    // The new token ends existing guards now, before the write, not when it commits.
    if (choice->revokes) {
        choiceToken_ = wendl::newBitchatToken();
    }
    // Replacing an earlier pending choice overtakes it: that save's canCommit finds another
    // pointer and its result fails.
    pendingChoice_ = choice;
    lastFailure_ = nullptr;
    const std::shared_ptr<BitchatModeService> self = shared_from_this();
    const wendl::Future<bool> persisted =
        saveChain_.run<bool>([self, choice, policy, action]() -> QCoro::Task<bool> {
            return self->persist(choice, policy, action);
        });
    notify();
    return persisted;
}

QCoro::Task<bool> BitchatModeService::persist(ChoicePtr choice, wendl::BitchatToken policy,
                                              SocialProfileActionPtr action)
{
    const std::shared_ptr<BitchatModeService> self = shared_from_this();
    // Turning Bitchat on and renaming need the whole admission again at commit; turning it off
    // and acknowledging the notice only need the choice to be still wanted.
    const bool fullAdmission = choice->revokes && (choice->enabled || choice->renames);
    // Asked before and after the write and also handed to the store. Choices are compared by
    // pointer, so an equal choice from a later save still counts as another one.
    const FeatureStore::Guard canCommit = wendl::bitchatLatchingGuard([this, choice, policy, action, fullAdmission] {
        if (closed() || pendingChoice_ != choice) {
            return false;
        }
        if (fullAdmission &&
            !(account() && action->current() && (policyToken_ ? policyToken_() : nullptr) == policy &&
              eligibility_ && eligibility_() && account())) {
            return false;
        }
        return pendingChoice_ == choice;
    });
    try {
        if (!canCommit()) {
            throw FeatureAdmissionCancelled();
        }
        const QString text = choice->encode(owner_);
        FeatureStore::Records records;
        records.insert_or_assign(localId, text);
        std::exception_ptr writeFailure;
        // co_await is not allowed inside a catch handler, so the failure is kept and the reread
        // happens after it.
        try {
            QCoro::Task<> writing = store_.commitGuarded(nameSpace(), records, {}, canCommit);
            co_await std::move(writing);
        } catch (...) {
            writeFailure = std::current_exception();
        }
        if (writeFailure) {
            if (!canCommit()) {
                std::rethrow_exception(writeFailure);
            }
            // A write that reports failure although the row holds exactly the new text is done.
            std::optional<QString> stored;
            try {
                QCoro::Task<std::optional<QString>> reading = store_.read(nameSpace(), localId);
                stored = co_await std::move(reading);
            } catch (...) {
                // When the reread fails as well, the caller gets the write's error, not the
                // read's.
                std::rethrow_exception(writeFailure);
            }
            if (stored != text || !canCommit()) {
                std::rethrow_exception(writeFailure);
            }
        }
        if (!canCommit()) {
            throw FeatureAdmissionCancelled();
        }
    } catch (...) {
        // An overtaken save must not record its failure over the newer one's state. A choice that
        // fails while still pending stays pending, which keeps retryRead() refused and, if it
        // revokes, enabled() false until another save commits.
        if (pendingChoice_ == choice) {
            lastFailure_ = std::current_exception();
            notify();
        }
        throw;
    }
    storedChoice_ = choice;
    pendingChoice_.reset();
    lastFailure_ = nullptr;
    notify();
    co_return choice->enabled;
}

wendl::BitchatGuard BitchatModeService::captureEnabled()
{
    // Taken before enabled(), whose checks can replace it. The guard below holds only a weak
    // reference, so it does not keep the service alive and answers false once it is gone.
    const wendl::BitchatToken token = choiceToken_;
    wendl::BitchatToken policy;
    try {
        policy = policyToken_ ? policyToken_() : nullptr;
    } catch (...) {
        return wendl::bitchatNeverGuard();
    }
    if (!enabled() || choiceToken_ != token) {
        return wendl::bitchatNeverGuard();
    }
    const std::weak_ptr<BitchatModeService> weak = weak_from_this();
    return wendl::bitchatLatchingGuard([weak, token, policy] {
        const std::shared_ptr<BitchatModeService> self = weak.lock();
        return self && self->choiceToken_ == token && self->policyToken_ && self->policyToken_() == policy &&
               self->enabled() && self->choiceToken_ == token;
    });
}

void BitchatModeService::retire()
{
    if (retired_) {
        return;
    }
    // Set before notify(), so listeners that ask again get false. A pending save is not dropped
    // here; its own guard decides.
    retired_ = true;
    choiceToken_ = wendl::newBitchatToken();
    notify();
}

QCoro::Task<> BitchatModeService::onClose()
{
    if (!closeResult_) {
        // The result exists before retirement tells the listeners, so that they join it.
        closeResult_ = wendl::share(runClose());
        retire();
    }
    const wendl::Future<void> closing = *closeResult_;
    co_await closing;
}

QCoro::Task<> BitchatModeService::runClose()
{
    const std::shared_ptr<BitchatModeService> self = shared_from_this();
    co_await wendl::afterCurrentStep();
    if (loadResult_) {
        // Copied because runLoad empties loadResult_ before it completes the future.
        const wendl::Future<void> loading = *loadResult_;
        co_await loading.settled();
    }
    // Retirement already refuses new loads and saves, so after these two waits none is left
    // running.
    const wendl::Future<void> saves = saveChain_.idle();
    co_await saves.settled();
    co_await AppComponent::onClose();
}

} // namespace wendloper
