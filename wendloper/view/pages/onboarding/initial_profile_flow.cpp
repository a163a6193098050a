#include "view/pages/onboarding/initial_profile_flow.h"

#include "controller/app_service_context.h"
#include "controller/theme_controller.h"
#include "l10n/generated/app_localizations.h"
#include "platform/application_state.h"
#include "platform/foreground_gate.h"
#include "service/relay/android_discovery_service.h"
#include "service/core/app_services.h"
#include "service/account/contact_access_service.h"
#include "service/storage/feature_store.h"
#include "service/account/login_controller.h"
#include "service/social/public_profile_photo_runtime.h"
#include "service/social/sociable_runtime.h"
#include "view/pages/root/pages_log.h"

#include "core/errors.h"

#include <QQmlEngine>
#include <QTextLayout>

namespace wendloper {

namespace {

template<typename T>
std::function<std::shared_ptr<T>()> lookup(AppServices &services)
{
    return [&services]() -> std::shared_ptr<T> {
        return services.contains<T>() ? services.readShared<T>() : nullptr;
    };
}

struct UseText {
    InitialProfileFlow::Use use;
    const char *labelKey;
    const char *hintKey;
};

constexpr UseText kUses[] = {
    {InitialProfileFlow::Use::closePeople, "setupClose", "setupCloseHint"},
    {InitialProfileFlow::Use::around, "setupAround", "setupAroundHint"},
    {InitialProfileFlow::Use::emergency, "setupEmergency", ""},
    {InitialProfileFlow::Use::quiet, "setupQuiet", ""},
};

// Stops an apply step whose flow is no longer valid.
void check(const std::function<bool()> &live)
{
    if (!live()) {
        throw FeatureAdmissionCancelled();
    }
}

} // namespace

InitialProfileFlowEnvironment InitialProfileFlowEnvironment::of(AppServices &services)
{
    InitialProfileFlowEnvironment environment;
    environment.sociable = lookup<SociableRuntime>(services);
    environment.publicPhoto = lookup<PublicProfilePhotoRuntime>(services);
    environment.bridge = lookup<AndroidDiscoveryService>(services);
    environment.foregroundFocus = [&services] {
        return services.contains<ForegroundGate>() && services.read<ForegroundGate>().appHasForegroundFocus();
    };
    if (services.contains<ApplicationState>()) {
        environment.lifecycle = &services.read<ApplicationState>();
    }
    return environment;
}

// ExistingSettingTile

ExistingSettingTile::ExistingSettingTile(Inputs inputs, QObject *parent) : QObject(parent), inputs_(std::move(inputs))
{
}

bool ExistingSettingTile::value() const
{
    return inputs_.value && inputs_.value();
}

bool ExistingSettingTile::usable() const
{
    return inputs_.usable && inputs_.usable();
}

bool ExistingSettingTile::current() const
{
    return usable() && inputs_.context && inputs_.context() && inputs_.valid && inputs_.valid();
}

void ExistingSettingTile::change(bool value)
{
    saveValue(value);
}

void ExistingSettingTile::retry()
{
    if (retryEnabled()) {
        saveValue(*remembered_);
    }
}

QCoro::Task<> ExistingSettingTile::saveValue(bool value)
{
    if (!current() || saving_) {
        co_return;
    }
    QPointer<ExistingSettingTile> self(this);
    saving_ = true;
    failed_ = false;
    remembered_ = value;
    Q_EMIT changed();
    bool failed = false;
    try {
        QCoro::Task<> saving = inputs_.save(value);
        co_await saving;
    } catch (...) {
        qCWarning(lcPages).noquote() << "A setting of the profile flow could not be saved:"
                                     << wendl::describeException(std::current_exception());
        failed = true;
    }
    if (!self) {
        co_return;
    }
    failed_ = failed;
    saving_ = false;
    Q_EMIT changed();
}

// InitialProfileFlow

InitialProfileFlow::InitialProfileFlow(QObject *parent) : QObject(parent) {}

InitialProfileFlow::~InitialProfileFlow()
{
    mounted_ = false;
    _retireActions();
    for (const QMetaObject::Connection &connection : std::as_const(connections_)) {
        disconnect(connection);
    }
}

void InitialProfileFlow::componentComplete()
{
    try {
        AppServices &services = AppServiceContext::services(this);
        attach(services.readShared<LoginController>(), InitialProfileFlowEnvironment::of(services));
    } catch (...) {
        qCCritical(lcPages).noquote() << "Failed to attach the profile flow to its services:"
                                       << wendl::describeException(std::current_exception());
    }
}

void InitialProfileFlow::attach(std::shared_ptr<LoginController> controller, InitialProfileFlowEnvironment environment)
{
    login_ = std::move(controller);
    environment_ = std::move(environment);
    if (environment_.lifecycle) {
        lifecycle_ = environment_.lifecycle->resumed();
    }
    observe();
    rebuild();
}

void InitialProfileFlow::observe()
{
    const auto tell = [this] { rebuild(); };
    LoginController *login = login_.get();
    discoverableNotifier_ = login->bindableDiscoverable().addNotifier(tell);
    deviceNotifier_ = login->bindableDeviceId().addNotifier(tell);
    allowedNotifier_ = login->bindableCommunicationAllowed().addNotifier(tell);
    if (AgeGateService *gate = login->ageGate()) {
        revisionNotifier_ = gate->bindableRevision().addNotifier(tell);
    }
    if (environment_.lifecycle) {
        connections_.append(
            connect(environment_.lifecycle, &ApplicationState::resumedChanged, this, &InitialProfileFlow::onLifecycle));
    }
    if (std::shared_ptr<SociableRuntime> runtime = sociable()) {
        connections_.append(connect(&runtime->mode(), &SociableModeService::changed, this, tell));
    }
    if (std::shared_ptr<PublicProfilePhotoRuntime> photo = publicPhoto()) {
        connections_.append(connect(&photo->approval(), &PublicProfilePhotoOwner::changed, this, tell));
    }
}

void InitialProfileFlow::onLifecycle()
{
    lifecycle_ = environment_.lifecycle->resumed();
    if (!*lifecycle_) {
        _retireActions();
        screenToken_ = renew();
        proposalToken_ = renew();
    }
    rebuild();
}

void InitialProfileFlow::rebuild()
{
    rebuildTiles();
    loadSociableRow();
    Q_EMIT changed();
}

void InitialProfileFlow::setProfileSaved(bool saved)
{
    if (profileSaved_ != saved) {
        profileSaved_ = saved;
        rebuild();
    }
}

void InitialProfileFlow::setRouteOnTop(bool onTop)
{
    if (routeOnTop_ != onTop) {
        routeOnTop_ = onTop;
        rebuild();
    }
}

QString InitialProfileFlow::initialNickname() const
{
    return login_ ? login_->username() : QString();
}

QString InitialProfileFlow::initialGender() const
{
    return login_ ? login_->gender() : QString();
}

AgeRevisionToken InitialProfileFlow::revision() const
{
    AgeGateService *gate = login_ ? login_->ageGate() : nullptr;
    return gate ? gate->revision() : AgeRevisionToken();
}

std::shared_ptr<SociableRuntime> InitialProfileFlow::sociable() const
{
    return environment_.sociable ? environment_.sociable() : nullptr;
}

std::shared_ptr<PublicProfilePhotoRuntime> InitialProfileFlow::publicPhoto() const
{
    return environment_.publicPhoto ? environment_.publicPhoto() : nullptr;
}

bool InitialProfileFlow::restricted() const
{
    return !login_ || login_->restrictedContacts();
}

bool InitialProfileFlow::discoverable() const
{
    return login_ && login_->discoverable();
}

// Guards

bool InitialProfileFlow::_current() const
{
    if (!mounted_ || finished_ || !login_ || login_->closed() || !login_->communicationAllowed()) {
        return false;
    }
    if (!account_) {
        account_ = login_->deviceId();
    }
    return login_->deviceId() == *account_;
}

bool InitialProfileFlow::_foreground() const
{
    return _current() && routeOnTop_ && (!lifecycle_ || *lifecycle_) && environment_.foregroundFocus &&
           environment_.foregroundFocus();
}

bool InitialProfileFlow::foreground() const
{
    return _foreground();
}

InitialProfileFlow::PageCapture InitialProfileFlow::capture() const
{
    return {screenToken_, proposalToken_, revision()};
}

bool InitialProfileFlow::pageCurrent(const PageCapture &page) const
{
    return _foreground() && screenToken_ == page.screen && proposalToken_ == page.proposal &&
           revision() == page.revision;
}

bool InitialProfileFlow::screenCurrent(Token screen) const
{
    return _current() && onSettings_ && screenToken_ == screen;
}

bool InitialProfileFlow::proposalCurrent(const PageCapture &page) const
{
    return screenCurrent(page.screen) && proposalToken_ == page.proposal && revision() == page.revision;
}

bool InitialProfileFlow::_proposalPolicyCurrent() const
{
    return proposalPolicy_ && *proposalPolicy_ == revision();
}

bool InitialProfileFlow::_aroundAvailable() const
{
    if (!_current() || restricted()) {
        return false;
    }
    try {
        std::shared_ptr<SociableRuntime> runtime = sociable();
        return runtime && runtime->login() == login_.get() && runtime->current() && runtime->mode().eligible();
    } catch (...) {
        return false;
    }
}

bool InitialProfileFlow::aroundAvailable() const
{
    return _aroundAvailable();
}

// Choices

std::set<InitialProfileFlow::Use> InitialProfileFlow::available() const
{
    std::set<Use> uses{Use::closePeople, Use::emergency};
    if (!restricted()) {
        uses.insert(Use::quiet);
    }
    if (_aroundAvailable()) {
        uses.insert(Use::around);
    }
    return uses;
}

std::set<InitialProfileFlow::Use> InitialProfileFlow::effectiveChoice() const
{
    const std::set<Use> offered = available();
    std::set<Use> effective;
    for (Use use : chosen_) {
        if (offered.count(use)) {
            effective.insert(use);
        }
    }
    return effective;
}

std::optional<InitialProfileFlow::Use> InitialProfileFlow::visibilityChoice() const
{
    const std::set<Use> effective = effectiveChoice();
    const bool around = effective.count(Use::around) > 0;
    const bool quiet = effective.count(Use::quiet) > 0;
    if (around && quiet) {
        return visibility_;
    }
    if (around) {
        return Use::around;
    }
    if (quiet) {
        return Use::quiet;
    }
    return std::nullopt;
}

bool InitialProfileFlow::proposedMode() const
{
    return _proposalPolicyCurrent() && discoverable() && _aroundAvailable() && modeProposal_.value_or(false);
}

bool InitialProfileFlow::visibilityEditable(SociableRuntime *runtime) const
{
    if (!discoverable() || !runtime) {
        return true;
    }
    const SociableModeService &mode = runtime->mode();
    return mode.known() && !mode.enabled() && !mode.readInFlight() && !(mode.changePending() && !mode.hasFailure());
}

// What the pages show

QVariantList InitialProfileFlow::useRows() const
{
    const std::set<Use> offered = available();
    QVariantList rows;
    for (const UseText &text : kUses) {
        if (!offered.count(text.use)) {
            continue;
        }
        rows.append(QVariantMap{{QStringLiteral("use"), int(text.use)},
                                {QStringLiteral("labelKey"), QString::fromLatin1(text.labelKey)},
                                {QStringLiteral("hintKey"), QString::fromLatin1(text.hintKey)},
                                {QStringLiteral("ticked"), chosen_.count(text.use) > 0}});
    }
    return rows;
}

bool InitialProfileFlow::showCloseAdvice() const
{
    return effectiveChoice().count(Use::closePeople) > 0;
}

bool InitialProfileFlow::showBabyMonitorAdvice() const
{
    // The baby monitor exists on every desktop platform.
    return showCloseAdvice() && !restricted();
}

bool InitialProfileFlow::showVisibilityRadio() const
{
    const std::set<Use> effective = effectiveChoice();
    return effective.count(Use::around) && effective.count(Use::quiet);
}

int InitialProfileFlow::visibilityChoiceValue() const
{
    const std::optional<Use> choice = visibilityChoice();
    return choice ? int(*choice) : -1;
}

bool InitialProfileFlow::showMismatchAdvice() const
{
    const std::optional<Use> choice = visibilityChoice();
    if (choice == Use::around) {
        return !discoverable();
    }
    std::shared_ptr<SociableRuntime> runtime = sociable();
    return choice == Use::quiet && runtime && runtime->mode().enabled();
}

bool InitialProfileFlow::showSociableRow() const
{
    const std::optional<Use> choice = visibilityChoice();
    std::shared_ptr<SociableRuntime> runtime = sociable();
    if (!choice || !runtime || !runtime->current() || restricted()) {
        return false;
    }
    // For a low profile the row stays while its change to off is being saved or has failed.
    const SociableModeService &mode = runtime->mode();
    return choice == Use::around || mode.enabled() || mode.changePending() || mode.hasFailure();
}

bool InitialProfileFlow::sociableRowUsable() const
{
    std::shared_ptr<SociableRuntime> runtime = sociable();
    if (!runtime || applying_) {
        return false;
    }
    return visibilityChoice() == Use::quiet || discoverable() || runtime->mode().enabled();
}

bool InitialProfileFlow::sociableRowValue() const
{
    if (visibilityChoice() == Use::around) {
        return proposedMode();
    }
    std::shared_ptr<SociableRuntime> runtime = sociable();
    return runtime && runtime->mode().enabled();
}

bool InitialProfileFlow::sociableEligible() const
{
    std::shared_ptr<SociableRuntime> runtime = sociable();
    try {
        return runtime && runtime->current() && runtime->mode().eligible();
    } catch (...) {
        return false;
    }
}

bool InitialProfileFlow::sociableRowCurrent() const
{
    std::shared_ptr<SociableRuntime> runtime = sociable();
    return onSettings_ && runtime && runtime->current() && sociableRowUsable() && _foreground();
}

bool InitialProfileFlow::sociableRowBusy() const
{
    std::shared_ptr<SociableRuntime> runtime = sociable();
    if (!runtime) {
        return false;
    }
    const SociableModeService &mode = runtime->mode();
    return sociableLoading_ || mode.readInFlight() || (mode.changePending() && !mode.hasFailure());
}

bool InitialProfileFlow::sociableRowSaving() const
{
    std::shared_ptr<SociableRuntime> runtime = sociable();
    if (!runtime) {
        return false;
    }
    const SociableModeService &mode = runtime->mode();
    return mode.known() && (mode.readInFlight() || (mode.changePending() && !mode.hasFailure()));
}

bool InitialProfileFlow::sociableRowFailed() const
{
    std::shared_ptr<SociableRuntime> runtime = sociable();
    if (!runtime) {
        return false;
    }
    const SociableModeService &mode = runtime->mode();
    return mode.hasFailure() || (sociableLoadFailed_ && !mode.known());
}

bool InitialProfileFlow::sociableRowUnavailable() const
{
    std::shared_ptr<SociableRuntime> runtime = sociable();
    return runtime && runtime->mode().known() && !sociableRowFailed() && !sociableEligible();
}

bool InitialProfileFlow::sociableChangeAllowed(bool value) const
{
    // Turning the mode off stays possible for a user who may no longer turn it on.
    return sociableRowCurrent() && sociable()->mode().known() && !sociableRowBusy() && (!value || sociableEligible());
}

bool InitialProfileFlow::sociableRowSwitchEnabled() const
{
    return sociableChangeAllowed(false) && (sociableEligible() || sociableRowValue());
}

bool InitialProfileFlow::sociableRowRetryEnabled() const
{
    return sociableRowFailed() && !sociableRowBusy() && sociableRowCurrent();
}

void InitialProfileFlow::loadSociableRow()
{
    std::shared_ptr<SociableRuntime> runtime = onSettings_ && showSociableRow() ? sociable() : nullptr;
    if (!runtime || sociableLoadedFor_.lock() == runtime) {
        return;
    }
    sociableLoadedFor_ = runtime;
    sociableLoading_ = true;
    sociableLoadFailed_ = false;
    sociableWrite_.reset();
    readSociableChoice(runtime, false);
}

QCoro::Task<> InitialProfileFlow::readSociableChoice(std::shared_ptr<SociableRuntime> runtime, bool retry)
{
    QPointer<InitialProfileFlow> self(this);
    bool failed = false;
    try {
        SociableModeService &mode = runtime->mode();
        QCoro::Task<> reading = retry ? mode.retryRead() : mode.ready();
        co_await reading;
    } catch (...) {
        qCInfo(lcPages).noquote() << "The sociable choice could not be read:"
                                  << wendl::describeException(std::current_exception());
        failed = true;
    }
    if (!self || sociableLoadedFor_.lock() != runtime) {
        co_return;
    }
    sociableLoading_ = false;
    sociableLoadFailed_ = failed;
    Q_EMIT changed();
}

bool InitialProfileFlow::showPhotoChoice() const
{
    std::shared_ptr<PublicProfilePhotoRuntime> photo = publicPhoto();
    return visibilityChoice() == Use::around && proposedMode() && photo && photo->approval().adultChoicePermitted();
}

bool InitialProfileFlow::showFailure() const
{
    if (!failed_ || !visibilityChoice()) {
        return false;
    }
    std::shared_ptr<SociableRuntime> runtime = sociable();
    return !runtime || !runtime->mode().hasFailure();
}

QString InitialProfileFlow::failureKey() const
{
    return photoFailed_ ? QStringLiteral("socialPublicPhotoFailure") : QStringLiteral("storageUnavailableBody");
}

void InitialProfileFlow::rebuildTiles()
{
    const std::optional<Use> choice = onSettings_ ? visibilityChoice() : std::nullopt;
    const auto key = [](const char *name, std::optional<Use> use, Token token) {
        return QStringLiteral("%1/%2/%3").arg(QLatin1String(name)).arg(use ? int(*use) : -1).arg(token);
    };
    const auto context = [this, login = login_.get(), account = login_ ? login_->deviceId() : QString()] {
        return routeOnTop_ && login == login_.get() && !login->closed() && login->communicationAllowed() &&
               login->deviceId() == account && (!lifecycle_ || *lifecycle_) && environment_.foregroundFocus &&
               environment_.foregroundFocus();
    };

    const QString visibilityKey = choice ? key("setup-visibility", choice, proposalToken_) : QString();
    if ((visibilityTile_ ? visibilityTile_->key() : QString()) != visibilityKey) {
        if (visibilityTile_) {
            visibilityTile_->deleteLater();
            visibilityTile_ = nullptr;
        }
        if (choice) {
            const bool around = choice == Use::around;
            const PageCapture page = capture();
            ExistingSettingTile::Inputs inputs;
            inputs.key = visibilityKey;
            inputs.titleKey = around ? QStringLiteral("areaVisible") : QStringLiteral("setupQuiet");
            inputs.value = [this, around] { return around ? discoverable() : !discoverable(); };
            inputs.usable = [this] { return !applying_ && visibilityEditable(sociable().get()); };
            inputs.save = [login = login_, around](bool value) { return login->saveDiscoverability(around ? value : !value); };
            inputs.valid = [this, page] {
                return proposalCurrent(page) && !restricted() && visibilityEditable(sociable().get());
            };
            inputs.context = context;
            visibilityTile_ = new ExistingSettingTile(std::move(inputs), this);
            connect(visibilityTile_, &ExistingSettingTile::changed, this, &InitialProfileFlow::changed);
        }
    }

    std::shared_ptr<AndroidDiscoveryService> bridge = environment_.bridge ? environment_.bridge() : nullptr;
    const bool background = onSettings_ && effectiveChoice().count(Use::emergency) && bridge && bridge->supported();
    const QString backgroundKey = background ? key("setup-background", std::nullopt, screenToken_) : QString();
    if ((backgroundTile_ ? backgroundTile_->key() : QString()) != backgroundKey) {
        if (backgroundTile_) {
            backgroundTile_->deleteLater();
            backgroundTile_ = nullptr;
        }
        if (background) {
            const Token screen = screenToken_;
            ExistingSettingTile::Inputs inputs;
            inputs.key = backgroundKey;
            inputs.titleKey = QStringLiteral("backgroundDiscoveryLabel");
            inputs.subtitleKey = QStringLiteral("setupBackgroundBattery");
            inputs.value = [bridge] { return bridge->backgroundAllowed(); };
            inputs.usable = [bridge] { return bridge->uiAttached(); };
            inputs.save = [this, bridge](bool value) {
                return bridge->setBackgroundAllowed(value, AppLocalizations::of(this));
            };
            inputs.valid = [this, screen] { return screenCurrent(screen); };
            inputs.context = context;
            backgroundTile_ = new ExistingSettingTile(std::move(inputs), this);
            connect(backgroundTile_, &ExistingSettingTile::changed, this, &InitialProfileFlow::changed);
        }
    }
}

// Actions

void InitialProfileFlow::profileFormSaved()
{
    if (_current()) {
        Q_EMIT profileSavedRequested();
    }
}

void InitialProfileFlow::toggle(int use)
{
    _toggle(static_cast<Use>(use));
}

void InitialProfileFlow::_toggle(Use use)
{
    if (!_foreground() || applying_ || !available().count(use)) {
        return;
    }
    if (!chosen_.erase(use)) {
        chosen_.insert(use);
    }
    visibility_.reset();
    proposalToken_ = renew();
    modeProposal_.reset();
    photoProposal_ = false;
    failed_ = false;
    selectionFeedback();
    rebuild();
}

void InitialProfileFlow::pressContinue()
{
    if (!continueEnabled()) {
        return;
    }
    if (effectiveChoice().empty()) {
        _finish();
    } else {
        _showSettings();
    }
}

void InitialProfileFlow::skip()
{
    if (skipEnabled()) {
        _finish();
    }
}

void InitialProfileFlow::_showSettings()
{
    if (!_foreground() || applying_) {
        return;
    }
    if (effectiveChoice().empty()) {
        _finish();
        return;
    }
    screenToken_ = renew();
    proposalToken_ = renew();
    onSettings_ = true;
    _seedProposal();
    rebuild();
}

void InitialProfileFlow::_seedProposal()
{
    failed_ = false;
    proposalPolicy_ = revision();
    modeProposal_.reset();
    if (visibilityChoice() == Use::around && _aroundAvailable()) {
        modeProposal_ = true;
    }
    std::shared_ptr<PublicProfilePhotoRuntime> photo = publicPhoto();
    photoProposal_ = modeProposal_.value_or(false) && photo && photo->approval().adultChoicePermitted();
}

void InitialProfileFlow::chooseVisibility(int use)
{
    _chooseVisibility(static_cast<Use>(use));
}

void InitialProfileFlow::_chooseVisibility(Use use)
{
    if (!_foreground() || !onSettings_ || applying_ || visibility_ == use) {
        return;
    }
    proposalToken_ = renew();
    visibility_ = use;
    _seedProposal();
    rebuild();
}

void InitialProfileFlow::changeModeProposal(bool value)
{
    const PageCapture page = capture();
    _changeModeProposal(value, [this, page] { return proposalCurrent(page); });
}

void InitialProfileFlow::_changeModeProposal(bool value, const std::function<bool()> &valid)
{
    if (!_foreground() || applying_ || !valid() || !_aroundAvailable()) {
        return;
    }
    if (!_proposalPolicyCurrent()) {
        photoProposal_ = false;
    }
    proposalPolicy_ = revision();
    modeProposal_ = value;
    proposalToken_ = renew();
    failed_ = false;
    rebuild();
}

void InitialProfileFlow::changePhotoProposal(bool value)
{
    const PageCapture page = capture();
    _changePhotoProposal(value, [this, page] { return proposalCurrent(page); });
}

void InitialProfileFlow::_changePhotoProposal(bool value, const std::function<bool()> &valid)
{
    std::shared_ptr<PublicProfilePhotoRuntime> photo = publicPhoto();
    if (!_foreground() || applying_ || !valid() || !proposedMode() || !photo ||
        !photo->approval().adultChoicePermitted()) {
        return;
    }
    photoProposal_ = value;
    proposalToken_ = renew();
    failed_ = false;
    selectionFeedback();
    rebuild();
}

void InitialProfileFlow::changeSociableMode(bool value)
{
    std::shared_ptr<SociableRuntime> runtime = sociable();
    if (!sociableChangeAllowed(value)) {
        return;
    }
    sociableWrite_ = value;
    const PageCapture page = capture();
    QPointer<InitialProfileFlow> self(this);
    auto action = std::make_shared<SocialProfileAction>([self, page] { return self && self->proposalCurrent(page); });
    actions_.insert(action);
    [](std::shared_ptr<SociableRuntime> runtime, bool value, SocialProfileActionPtr action,
       QPointer<InitialProfileFlow> self) -> QCoro::Task<> {
        try {
            QCoro::Task<bool> setting = runtime->mode().setEnabled(value, action);
            co_await setting;
        } catch (...) {
            // The mode service records its own failure, which its row shows.
            qCInfo(lcPages).noquote() << "Sociable mode was not changed:"
                                      << wendl::describeException(std::current_exception());
        }
        action->retire();
        if (self) {
            self->actions_.erase(action);
        }
    }(runtime, value, action, self);
}

void InitialProfileFlow::retrySociableRow()
{
    if (!sociableRowRetryEnabled()) {
        return;
    }
    if (visibilityChoice() == Use::around) {
        retry();
        return;
    }
    std::shared_ptr<SociableRuntime> runtime = sociable();
    if (runtime->mode().known()) {
        changeSociableMode(sociableWrite_.value_or(false));
        return;
    }
    sociableLoading_ = true;
    sociableLoadFailed_ = false;
    Q_EMIT changed();
    readSociableChoice(runtime, true);
}

void InitialProfileFlow::pressFinish()
{
    if (!finishEnabled()) {
        return;
    }
    const PageCapture page = capture();
    _applyChoices([this, page] { return pageCurrent(page); });
}

void InitialProfileFlow::retry()
{
    if (!finishEnabled()) {
        return;
    }
    const PageCapture page = capture();
    _applyChoices([this, page] { return proposalCurrent(page); }, true);
}

QCoro::Task<> InitialProfileFlow::applyNow(bool retry)
{
    const PageCapture page = capture();
    if (retry) {
        return _applyChoices([this, page] { return proposalCurrent(page); }, true);
    }
    return _applyChoices([this, page] { return pageCurrent(page); });
}

QCoro::Task<> InitialProfileFlow::_applyChoices(std::function<bool()> pageCheck, bool retry)
{
    if (!_current() || !onSettings_ || applying_ || !pageCheck() || !_foreground()) {
        co_return;
    }
    if (failed_ && !retry) {
        _finish();
        co_return;
    }
    std::shared_ptr<SociableRuntime> runtime = sociable();
    if (!runtime || visibilityChoice() != Use::around || !_proposalPolicyCurrent() || !_aroundAvailable() ||
        !discoverable()) {
        _finish();
        co_return;
    }

    const Token screen = screenToken_;
    const Token proposal = proposalToken_;
    const Token token = renew();
    applyToken_ = token;
    actionToken_ = token;
    const bool mode = proposedMode();
    const bool photoWanted = photoProposal_;
    std::shared_ptr<PublicProfilePhotoRuntime> photo = publicPhoto();
    applying_ = true;
    failed_ = false;
    photoFailed_ = false;
    rebuild();

    QPointer<InitialProfileFlow> self(this);
    const std::function<bool()> live = [self, pageCheck, screen, proposal, token, runtime] {
        if (!self) {
            return false;
        }
        InitialProfileFlow &flow = *self;
        return pageCheck() && flow._foreground() && flow.onSettings_ && flow.screenToken_ == screen &&
               flow.proposalToken_ == proposal && flow.actionToken_ == token && flow._proposalPolicyCurrent() &&
               flow.sociable() == runtime && runtime->current() && flow.visibilityChoice() == Use::around &&
               flow.discoverable() && flow._aroundAvailable();
    };
    std::vector<SocialProfileActionPtr> mine;
    const auto newAction = [&] {
        auto action = std::make_shared<SocialProfileAction>(live);
        mine.push_back(action);
        actions_.insert(action);
        return action;
    };

    bool photoReached = false;
    bool failed = false;
    try {
        check(live);
        SociableModeService &service = runtime->mode();
        if (retry && !service.known()) {
            QCoro::Task<> reading = service.retryRead();
            co_await reading;
        } else {
            QCoro::Task<> reading = service.ready();
            co_await reading;
        }
        check(live);
        if (service.readInFlight() || (service.changePending() && !service.hasFailure())) {
            throw FeatureAdmissionCancelled();
        }
        if (mode != service.enabled() || service.hasFailure()) {
            QCoro::Task<bool> setting = service.setEnabled(mode, newAction());
            co_await setting;
        }
        check(live);
        if (mode && photoWanted) {
            photoReached = true;
            if (!photo || photo != publicPhoto() || !photo->current() || !photo->approval().adultChoicePermitted()) {
                throw FeatureAdmissionCancelled();
            }
            QCoro::Task<> ready = photo->ready();
            co_await ready;
            check(live);
            if (!photo->approval().approved()) {
                QCoro::Task<> withdrawing = photo->approval().withdraw();
                co_await withdrawing;
                check(live);
                if (photo != publicPhoto() || !photo->current()) {
                    throw FeatureAdmissionCancelled();
                }
                QCoro::Task<> approving = photo->approval().approve(newAction());
                co_await approving;
            }
            check(live);
        } else if (photo && photo->approval().known() &&
                   (photo->approval().approved() || photo->approval().hasFailure())) {
            QCoro::Task<> withdrawing = photo->approval().withdraw();
            co_await withdrawing;
            check(live);
        }
        selectionFeedback();
        _finish();
    } catch (...) {
        qCInfo(lcPages).noquote() << "The profile flow's choices were not applied:"
                                  << wendl::describeException(std::current_exception());
        failed = true;
    }
    if (failed && self && self->actionToken_ == token && self->screenToken_ == screen &&
        self->proposalToken_ == proposal) {
        failed_ = true;
        photoFailed_ = photoReached;
    }
    for (const SocialProfileActionPtr &action : mine) {
        action->retire();
        if (self) {
            actions_.erase(action);
        }
    }
    if (self && applyToken_ == token) {
        applyToken_.reset();
        applying_ = false;
    }
    if (self) {
        rebuild();
    }
}

void InitialProfileFlow::_finish()
{
    if (!_foreground()) {
        return;
    }
    finished_ = true;
    _retireActions();
    screenToken_ = renew();
    proposalToken_ = renew();
    rebuild();
    Q_EMIT finishedRequested();
}

void InitialProfileFlow::back()
{
    _back();
}

void InitialProfileFlow::_back()
{
    if (!_current()) {
        return;
    }
    _retireActions();
    if (onSettings_) {
        screenToken_ = renew();
        proposalToken_ = renew();
        onSettings_ = false;
        rebuild();
    } else {
        Q_EMIT backRequested();
    }
}

void InitialProfileFlow::_retireActions()
{
    actionToken_ = renew();
    for (const SocialProfileActionPtr &action : actions_) {
        action->retire();
    }
    actions_.clear();
}

// Layout

qreal InitialProfileFlow::buttonHeight(const QString &label, qreal width) const
{
    QFont font;
    qreal scale = 1.0;
    if (QQmlEngine *engine = qmlEngine(this)) {
        ThemeController *theme = ThemeController::of(*engine);
        font = theme->labelLarge();
        scale = theme->textScale();
    } else {
        font.setPixelSize(ThemeController::kLabelLargeSize);
    }
    font.setPixelSize(qMax(1, qRound(font.pixelSize() * scale)));
    QTextLayout layout(label, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal height = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(qMax<qreal>(1, width));
        height += line.height();
    }
    layout.endLayout();
    return qMax<qreal>(48, height + 32);
}

bool InitialProfileFlow::compactActionArea(qreal available, qreal mainButtonHeight,
                                           std::optional<qreal> skipButtonHeight)
{
    return available < mainButtonHeight + 32 + skipButtonHeight.value_or(0) + 48;
}

bool InitialProfileFlow::compact(qreal available, qreal mainButtonHeight, qreal skipButtonHeight) const
{
    return compactActionArea(available, mainButtonHeight,
                             onSettings_ ? std::nullopt : std::optional<qreal>(skipButtonHeight));
}

} // namespace wendloper
