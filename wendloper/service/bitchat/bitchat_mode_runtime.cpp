/*
 * Decides whether one account may use Bitchat by asking the login, contact access, age gate and
 * stored choice afresh on each call. canBeVisible and canUseImages build on canRead, which asks
 * the mode service, and that calls back into current() and eligible() here. Captured guards
 * remember the policy token of their moment, which policyChanged replaces, so they lapse even if a
 * setting returns to its old value. onInit must run before eligible() can answer true, and
 * retirement is never undone.
 */
#include "service/bitchat/bitchat_mode_runtime.h"

#include "service/account/age_gate_service.h"
#include "service/account/contact_access_service.h"
#include "service/account/login_controller.h"
#include "service/bitchat/bitchat_account_transport.h"
#include "service/core/app_services.h"
#include "service/storage/database_service.h"

#include "core/errors.h"
#include "features/social/nickname_rules.h"

namespace wendloper {

namespace {

// Compares addresses, so another instance of the same type fails.
template<typename T>
bool isRegistered(const AppServices &services, const T &object)
{
    return services.contains<T>() && &services.read<T>() == &object;
}

} // namespace

BitchatModeRuntime::BitchatModeRuntime(ContactAccessService &contacts, LoginController &login, ErrorCallback error,
                                       AppServices &services, FeatureStore store,
                                       BitchatAccountTransport &transport)
    : services_(services), login_(login), contacts_(contacts), transport_(transport), store_(store),
      error_(std::move(error)),
      accountKey_(login.deviceId()), accountId_(transport.currentMeshIdentityId().value_or(QString()))
{
    if (&login.services() != &services || !isRegistered<LoginController>(services, login) ||
        !transport.isTransportOf(services) || login.ageGate() != contacts.ageGate() ||
        !isRegistered<ContactAccessService>(services, contacts) ||
        !isRegistered<DatabaseService>(services, store.database())) {
        wendl::raise<wendl::ArgumentError>("Bitchat requires the original account graph");
    }
    // The mode service's own coroutines keep it alive, so it can outlive the runtime. Its
    // callbacks therefore test this flag before they touch `this`.
    const std::weak_ptr<bool> alive = alive_;
    const auto living = [alive] {
        const std::shared_ptr<bool> flag = alive.lock();
        return flag && *flag;
    };
    mode_ = std::make_shared<BitchatModeService>(
        [this, living] { return living() && current(); }, [this, living] { return living() && eligible(); },
        accountId_, [this, living]() -> wendl::BitchatToken { return living() ? policyToken_ : nullptr; }, services,
        store_);
}

BitchatModeRuntime::~BitchatModeRuntime()
{
    *alive_ = false;
}

// Compares the login and transport with the key and id taken at construction and retires on a
// difference, so a return to the old account does not revive this runtime. A throw from either
// counts as a difference.
bool BitchatModeRuntime::current()
{
    if (retired_ || closed()) {
        return false;
    }
    // Asked again from inside its own check: the answer cannot be trusted.
    if (checking_) {
        retire();
        return false;
    }
    if (login_.closed() || transport_.isClosed()) {
        retire();
        return false;
    }
    bool same = false;
    checking_ = true;
    try {
        same = login_.deviceId() == accountKey_ && transport_.currentMeshIdentityId() == std::optional<QString>(accountId_);
    } catch (...) {
        same = false;
    }
    checking_ = false;
    // A nested call during the reads may have retired the runtime although both values match.
    if (!same || retired_) {
        retire();
        return false;
    }
    return true;
}

void BitchatModeRuntime::retire()
{
    if (retired_) {
        return;
    }
    // Flag and token change before anyone is told, since mode_->retire() and update() notify
    // listeners that may ask a gate or guard at once.
    retired_ = true;
    policyToken_ = wendl::newBitchatToken();
    mode_->retire();
    update();
}

QString BitchatModeRuntime::nickname()
{
    try {
        if (!current() || !mode_->known()) {
            return QString();
        }
        if (const std::optional<QString> stored = mode_->nickname()) {
            return *stored;
        }
        return wendl::sanitizeNickname(login_.username(), std::nullopt, kMaxNicknameBytes);
    } catch (...) {
        return QString();
    }
}

bool BitchatModeRuntime::canRead()
{
    try {
        return current() && mode_->enabled();
    } catch (...) {
        return false;
    }
}

bool BitchatModeRuntime::canBeVisible()
{
    try {
        return canRead() && login_.discoverable() && !nickname().isEmpty() && current();
    } catch (...) {
        return false;
    }
}

bool BitchatModeRuntime::eligible()
{
    try {
        if (!initialised_ || !current()) {
            return false;
        }
        AgeGateService *gate = login_.ageGate();
        if (!gate || !gate->decisionSettled() || !login_.communicationAllowed() || contacts_.restricted()) {
            return false;
        }
        const std::optional<QDate> birth = gate->birthDate();
        const std::optional<int> age = gate->age();
        // The gate's age must match the one worked out from the birth date and its today. With 16
        // stored and the 17th birthday reached, ageOn gives 17 and the answer is false until the
        // gate's age catches up.
        if (!birth || !age || *age < kMinimumAge || AgeGateService::ageOn(*birth, gate->today()) != *age) {
            return false;
        }
        return current();
    } catch (...) {
        return false;
    }
}

bool BitchatModeRuntime::canUseImages()
{
    try {
        if (!canRead() || !eligible()) {
            return false;
        }
        AgeGateService *gate = login_.ageGate();
        if (!gate || !gate->decisionSettled()) {
            return false;
        }
        const std::optional<QDate> birth = gate->birthDate();
        const std::optional<int> age = gate->age();
        // Same test with the higher limit: a 17-year-old can pass eligible() but fails here.
        if (!birth || !age || *age < kImagesAge || AgeGateService::ageOn(*birth, gate->today()) != *age) {
            return false;
        }
        return canRead() && eligible();
    } catch (...) {
        return false;
    }
}

std::optional<std::pair<wendl::Timestamp, wendl::Timestamp>> BitchatModeRuntime::dateSpan() const
{
    const AgeGateService *gate = login_.ageGate();
    if (!gate || !gate->birthDate()) {
        return std::nullopt;
    }
    return gate->todaySpan();
}

wendl::Timestamp BitchatModeRuntime::wallNow() const
{
    const AgeGateService *gate = login_.ageGate();
    // Without a gate there is no date span to compare it with.
    return gate ? gate->wallNow() : wendl::Timestamp::fromMicros(0);
}

bool BitchatModeRuntime::gate(bool visibility)
{
    return visibility ? canBeVisible() : canRead();
}

wendl::BitchatGuard BitchatModeRuntime::capture(bool visibility)
{
    if (!initialised_ || !gate(visibility)) {
        return wendl::bitchatNeverGuard();
    }
    // Read after gate(), which can retire the runtime and so replace the token.
    const wendl::BitchatToken policy = policyToken_;
    const wendl::BitchatGuard enabled = mode_->captureEnabled();
    const std::weak_ptr<bool> alive = alive_;
    return wendl::bitchatLatchingGuard([this, alive, policy, enabled, visibility] {
        // The token is compared on both sides of the gate call, since the checks in between can
        // themselves retire the runtime.
        const std::shared_ptr<bool> flag = alive.lock();
        return flag && *flag && policyToken_ == policy && wendl::askBitchatGuard(enabled) && gate(visibility) &&
               policyToken_ == policy;
    });
}

wendl::BitchatGuard BitchatModeRuntime::captureImages()
{
    // Captured first and asked again after canUseImages(), so a change during that check yields
    // the never guard.
    const wendl::BitchatGuard read = captureRead();
    if (!canUseImages() || !wendl::askBitchatGuard(read)) {
        return wendl::bitchatNeverGuard();
    }
    const std::weak_ptr<bool> alive = alive_;
    return wendl::bitchatLatchingGuard([this, alive, read] {
        const std::shared_ptr<bool> flag = alive.lock();
        return flag && *flag && wendl::askBitchatGuard(read) && canUseImages() && wendl::askBitchatGuard(read);
    });
}

void BitchatModeRuntime::policyChanged()
{
    // The token changes before the update, so listeners reacting to it already find older guards
    // false.
    policyToken_ = wendl::newBitchatToken();
    update();
}

void BitchatModeRuntime::onInit()
{
    if (initialised_ || retired_ || closed()) {
        return;
    }
    initialised_ = true;
    // A change of the stored choice is only passed on: the mode service has its own token for it,
    // so the policy token stays.
    modeListener_ = connect(mode_.get(), &AppLifecycle::changed, this, [this] { update(); });
    const auto changed = [this] { policyChanged(); };
    subscriptions_.push_back(login_.bindableDeviceId().addNotifier([this] {
        policyChanged();
        if (login_.deviceId() != accountKey_) {
            closeForOtherAccount();
        }
    }));
    subscriptions_.push_back(login_.bindableCommunicationAllowed().addNotifier(changed));
    subscriptions_.push_back(login_.bindableDiscoverable().addNotifier(changed));
    subscriptions_.push_back(login_.bindableUsername().addNotifier(changed));
    subscriptions_.push_back(contacts_.bindableRestricted().addNotifier(changed));
    if (AgeGateService *gate = login_.ageGate()) {
        subscriptions_.push_back(gate->bindableRevision().addNotifier(changed));
        subscriptions_.push_back(gate->bindableAccess().addNotifier(changed));
        subscriptions_.push_back(gate->bindableBirthDate().addNotifier(changed));
        subscriptions_.push_back(gate->bindableAge().addNotifier(changed));
    }
}

void BitchatModeRuntime::closeForOtherAccount()
{
    // The runtime goes in as a parameter, which the coroutine frame keeps until the close ends; a
    // capture would die with the lambda object while the close is still suspended.
    wendl::runDetached(
        [](std::shared_ptr<BitchatModeRuntime> self) -> QCoro::Task<> {
            // Out of the notifier that called, which the close cancels.
            co_await wendl::afterCurrentStep();
            try {
                co_await self->onClose();
            } catch (...) {
                if (self->error_) {
                    self->error_(std::current_exception());
                }
            }
        }(shared_from_this()),
        QStringLiteral("Bitchat mode runtime close"));
}

QCoro::Task<> BitchatModeRuntime::onClose()
{
    // The result is stored before retire() notifies, so a listener that calls onClose from there
    // joins this close.
    if (!closeResult_) {
        closeResult_ = wendl::share(runClose());
        retire();
        subscriptions_.clear();
        if (initialised_) {
            disconnect(modeListener_);
        }
    }
    const wendl::Future<void> closing = *closeResult_;
    co_await closing;
}

QCoro::Task<> BitchatModeRuntime::runClose()
{
    const std::shared_ptr<BitchatModeRuntime> self = shared_from_this();
    co_await wendl::afterCurrentStep();
    // This waits for the load and saves still running, so the base class is closed only after they
    // have ended.
    QCoro::Task<> mode = mode_->onClose();
    co_await std::move(mode);
    co_await AppLifecycle::onClose();
}

} // namespace wendloper
