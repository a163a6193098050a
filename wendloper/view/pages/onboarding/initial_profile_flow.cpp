/*
 * Runs a profile setup flow of two pages for QML, one to pick uses and one to settle the matching
 * settings, and writes the outcome to the services. The view getters gather facts from the login,
 * sociable, photo and bridge services and hand them to decide functions; rebuild() then refreshes
 * tiles and layout and emits changed(). attach() has to come first, since without a login the
 * guards refuse actions. The sociable mode and photo can stay mere proposals until _applyChoices()
 * writes them. Because writes are coroutines, tokens captured at the start are compared again
 * after waits, and renewing a token makes older work stale.
 */
#include "view/pages/onboarding/initial_profile_flow.h"

#include "controller/app_service_context.h"
#include "controller/locale_controller.h"
#include "controller/theme_controller.h"
#include "l10n/generated/app_localizations.h"
#include "platform/application_state.h"
#include "platform/foreground_gate.h"
#include "service/relay/android_discovery_service.h"
#include "service/core/app_services.h"
#include "service/storage/feature_store.h"
#include "service/account/login_controller.h"
#include "service/social/public_profile_photo_runtime.h"
#include "service/social/sociable_runtime.h"
#include "platform/haptics.h"
#include "view/pages/root/pages_log.h"
#include "view/widgets/page_model.h"

#include "core/errors.h"

#include <QQmlEngine>
#include <QTextLayout>

#include <algorithm>

namespace wendloper {

namespace {

// Stops an apply step whose flow is no longer valid.
void check(const std::function<bool()> &live)
{
    if (!live()) {
        throw FeatureAdmissionCancelled();
    }
}

// Asks contains() before reading, so an unregistered service becomes a null pointer and the flow
// can run without it.
template<typename T>
std::shared_ptr<T> registered(AppServices &services)
{
    return services.contains<T>() ? services.readShared<T>() : nullptr;
}

} // namespace

// Any of these services may be null afterwards, so users of the environment test before
// dereferencing.
InitialProfileFlowEnvironment InitialProfileFlowEnvironment::of(AppServices &services)
{
    InitialProfileFlowEnvironment environment;
    environment.sociable = registered<SociableRuntime>(services);
    environment.publicPhoto = registered<PublicProfilePhotoRuntime>(services);
    environment.bridge = registered<AndroidDiscoveryService>(services);
    // The closure shares ownership of the gate. With no gate registered it answers false, which
    // makes _foreground() false and blocks the actions that depend on it.
    environment.foregroundFocus = [gate = registered<ForegroundGate>(services)] {
        return gate && gate->appHasForegroundFocus();
    };
    environment.lifecycle = registered<ApplicationState>(services);
    environment.haptics = registered<Haptics>(services);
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

// The condition for starting a save: the control is usable, the surrounding page and account still
// match, and the captured proposal or screen is still valid. A missing callback counts as no.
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

// A QCoro task starts at once and runs on when its Task is discarded, which is how change() and
// retry() use it. Errors are therefore caught inside, as no caller would see them.
QCoro::Task<> ExistingSettingTile::saveValue(bool value)
{
    // A second change during a running save is dropped, not queued.
    if (!current() || saving_) {
        co_return;
    }
    // The tile can be deleted during the wait, for instance when rebuildTiles() replaces it, so
    // members are touched afterwards only if this pointer is still set.
    QPointer<ExistingSettingTile> self(this);
    saving_ = true;
    failed_ = false;
    // Kept for retry(): if saving true fails, retry() saves true again, whatever value() reports
    // by then.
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

InitialProfileFlow::InitialProfileFlow(QObject *parent)
    : QObject(parent), texts_(lookupAppLocalizations(AppLocale(u"en")))
{
    // Needs texts_, which the constructor fills with the English catalogue so that labels can be
    // measured before componentComplete() finds the real locale.
    updateLayout();
}

InitialProfileFlow::~InitialProfileFlow()
{
    mounted_ = false;
    _retireActions();
    // ~QObject would drop these connections too, but only after this class's members are gone.
    // Cutting them here keeps a late signal from reaching a half-destroyed flow.
    for (const QMetaObject::Connection &connection : std::as_const(connections_)) {
        disconnect(connection);
    }
}

// Text and theme changes alter label heights, so they rerun the layout alone; the tiles do not
// depend on them. Attaching to the services comes last and ends in the first full rebuild.
void InitialProfileFlow::componentComplete()
{
    const auto relayout = [this] {
        updateLayout();
        Q_EMIT changed();
    };
    if (LocaleController *locale = LocaleController::of(this)) {
        texts_ = locale->catalogue();
        connect(locale, &LocaleController::localeChanged, this, [this, locale, relayout] {
            texts_ = locale->catalogue();
            relayout();
        });
    }
    if (QQmlEngine *engine = qmlEngine(this)) {
        ThemeController *theme = ThemeController::of(*engine);
        connect(theme, &ThemeController::textScaleChanged, this, relayout);
        connect(theme, &ThemeController::themeChanged, this, relayout);
    }
    // No exception may leave QML's construction.
    PageModel::attach(
        this, lcPages, "Failed to attach the profile flow to its services:",
        [&](AppServices &services) {
            attach(services.readShared<LoginController>(), InitialProfileFlowEnvironment::of(services));
        });
}

// The controller must not be null, because observe() dereferences it. lifecycle_ is read before
// rebuild(), whose guards use it; it stays empty without an ApplicationState, and the guards then
// count the application as resumed.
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
    // addNotifier() does not call back on registration, so attach() calls rebuild() itself after
    // observing. The notifiers are kept in members because destroying one ends its observation.
    const auto tell = [this] { rebuild(); };
    LoginController *login = login_.get();
    discoverableNotifier_ = login->bindableDiscoverable().addNotifier(tell);
    deviceNotifier_ = login->bindableDeviceId().addNotifier(tell);
    allowedNotifier_ = login->bindableCommunicationAllowed().addNotifier(tell);
    if (AgeGateService *gate = login->ageGate()) {
        revisionNotifier_ = gate->bindableRevision().addNotifier(tell);
    }
    if (environment_.lifecycle) {
        connections_.append(connect(environment_.lifecycle.get(), &ApplicationState::resumedChanged, this,
                                    &InitialProfileFlow::onLifecycle));
    }
    if (environment_.sociable) {
        connections_.append(connect(&environment_.sociable->mode(), &SociableModeService::changed, this, tell));
    }
    if (environment_.publicPhoto) {
        connections_.append(
            connect(&environment_.publicPhoto->approval(), &PublicProfilePhotoOwner::changed, this, tell));
    }
}

void InitialProfileFlow::onLifecycle()
{
    lifecycle_ = environment_.lifecycle->resumed();
    // Leaving the resumed state cancels running work for good: the renewed tokens do not match old
    // captures even after the application resumes. Resuming itself renews nothing and just
    // rebuilds.
    if (!*lifecycle_) {
        _retireActions();
        screenToken_ = renew();
        proposalToken_ = renew();
    }
    rebuild();
}

// Tiles come first and the signal last, so listeners read a finished state. Tile signals are
// forwarded to changed() and not to this method, which keeps a tile's own update from starting
// another rebuild.
void InitialProfileFlow::rebuild()
{
    rebuildTiles();
    updateLayout();
    Q_EMIT changed();
}

void InitialProfileFlow::setProfileSaved(bool saved)
{
    if (profileSaved_ != saved) {
        profileSaved_ = saved;
        rebuild();
    }
}

// Being covered by another route makes _foreground() false but, unlike onLifecycle(), retires no
// action and renews no token.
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

QString InitialProfileFlow::titleKey() const
{
    return onSettings_ ? QStringLiteral("setupSettingsTitle") : QStringLiteral("setupUseTitle");
}

// Without a login or an age gate this is a default token, so two such readings compare equal and
// proposals do not lapse.
AgeRevisionToken InitialProfileFlow::revision() const
{
    AgeGateService *gate = login_ ? login_->ageGate() : nullptr;
    return gate ? gate->revision() : AgeRevisionToken();
}

// Errs on the strict side: with no login the user counts as restricted.
bool InitialProfileFlow::restricted() const
{
    return !login_ || login_->restrictedContacts();
}

bool InitialProfileFlow::discoverable() const
{
    return login_ && login_->discoverable();
}

bool InitialProfileFlow::photoPermitted() const
{
    return environment_.publicPhoto && environment_.publicPhoto->approval().adultChoicePermitted();
}

// A snapshot of the runtime; without one the default facts are returned. ownLogin compares
// pointers, so a runtime bound to another controller is told apart even if its account were the
// same.
SociableFacts InitialProfileFlow::sociableFacts() const
{
    SociableFacts facts;
    SociableRuntime *runtime = environment_.sociable.get();
    if (!runtime) {
        return facts;
    }
    facts.present = true;
    facts.ownLogin = runtime->login() == login_.get();
    facts.current = runtime->current();
    SociableModeService &mode = runtime->mode();
    // Eligibility is asked only of a current runtime, and an exception counts as not eligible, so
    // the view getters do not throw for it.
    if (facts.current) {
        try {
            facts.eligible = mode.eligible();
        } catch (...) {
            facts.eligible = false;
        }
    }
    facts.known = mode.known();
    facts.enabled = mode.enabled();
    facts.reading = mode.readInFlight();
    facts.changePending = mode.changePending();
    facts.failure = mode.hasFailure();
    return facts;
}

// Guards

bool InitialProfileFlow::_current() const
{
    if (!mounted_ || finished_ || !login_ || login_->closed() || !login_->communicationAllowed()) {
        return false;
    }
    // The first successful check pins the account. If the device id was A then and is B later,
    // this returns false from then on, so choices made for A are not written for B.
    if (!account_) {
        account_ = login_->deviceId();
    }
    return login_->deviceId() == *account_;
}

// Stricter than _current(): the route must be on top, the application resumed if its state is
// known, and the focus callback present and true. User actions that change or finish the flow ask
// this.
bool InitialProfileFlow::_foreground() const
{
    return _current() && routeOnTop_ && (!lifecycle_ || *lifecycle_) && environment_.foregroundFocus &&
           environment_.foregroundFocus();
}

InitialProfileFlow::PageCapture InitialProfileFlow::capture() const
{
    return {screenToken_, proposalToken_, revision()};
}

// Unlike proposalCurrent(), this requires the foreground but does not itself ask for the settings
// page.
bool InitialProfileFlow::pageCurrent(const PageCapture &page) const
{
    return _foreground() && screenToken_ == page.screen && proposalToken_ == page.proposal &&
           revision() == page.revision;
}

// Leaves out the proposal token and the age revision, so the background tile that uses it survives
// changes of the proposal.
bool InitialProfileFlow::screenCurrent(Token screen) const
{
    return _current() && onSettings_ && screenToken_ == screen;
}

bool InitialProfileFlow::proposalCurrent(const PageCapture &page) const
{
    return screenCurrent(page.screen) && proposalToken_ == page.proposal && revision() == page.revision;
}

// proposalPolicy_ holds the age revision under which the proposal was made. Once the revision
// moves on, the proposal no longer counts until it is seeded or changed again.
bool InitialProfileFlow::_proposalPolicyCurrent() const
{
    return proposalPolicy_ && *proposalPolicy_ == revision();
}

bool InitialProfileFlow::_aroundAvailable() const
{
    if (!_current() || restricted()) {
        return false;
    }
    const SociableFacts facts = sociableFacts();
    return facts.present && facts.ownLogin && facts.current && facts.eligible;
}

std::optional<ProfileUse> InitialProfileFlow::visibilityChoice() const
{
    return decideVisibilityChoice(uses().effective, visibility_);
}

bool InitialProfileFlow::proposedMode() const
{
    return proposedModeCounts(_proposalPolicyCurrent(), discoverable(), _aroundAvailable(), modeProposal_);
}

// What the pages show

UsesView InitialProfileFlow::uses() const
{
    return decideUsesPage({restricted(), _aroundAvailable(), chosen_});
}

SettingsView InitialProfileFlow::settings() const
{
    SettingsInputs in;
    in.effective = uses().effective;
    in.picked = visibility_;
    in.restricted = restricted();
    in.discoverable = discoverable();
    in.applying = applying_;
    in.failed = failed_;
    in.photoFailed = photoFailed_;
    in.proposedMode = proposedMode();
    in.photoPermitted = photoPermitted();
    in.bridgeSupported = environment_.bridge && environment_.bridge->supported();
    in.sociable = sociableFacts();
    return decideSettingsPage(in);
}

SociableRowView InitialProfileFlow::sociableRow() const
{
    SociableRowInputs in;
    in.choice = visibilityChoice();
    in.sociable = sociableFacts();
    in.restricted = restricted();
    in.discoverable = discoverable();
    in.applying = applying_;
    in.proposedMode = proposedMode();
    // The tile reads the stored choice; the row follows its read.
    in.loading = sociableTile_ && sociableTile_->loading();
    in.loadFailed = sociableTile_ && sociableTile_->readFailed();
    in.live = onSettings_ && _foreground();
    return decideSociableRow(in);
}

QVariantList InitialProfileFlow::useRows() const
{
    QVariantList rows;
    for (const UseRow &row : uses().rows) {
        rows.append(QVariantMap{{QStringLiteral("use"), int(row.use)},
                                {QStringLiteral("labelKey"), row.labelKey},
                                {QStringLiteral("hintKey"), row.hintKey},
                                {QStringLiteral("ticked"), row.ticked}});
    }
    return rows;
}

// Empty unless the settings page asks for a radio choice. While visibility_ is unset neither row
// is checked. The int under "use" is what chooseVisibility() takes back.
QVariantList InitialProfileFlow::visibilityRows() const
{
    if (!settings().visibilityRadio) {
        return {};
    }
    QVariantList rows;
    for (const ProfileUse use : {ProfileUse::around, ProfileUse::quiet}) {
        rows.append(QVariantMap{{QStringLiteral("use"), int(use)},
                                {QStringLiteral("labelKey"), QString::fromLatin1(profileUseLabelKey(use))},
                                {QStringLiteral("checked"), visibility_ == use}});
    }
    return rows;
}

// Keeps one tile as long as its key stays the same and replaces it when the choice or the proposal
// token changes. Called from rebuildTiles(), which supplies the key builder.
void InitialProfileFlow::rebuildSociableTile(const SettingsView &view,
                                             const std::function<QString(const char *, std::optional<ProfileUse>, Token)> &key)
{
    const bool shown = environment_.sociable && view.choice && sociableRow().shown;
    const QString sociableKey = shown ? key("setup-sociable", view.choice, proposalToken_) : QString();
    if (sociableTileKey_ != sociableKey) {
        if (sociableTile_) {
            // Deletion is deferred because the tile may be the caller: its change callback can
            // reach changeModeProposal(), which renews the token and rebuilds while the tile is
            // still on the stack.
            sociableTile_->deleteLater();
            sociableTile_ = nullptr;
        }
        sociableTileKey_ = sociableKey;
    }
    if (!shown) {
        return;
    }
    // The row works on the proposal or on the real setting through the flow's own change and
    // retry; the tile shows it and keeps its actions to the page's turn.
    SociableModeTile::Config config;
    config.runtime = environment_.sociable;
    config.active = onSettings_;
    // Evaluated when the tile asks, whereas config.value below is a snapshot. That snapshot is why
    // an existing tile is configured again on each rebuild.
    config.currentness = [this] {
        const SociableRowView row = sociableRow();
        return row.canTurnOff || row.retryEnabled;
    };
    config.value = sociableRow().value;
    config.change = [this](bool value) { changeSociable(value); };
    config.retry = [this] { retrySociable(); };
    if (sociableTile_) {
        sociableTile_->configure(std::move(config));
        return;
    }
    // A new tile starts without a remembered write, so a retry before any change falls back to
    // false in retrySociable().
    sociableWrite_.reset();
    SociableModeTile::Surroundings surroundings;
    surroundings.haptics = environment_.haptics.get();
    surroundings.foreground = environment_.foregroundFocus;
    surroundings.lifecycle = environment_.lifecycle;
    sociableTile_ = new SociableModeTile(std::move(config), std::move(surroundings), this);
    // Connected before start(), so that signals sent while starting reach the page. The member is
    // set by then too, because sociableRow() reads loading and failure from it.
    connect(sociableTile_, &SociableModeTile::changed, this, &InitialProfileFlow::changed);
    sociableTile_->start();
}

void InitialProfileFlow::rebuildTiles()
{
    const SettingsView view = onSettings_ ? settings() : SettingsView();
    const std::optional<ProfileUse> choice = view.visibilitySwitch ? view.choice : std::nullopt;
    // The key decides whether a tile is kept. With no use given the middle part is -1: for screen
    // token 12 the background tile gets "setup-background/-1/12".
    const auto key = [](const char *name, std::optional<ProfileUse> use, Token token) {
        return QStringLiteral("%1/%2/%3").arg(QLatin1String(name)).arg(use ? int(*use) : -1).arg(token);
    };
    // Ties a tile to the login and account present when it was built. The raw pointer is compared
    // with login_ before it is dereferenced, so a controller that has been replaced is not
    // touched.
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
            const bool around = choice == ProfileUse::around;
            // The capture belongs to the proposal token in the key. When that token is renewed the
            // key differs, and the new tile gets a new capture; with the old one, valid would
            // refuse its saves.
            const PageCapture page = capture();
            ExistingSettingTile::Inputs inputs;
            inputs.key = visibilityKey;
            inputs.titleKey = around ? QStringLiteral("areaVisible") : QStringLiteral("setupQuiet");
            // One stored setting serves both tiles, and the quiet tile shows its inverse:
            // switching quiet on passes true and saves discoverability as false.
            inputs.value = [this, around] { return around ? discoverable() : !discoverable(); };
            inputs.usable = [this] { return !applying_ && visibilityEditable(discoverable(), sociableFacts()); };
            inputs.save = [login = login_, around](bool value) { return login->saveDiscoverability(around ? value : !value); };
            inputs.valid = [this, page] {
                return proposalCurrent(page) && !restricted() && visibilityEditable(discoverable(), sociableFacts());
            };
            inputs.context = context;
            visibilityTile_ = new ExistingSettingTile(std::move(inputs), this);
            connect(visibilityTile_, &ExistingSettingTile::changed, this, &InitialProfileFlow::changed);
        }
    }

    rebuildSociableTile(view, key);

    std::shared_ptr<AndroidDiscoveryService> bridge = environment_.bridge;
    const bool background = view.backgroundSwitch && bridge;
    // Built on the screen token, not the proposal token, so changing a proposal does not replace
    // this tile or disturb a save in progress.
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

// Layout

const AppLocalizations &InitialProfileFlow::texts() const
{
    return *texts_;
}

// Lays the text out line by line at the given width and sums the line heights, which lets a long
// translation or large text scale grow the button.
qreal InitialProfileFlow::labelHeight(const QString &label, qreal width) const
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
    // The scaled size is rounded to whole pixels: 14 at scale 1.3 gives 18.2, hence 18. The lower
    // bound keeps the size positive, as QFont requires.
    font.setPixelSize(qMax(1, qRound(font.pixelSize() * scale)));
    QTextLayout layout(label, font);
    QTextOption option;
    // Falls back to breaking inside a word, so a single long word does not run past the width and
    // hide a needed line.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal height = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        height += line.height();
    }
    layout.endLayout();
    return height;
}

// The skip label is measured at two widths because it can also stand at the top, where the width
// differs. The main label depends on onSettings_, so changing page needs a new layout.
void InitialProfileFlow::updateLayout()
{
    const QString main = onSettings_ ? texts().finishProfile() : texts().bleContinue();
    const QString skip = texts().setupSkip();
    SetupLayoutInputs in;
    in.width = layoutWidth_;
    in.height = layoutHeight_;
    in.onSettings = onSettings_;
    in.mainLabelHeight = labelHeight(main, setupLabelWidth(layoutWidth_));
    in.skipLabelHeight = labelHeight(skip, setupLabelWidth(layoutWidth_));
    in.topSkipLabelHeight = labelHeight(skip, setupTopSkipLabelWidth(layoutWidth_));
    layout_ = decideSetupLayout(in);
}

// The equality test stops a loop in which changed() makes QML assign the same size again.
void InitialProfileFlow::setLayoutWidth(qreal width)
{
    if (layoutWidth_ != width) {
        layoutWidth_ = width;
        updateLayout();
        Q_EMIT changed();
    }
}

void InitialProfileFlow::setLayoutHeight(qreal height)
{
    if (layoutHeight_ != height) {
        layoutHeight_ = height;
        updateLayout();
        Q_EMIT changed();
    }
}

// Actions

void InitialProfileFlow::profileFormSaved()
{
    if (_current()) {
        Q_EMIT profileSavedRequested();
    }
}

void InitialProfileFlow::toggle(int value)
{
    const auto use = static_cast<ProfileUse>(value);
    // The int comes from QML and may match no use; the lookup in the offered set rejects such
    // values as well as uses not on offer now.
    if (!_foreground() || applying_ || !uses().offered.count(use)) {
        return;
    }
    // erase() returns how many entries it removed, so 0 means the use was not chosen and is now
    // added.
    if (!chosen_.erase(use)) {
        chosen_.insert(use);
    }
    // Visibility, mode and photo were picked for the old set of uses, so they are dropped
    // together, and the renewed token makes captures of that proposal stale.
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
    if (uses().continueOpensSettings) {
        _showSettings();
    } else {
        _finish();
    }
}

void InitialProfileFlow::skip()
{
    if (skipEnabled()) {
        _finish();
    }
}

// Checks again whether the settings page is needed and finishes directly if not. Tokens and
// onSettings_ are set before seeding and rebuilding, so the new tiles capture the new page.
void InitialProfileFlow::_showSettings()
{
    if (!_foreground() || applying_) {
        return;
    }
    if (!uses().continueOpensSettings) {
        _finish();
        return;
    }
    screenToken_ = renew();
    proposalToken_ = renew();
    onSettings_ = true;
    _seedProposal();
    rebuild();
}

// Replaces the mode and photo proposals with defaults for the present choice and notes the age
// revision they rest on. Nothing is written to a service here.
void InitialProfileFlow::_seedProposal()
{
    failed_ = false;
    proposalPolicy_ = revision();
    const ProfileProposal proposal = seedProposal(visibilityChoice(), _aroundAvailable(), photoPermitted());
    modeProposal_ = proposal.mode;
    photoProposal_ = proposal.photo;
}

void InitialProfileFlow::chooseVisibility(int value)
{
    const auto use = static_cast<ProfileUse>(value);
    if (use != ProfileUse::around && use != ProfileUse::quiet) {
        return;
    }
    if (!_foreground() || !onSettings_ || applying_ || visibility_ == use) {
        return;
    }
    proposalToken_ = renew();
    // Must precede _seedProposal(), which reads the choice through visibilityChoice(); in the
    // other order the proposal would fit the previous choice.
    visibility_ = use;
    _seedProposal();
    rebuild();
}

void InitialProfileFlow::changeSociable(bool value)
{
    // On a proposal the change stays in this object until the user finishes; otherwise it is
    // written to the mode service at once.
    if (sociableRow().onProposal) {
        changeModeProposal(value);
    } else {
        changeSociableMode(value);
    }
}

void InitialProfileFlow::changeModeProposal(bool value)
{
    // The check captured by the page the change comes from: the one shown now.
    const PageCapture page = capture();
    if (!_foreground() || applying_ || !proposalCurrent(page) || !_aroundAvailable()) {
        return;
    }
    // A photo proposal made under an earlier age revision is not carried into the new one. The
    // test has to run before proposalPolicy_ is updated, because afterwards it would always pass.
    if (!_proposalPolicyCurrent()) {
        photoProposal_ = false;
    }
    proposalPolicy_ = revision();
    modeProposal_ = value;
    proposalToken_ = renew();
    failed_ = false;
    rebuild();
}

// The photo can be proposed only together with a mode proposal that counts. Turning the mode off
// later leaves this value set, but _applyChoices() uses it only when the mode is on.
void InitialProfileFlow::changePhotoProposal(bool value)
{
    const PageCapture page = capture();
    if (!_foreground() || applying_ || !proposalCurrent(page) || !proposedMode() || !photoPermitted()) {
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
    const SociableRowView row = sociableRow();
    if (!(value ? row.canTurnOn : row.canTurnOff)) {
        return;
    }
    // Remembered before the write so that retrySociable() can repeat the same value after a
    // failure.
    sociableWrite_ = value;
    const PageCapture page = capture();
    QPointer<InitialProfileFlow> self(this);
    // The action is handed to the mode service and may outlive the flow, so its check goes through
    // a QPointer. Keeping it in actions_ lets _retireActions() end it early.
    auto action = std::make_shared<SocialProfileAction>([self, page] { return self && self->proposalCurrent(page); });
    actions_.insert(action);
    // The lambda captures nothing and takes its data as parameters: these are copied into the
    // coroutine frame, while captures would vanish with the temporary lambda at the first
    // suspension.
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
    }(environment_.sociable, value, action, self);
}

// Chooses among three retries: a proposal reruns the whole apply, a known mode repeats the last
// write, and an unknown mode has the tile read the stored value again.
void InitialProfileFlow::retrySociable()
{
    const SociableRowView row = sociableRow();
    if (!row.retryEnabled) {
        return;
    }
    if (row.onProposal) {
        retry();
        return;
    }
    if (environment_.sociable->mode().known()) {
        changeSociableMode(sociableWrite_.value_or(false));
        return;
    }
    if (sociableTile_) {
        sociableTile_->reload();
    }
}

void InitialProfileFlow::pressFinish()
{
    if (finishEnabled()) {
        applyNow(false);
    }
}

void InitialProfileFlow::retry()
{
    if (finishEnabled()) {
        applyNow(true);
    }
}

// Captures the page at the moment of the press. The checks use a raw this, so they may be called
// only while the flow is known to exist.
QCoro::Task<> InitialProfileFlow::applyNow(bool retry)
{
    const PageCapture page = capture();
    if (retry) {
        return _applyChoices([this, page] { return proposalCurrent(page); }, true);
    }
    return _applyChoices([this, page] { return pageCurrent(page); });
}

// Applies the proposals in order: read the stored mode, write it if it differs, then approve or
// withdraw the photo, then finish. After each wait the page is checked again, and a failed check
// ends the run through the catch below.
QCoro::Task<> InitialProfileFlow::_applyChoices(std::function<bool()> pageCheck, bool retry)
{
    FinishInputs in;
    // Includes !applying_, so a second press during a running apply does not count as ready.
    in.ready = _current() && onSettings_ && !applying_ && pageCheck() && _foreground();
    in.failed = failed_;
    in.retry = retry;
    in.runtime = environment_.sociable != nullptr;
    in.choice = visibilityChoice();
    in.policyCurrent = _proposalPolicyCurrent();
    in.aroundAvailable = _aroundAvailable();
    in.discoverable = discoverable();
    switch (decideFinishStep(in)) {
    case FinishStep::ignore:
        co_return;
    case FinishStep::finish:
        _finish();
        co_return;
    case FinishStep::apply:
        break;
    }

    // Dereferenced without a test further down, so decideFinishStep() must answer apply only when
    // in.runtime is true. The shared pointer keeps the runtime alive across the waits.
    std::shared_ptr<SociableRuntime> runtime = environment_.sociable;
    const Token screen = screenToken_;
    const Token proposal = proposalToken_;
    const Token token = renew();
    // Two members hold the same token for different ends. _retireActions() renews actionToken_ to
    // stop the work, while applyToken_ keeps its value so the cleanup can still tell that this run
    // owns applying_.
    applyToken_ = token;
    actionToken_ = token;
    const bool mode = proposedMode();
    const bool photoWanted = photoProposal_;
    std::shared_ptr<PublicProfilePhotoRuntime> photo = environment_.publicPhoto;
    applying_ = true;
    failed_ = false;
    photoFailed_ = false;
    rebuild();

    QPointer<InitialProfileFlow> self(this);
    const std::function<bool()> live = [self, pageCheck, screen, proposal, token, runtime] {
        // Has to come first: pageCheck holds a raw pointer to the flow.
        if (!self) {
            return false;
        }
        InitialProfileFlow &flow = *self;
        return pageCheck() && flow._foreground() && flow.onSettings_ && flow.screenToken_ == screen &&
               flow.proposalToken_ == proposal && flow.actionToken_ == token && flow._proposalPolicyCurrent() &&
               runtime->current() && flow.visibilityChoice() == ProfileUse::around && flow.discoverable() &&
               flow._aroundAvailable();
    };
    std::vector<SocialProfileActionPtr> mine;
    // Creates an action bound to the same live check and files it twice: in actions_ for
    // cancelling from outside, and in mine so this run can retire its own at the end.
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
        // The stored mode must be read before it is compared below. A retry with the mode still
        // unknown asks for a new read; otherwise waiting for the service is enough.
        if (retry && !service.known()) {
            QCoro::Task<> reading = service.retryRead();
            co_await reading;
        } else {
            QCoro::Task<> reading = service.ready();
            co_await reading;
        }
        check(live);
        // Stops rather than compete with another read or write. A pending change that has already
        // failed is let through, as the write below repeats it.
        if (service.readInFlight() || (service.changePending() && !service.hasFailure())) {
            throw FeatureAdmissionCancelled();
        }
        // Skips needless writes: proposed true, stored true and no failure goes straight on. A
        // recorded failure forces the write even if the values agree.
        if (mode != service.enabled() || service.hasFailure()) {
            QCoro::Task<bool> setting = service.setEnabled(mode, newAction());
            co_await setting;
        }
        check(live);
        if (mode && photoWanted) {
            // Set before the photo checks, so that any failure from here on is shown as a photo
            // failure; an error while writing the mode leaves it false.
            photoReached = true;
            if (!photo || !photo->current() || !photo->approval().adultChoicePermitted()) {
                throw FeatureAdmissionCancelled();
            }
            QCoro::Task<> ready = photo->ready();
            co_await ready;
            check(live);
            // An approval already in place is left alone. Otherwise the withdrawal completes
            // first, and the photo runtime is checked again after that wait because live does not
            // cover it.
            if (!photo->approval().approved()) {
                QCoro::Task<> withdrawing = photo->approval().withdraw();
                co_await withdrawing;
                check(live);
                if (!photo->current()) {
                    throw FeatureAdmissionCancelled();
                }
                QCoro::Task<> approving = photo->approval().approve(newAction());
                co_await approving;
            }
            check(live);
        } else if (photo && photo->approval().known() &&
                   (photo->approval().approved() || photo->approval().hasFailure())) {
            // A user not proposed the photo leaves with an earlier approval withdrawn.
            QCoro::Task<> withdrawing = photo->approval().withdraw();
            co_await withdrawing;
            check(live);
        }
        selectionFeedback();
        // Runs right after a passed check with no wait between, so the foreground test inside
        // still holds. Its listener may delete the flow, hence the tests of self below.
        _finish();
    } catch (...) {
        qCInfo(lcPages).noquote() << "The profile flow's choices were not applied:"
                                  << wendl::describeException(std::current_exception());
        failed = true;
    }
    // A cancellation by leaving the page, the proposal or the foreground ends silently.
    if (failed && self && self->actionToken_ == token && self->screenToken_ == screen &&
        self->proposalToken_ == proposal) {
        failed_ = true;
        photoFailed_ = photoReached;
    }
    // Runs on success and failure alike. _retireActions() may have emptied the set already, in
    // which case the erase does nothing.
    for (const SocialProfileActionPtr &action : mine) {
        action->retire();
        if (self) {
            actions_.erase(action);
        }
    }
    // Compares applyToken_ because actionToken_ has changed after back() or _finish(). Until this
    // point applying_ stays true, so toggle() is refused even if the user has already gone back.
    if (self && applyToken_ == token) {
        applyToken_.reset();
        applying_ = false;
    }
    if (self) {
        rebuild();
    }
}

// Does nothing outside the foreground. Setting finished_ makes _current() false from then on, so a
// second call returns early and the signal is sent once.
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

// Works without foreground focus, as it needs only _current(). From the settings page it returns
// to the uses with chosen_ and visibility_ kept; the proposals are seeded again on the next visit.
void InitialProfileFlow::back()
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
    // Stops a running _applyChoices() at its next check, even if it holds no action at that
    // moment; the loop then retires those already handed to services.
    actionToken_ = renew();
    for (const SocialProfileActionPtr &action : actions_) {
        action->retire();
    }
    actions_.clear();
}

} // namespace wendloper
