/*
 * Keeps the user's profile in bindable properties, loads it from the preference store and saves it
 * back, and combines the age gate, community terms and contact policy into the answers on what the
 * device may do. Starting up shares one load, in which a registered age gate's age replaces the
 * stored one. Saves go through one serial queue with a count of unfinished ones, so that closing
 * can wait for them and refuse new ones. An age gate, community policy or contact policy absent
 * from the registry keeps communication off.
 */
#include "service/account/login_controller.h"

#include "platform/preference_store.h"
#include "service/account/age_gate_service.h"
#include "service/core/app_services.h"
#include "service/account/community_policy_service.h"
#include "service/account/contact_access_service.h"
#include "service/account/local_device_id.h"
#include "service/core/stored_preference.h"

#include "core/errors.h"
#include "features/social/nickname_rules.h"

#include <array>

namespace wendloper {
namespace {

QString key(const char *name)
{
    return QString::fromLatin1(name);
}

QString sanitized(const QString &nickname)
{
    return wendl::sanitizeNickname(nickname, LoginController::kNicknameLimit);
}

QString ageText(std::optional<int> age)
{
    return age ? QString::number(*age) : QString();
}

Logger sharedLogger(const AppServices &services)
{
    if (services.contains<LoggingService>()) {
        return services.read<LoggingService>().logger();
    }
    return Logger(QStringLiteral("LoginController"));
}

template<typename T>
T *registered(const AppServices &services)
{
    return services.contains<T>() ? &services.read<T>() : nullptr;
}

} // namespace

LoginController::LoginController(AppServices &services) : AppComponent(services), log_(sharedLogger(services))
{
    // The length counts after cleaning and must exceed 2: a cleaned "Ann" (3) is complete, "Al"
    // (2) is not. isUserInfoComplete repeats this test, so both must change together.
    userInfoComplete_.setBinding([this] { return sanitized(username_.value()).size() > 2; });
}

LoginController::~LoginController() = default;

PreferenceStore &LoginController::preferences() const
{
    return services().read<PreferenceStore>();
}

AgeGateService *LoginController::ageGate() const
{
    return registered<AgeGateService>(services());
}

CommunityPolicyService *LoginController::communityPolicy() const
{
    return registered<CommunityPolicyService>(services());
}

ContactAccessService *LoginController::contactAccess() const
{
    return registered<ContactAccessService>(services());
}

void LoginController::onInit()
{
    ready();
    if (AgeGateService *gate = ageGate()) {
        ageObservation_ = gate->bindableAge().addNotifier([this] { mirrorGateAge(); });
    }
    // The id is copied once, so the identity service must know it by now; an id still empty leaves
    // the property as it is.
    if (const LocalDeviceId *identity = registered<LocalDeviceId>(services())) {
        const QString id = identity->deviceId();
        if (!id.isEmpty()) {
            deviceId_ = id;
        }
    }
}

// An age the gate does not know becomes an empty text and replaces the stored one; without a gate
// the age stays as it is.
void LoginController::mirrorGateAge()
{
    if (AgeGateService *gate = ageGate()) {
        age_ = ageText(gate->age());
    }
}

wendl::Future<void> LoginController::ready()
{
    if (!ready_) {
        ready_ = wendl::share(loadUserInfo());
    }
    return *ready_;
}

QCoro::Task<> LoginController::loadUserInfo()
{
    loading_ = true;
    try {
        PreferenceStore &store = preferences();
        username_ = sanitized(storedText(store, key(kUsernameKey)).value_or(QString()));
        age_ = storedText(store, key(kAgeKey)).value_or(QString());
        if (AgeGateService *gate = ageGate()) {
            // The name and stored age are already set while the gate loads; afterwards its age
            // takes over. The later keys wait for it too, and if the wait throws they keep their
            // current values.
            const wendl::Future<void> gateReady = gate->ready();
            co_await gateReady;
            mirrorGateAge();
        }
        gender_ = storedText(store, key(kGenderKey)).value_or(QString());
        discoverable_ = storedBool(store, key(kDiscoverableKey)).value_or(true);
        shareAge_ = storedBool(store, key(kShareAgeKey)).value_or(false);
        shareGender_ = storedBool(store, key(kShareGenderKey)).value_or(false);
        log_.debug(QStringLiteral("User info loaded"));
    } catch (...) {
        log_.error(QStringLiteral("Error loading user info: ") + wendl::describeException(std::current_exception()));
    }
    loading_ = false;
}

QCoro::Task<> LoginController::write(std::function<QCoro::Task<>()> operation)
{
    if (closed() || closing_) {
        wendl::raise<wendl::StateError>("Profile is closed");
    }
    // Counted from queueing, not from the start of the write, so onClose also sees operations
    // still waiting: two queued saves make 2, and closing waits until both are through.
    ++pendingWrites_;
    const wendl::Future<void> result =
        queue_.run<void>([this, operation = std::move(operation)] { return counted(operation); });
    co_await result;
}

QCoro::Task<> LoginController::counted(std::function<QCoro::Task<>()> operation)
{
    std::exception_ptr failure;
    try {
        QCoro::Task<> running = operation();
        co_await running;
    } catch (...) {
        // Held back until the count has dropped; rethrowing here would leave pendingWrites_ raised
        // after a failed save.
        failure = std::current_exception();
    }
    --pendingWrites_;
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<> LoginController::saveUserInfo()
{
    return write([this] { return writeUserInfo(); });
}

QCoro::Task<> LoginController::writeUserInfo()
{
    try {
        // The gate's age wins over an edited one, and the cleaned name goes back into its
        // property, so the screen shows what is written.
        mirrorGateAge();
        username_ = sanitized(username_.value());
        PreferenceStore &store = preferences();
        // Each value is read when its write starts: a screen may change one meanwhile.
        const std::array<std::function<QCoro::Task<bool>()>, 6> writes = {
            [&] { return store.setString(key(kUsernameKey), username_.value()); },
            [&] { return store.setString(key(kAgeKey), age_.value()); },
            [&] { return store.setString(key(kGenderKey), gender_.value()); },
            [&] { return store.setBool(key(kDiscoverableKey), discoverable_.value()); },
            [&] { return store.setBool(key(kShareAgeKey), shareAge_.value()); },
            [&] { return store.setBool(key(kShareGenderKey), shareGender_.value()); },
        };
        // One write at a time, stopping at the first refusal: if the gender is refused, name and
        // age are already stored and the three flags are not attempted.
        for (const auto &next : writes) {
            QCoro::Task<bool> writing = next();
            if (!co_await writing) {
                wendl::raise<wendl::StateError>("Profile could not be saved");
            }
        }
        log_.debug(QStringLiteral("User info saved"));
    } catch (...) {
        log_.error(QStringLiteral("Error saving user info: ") + wendl::describeException(std::current_exception()));
        throw;
    }
}

QCoro::Task<> LoginController::saveDiscoverability(bool discoverable)
{
    return write([this, discoverable] { return writeDiscoverability(discoverable); });
}

QCoro::Task<> LoginController::writeDiscoverability(bool discoverable)
{
    std::exception_ptr failure;
    try {
        QCoro::Task<bool> writing = preferences().setBool(key(kDiscoverableKey), discoverable);
        if (!co_await writing) {
            wendl::raise<wendl::StateError>("Visibility could not be saved");
        }
    } catch (...) {
        // A catch handler may not contain co_await, so the failure is kept and the reload runs
        // after it.
        failure = std::current_exception();
    }
    if (failure) {
        // The store's memory may hold the refused value; read back what is really stored.
        try {
            QCoro::Task<bool> reloading = preferences().reload();
            co_await reloading;
        } catch (...) {
            log_.debug(QStringLiteral("Reload after a refused visibility failed: ") +
                       wendl::describeException(std::current_exception()));
        }
        std::rethrow_exception(failure);
    }
    // The property follows only after the store has confirmed the value, and is left alone once
    // the controller is closed.
    if (!closed() && !closing_) {
        discoverable_ = discoverable;
    }
}

QCoro::Task<> LoginController::onClose()
{
    if (closed()) {
        if (closing_) {
            const wendl::Future<void> closing = *closing_;
            co_await closing.settled();
        }
        co_return;
    }
    ageObservation_ = QPropertyNotifier();
    // Taking the binding keeps the last answer and ends its dependency on the gate and policies.
    if (communicationAllowed_) {
        communicationAllowed_->takeBinding();
    }
    QCoro::Task<> base = AppLifecycle::onClose();
    co_await base;
    if (pendingWrites_ > 0) {
        closing_ = queue_.idle();
        const wendl::Future<void> closing = *closing_;
        co_await closing.settled();
    }
}

bool LoginController::canShowSafetyAlerts() const
{
    const AgeGateService *gate = ageGate();
    const CommunityPolicyService *policy = communityPolicy();
    return gate && gate->allowed() && policy && policy->termsAccepted();
}

bool LoginController::canMaintainArrivalAlarms() const
{
    const AgeGateService *gate = ageGate();
    const CommunityPolicyService *policy = communityPolicy();
    if (!gate || !gate->allowed() || !policy) {
        return false;
    }
    if (policy->termsAccepted()) {
        return true;
    }
    // Earlier terms count only once the policy has loaded, while current acceptance is enough by
    // itself.
    return policy->loaded() && policy->acceptedEarlierTerms();
}

// Restricted contacts do not switch communication off; what counts is that the contact policy is
// loaded, which no longer holds once its storage fails.
bool LoginController::evaluateCommunicationAllowed() const
{
    ContactAccessService *contacts = contactAccess();
    return canShowSafetyAlerts() && contacts && contacts->loaded();
}

QBindable<bool> LoginController::bindableCommunicationAllowed() const
{
    // Created on first request, so the gates are not looked up for it before. After closing, a
    // first request gets an unbound property that reads false.
    if (!communicationAllowed_) {
        communicationAllowed_ = std::make_unique<QProperty<bool>>();
        if (!closed()) {
            communicationAllowed_->setBinding([this] { return evaluateCommunicationAllowed(); });
        }
    }
    return communicationAllowed_.get();
}

bool LoginController::restrictedContacts() const
{
    // No registered contact policy counts as restricted.
    ContactAccessService *contacts = contactAccess();
    return !contacts || contacts->restricted();
}

bool LoginController::isUserInfoComplete() const
{
    return sanitized(username_.value()).size() > 2;
}

} // namespace wendloper
