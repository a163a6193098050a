#include "view/pages/settings/settings_page_model.h"

#include "controller/app_service_context.h"
#include "controller/messages_controller.h"
#include "controller/settings_controller.h"
#include "features/social/nickname_rules.h"
#include "l10n/generated/app_localizations.h"
#include "service/account/age_gate_service.h"
#include "service/account/contact_access_service.h"
#include "service/account/login_controller.h"
#include "service/core/app_services.h"
#include "service/relay/relay_mode_service.h"
#include "service/shell/notification_permissions.h"
#include "service/shell/app_ui.h"
#include "platform/application_state.h"
#include "service/bitchat/bitchat_mode_runtime.h"
#include "service/social/sociable_runtime.h"
#include "platform/haptics.h"
#include "platform/foreground_gate.h"
#include "transport/ble/battery_mode_service.h"
#include "transport/bitchat/bitchat_discovery_runtime.h"
#include "view/pages/contacts/contact_actions.h"
#include "view/pages/contacts/contacts_route.h"
#include "view/pages/home/home_ports.h"
#include "view/pages/onboarding/login_page_model.h"
#include "view/pages/onboarding/birth_date_correction.h"
#include "view/pages/pairing/connection_panel.h"
#include "view/pages/root/pages_log.h"
#include "view/pages/root/qml_page_builder.h"
#include "view/pages/settings/legal_documents.h"
#include "view/pages/settings/package_info.h"
#include "view/widgets/page_model.h"
#include "view/widgets/sociable_mode_tile.h"

#include "core/errors.h"

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>

namespace wendloper {

namespace {

const QString kCommunityPageUrl = QStringLiteral("qrc:/Wendloper/qml/pages/safety/CommunityPage.qml");

} // namespace

SettingsPageModel::SettingsPageModel(QObject *parent)
    : QObject(parent), formatter_([this] {
          if (!adjusted_) {
              adjusted_ = true;
              Q_EMIT changed();
          }
      })
{
}

SettingsPageModel::~SettingsPageModel() = default;

void SettingsPageModel::componentComplete()
{
    PageModel::attach(this, lcPages, "Failed to attach the settings page to its services:",
                      [&](AppServices &services) { attach(services); });
}

void SettingsPageModel::attach(AppServices &services)
{
    services_ = &services;
    login_ = services.readShared<LoginController>();
    settings_ = services.readShared<SettingsController>();
    ui_ = services.readShared<AppUi>();
    homeRoutes_ = registeredOrNone<HomeRoutes>(services);
    routes_ = registeredOrNone<SettingsRoutes>(services);
    packageSource_ = registeredOrNone<PackageInfoSource>(services);
    if (!packageSource_) {
        packageSource_ = createBuildPackageInfo();
    }
    time_ = registeredOrNone<wendl::TimeSource>(services);
    access_ = services.contains<ContactAccessService>() ? &services.read<ContactAccessService>() : nullptr;
    restriction_ = access_ ? access_ : (services.contains<ContactRestriction>() ? &services.read<ContactRestriction>()
                                                                                 : nullptr);
    messages_ = services.contains<MessagesController>() ? &services.read<MessagesController>() : nullptr;
    sociable_ = services.contains<SociableRuntime>() ? &services.read<SociableRuntime>() : nullptr;
    rebuildSociableTile(services);
    notificationRowShown_ =
        services.contains<NotificationPermissions>() && services.read<NotificationPermissions>().canRequestPermission();
    relayShown_ = services.contains<RelayModeService>() && homeRoutes_ && homeRoutes_->openRelayMode;
    bitchatModeShown_ = services.contains<BitchatModeRuntime>();
    bitchatPeopleShown_ = services.contains<BitchatDiscoveryRuntime>();
    batteryShown_ = services.contains<BatteryModeService>();
    delete findingEntry_.data();
    if (routes_ && routes_->findingAccessEntry) {
        findingEntry_ = routes_->findingAccessEntry(this);
        if (findingEntry_) {
            findingEntry_->setParent(this);
            connect(findingEntry_.data(), SIGNAL(shownChanged()), this, SIGNAL(changed()));
        }
    }

    // Refreshed without waiting; the rows follow the flags.
    wendl::runDetached(settings_->refreshNotificationPermission(), QStringLiteral("refresh notification permission"));
    wendl::runDetached(settings_->updateLocationPermissionNeeded(), QStringLiteral("refresh location permission"));

    nickname_ = login_->username();
    ageText_ = login_->age();
    pendingGender_ = login_->gender();
    usernameError_.clear();

    observers_.clear();
    const auto bump = [this] { Q_EMIT changed(); };
    observers_.push_back(login_->bindableUsername().addNotifier(bump));
    // The age follows the age gate, and with it the birth date's lock.
    observers_.push_back(login_->bindableAge().addNotifier(bump));
    observers_.push_back(login_->bindableDiscoverable().addNotifier(bump));
    observers_.push_back(login_->bindableShareGender().addNotifier(bump));
    observers_.push_back(login_->bindableCommunicationAllowed().addNotifier(bump));
    observers_.push_back(settings_->bindableNotificationCooldown().addNotifier(bump));
    observers_.push_back(settings_->bindableMessageRetentionPolicy().addNotifier(bump));
    observers_.push_back(settings_->bindableNotificationPermissionGranted().addNotifier(bump));
    if (restriction_) {
        observers_.push_back(restriction_->bindableRestricted().addNotifier(bump));
    }
    if (access_) {
        observers_.push_back(access_->bindableInPersonOnly().addNotifier(bump));
    }
    startPackageLookup();
    Q_EMIT changed();
}

void SettingsPageModel::setEmbedded(bool embedded)
{
    if (embedded_ != embedded) {
        embedded_ = embedded;
        Q_EMIT changed();
    }
}

void SettingsPageModel::rebuildSociableTile(AppServices &services)
{
    if (sociableTile_) {
        sociableTile_->deleteLater();
        sociableTile_ = nullptr;
    }
    if (!sociable_) {
        return;
    }
    SociableModeTile::Config config;
    config.runtime = services.readShared<SociableRuntime>();
    config.active = active_;
    SociableModeTile::Surroundings surroundings;
    surroundings.haptics = services.contains<Haptics>() ? &services.read<Haptics>() : nullptr;
    surroundings.foreground = [gate = registeredOrNone<ForegroundGate>(services)] {
        return !gate || gate->appHasForegroundFocus();
    };
    surroundings.lifecycle = registeredOrNone<ApplicationState>(services);
    sociableTile_ = new SociableModeTile(std::move(config), std::move(surroundings), this);
    connect(sociableTile_, &SociableModeTile::changed, this, &SettingsPageModel::changed);
    sociableTile_->start();
}

QObject *SettingsPageModel::sociableTile() const
{
    return sociableTile_;
}

void SettingsPageModel::setActive(bool active)
{
    if (active_ != active) {
        active_ = active;
        if (sociableTile_ && services_) {
            SociableModeTile::Config config;
            config.runtime = services_->readShared<SociableRuntime>();
            config.active = active;
            sociableTile_->configure(std::move(config));
        }
        Q_EMIT changed();
    }
}

QString SettingsPageModel::storedUsername() const
{
    return login_ ? login_->username() : QString();
}

bool SettingsPageModel::birthDateLocked() const
{
    const AgeGateService *gate = login_ ? login_->ageGate() : nullptr;
    return gate && gate->birthDateLocked();
}

bool SettingsPageModel::profileVisible() const
{
    return login_ && login_->discoverable() && !restricted();
}

bool SettingsPageModel::shareGender() const
{
    return login_ && login_->shareGender();
}

bool SettingsPageModel::restricted() const
{
    return restriction_ && restriction_->bindableRestricted().value();
}

bool SettingsPageModel::restrictionEnabled() const
{
    return access_ && !restrictionBusy_ && !access_->requiresProtection();
}

int SettingsPageModel::notificationCooldown() const
{
    return settings_ ? int(settings_->notificationCooldown()) : int(SettingsController::kDefaultCooldownMinutes);
}

QString SettingsPageModel::messageRetention() const
{
    return settings_ ? settings_->messageRetentionPolicy() : QString::fromLatin1(SettingsController::kUnlimitedRetention);
}

bool SettingsPageModel::notificationGranted() const
{
    return settings_ && settings_->notificationPermissionGranted();
}

QString SettingsPageModel::sociableKey() const
{
    return sociable_ ? QStringLiteral("sociable-%1").arg(quintptr(sociable_), 0, 16) : QString();
}

bool SettingsPageModel::appSharingShown() const
{
    return routes_ && routes_->openAppInvitation && login_ && login_->communicationAllowed();
}

QString SettingsPageModel::clearExplanation() const
{
    const std::shared_ptr<const AppLocalizations> texts = contactTexts(this);
    const QString base = texts->text(u"clear_message_history_message");
    return services_ ? historyErasureExplanation(*services_, *texts, base) : base;
}

QString SettingsPageModel::text(const QString &key) const
{
    return contactTexts(this)->text(key);
}

void SettingsPageModel::showMessage(const QString &titleKey, const QString &textKey)
{
    if (ui_) {
        ui_->message(text(titleKey), text(textKey));
    }
}

QVariantMap SettingsPageModel::editNickname(const QString &oldText, int oldCursor, const QString &newText,
                                            int newCursor)
{
    const QVariantMap result = formatNicknameEdit(formatter_, oldText, oldCursor, newText, newCursor);
    nickname_ = result.value(QStringLiteral("text")).toString();
    checkNickname();
    return result;
}

void SettingsPageModel::clearNickname()
{
    nickname_.clear();
    checkNickname();
}

void SettingsPageModel::checkNickname()
{
    usernameError_ = settingsNicknameError(nickname_);
    Q_EMIT changed();
}

void SettingsPageModel::selectGender(const QString &code)
{
    pendingGender_ = code;
    Q_EMIT changed();
}

void SettingsPageModel::setProfileVisible(bool visible)
{
    if (login_ && !restricted()) {
        login_->bindableDiscoverable().setValue(visible);
    }
}

void SettingsPageModel::setShareGender(bool share)
{
    if (login_) {
        login_->bindableShareGender().setValue(share);
    }
}

QCoro::Task<> SettingsPageModel::save()
{
    if (!login_ || !settingsSaveAllowed(nickname_, ageText_)) {
        co_return;
    }
    login_->bindableUsername().setValue(wendl::sanitizeNickname(nickname_, LoginController::kNicknameLimit));
    login_->bindableGender().setValue(pendingGender_);
    QPointer<SettingsPageModel> self(this);
    bool saved = true;
    try {
        co_await login_->saveUserInfo();
    } catch (...) {
        qCWarning(lcPages).noquote() << "The profile was not saved:"
                                     << wendl::describeException(std::current_exception());
        saved = false;
    }
    if (self) {
        self->ui_->message(QString(), self->text(saved ? QStringLiteral("profile_updated")
                                                       : QStringLiteral("error_updating_profile")));
    }
}

void SettingsPageModel::startSave()
{
    wendl::runDetached(save(), QStringLiteral("save the profile"));
}

QCoro::Task<> SettingsPageModel::changeRestriction(bool restricted)
{
    if (!access_ || restrictionBusy_) {
        co_return;
    }
    restrictionBusy_ = true;
    Q_EMIT changed();
    QPointer<SettingsPageModel> self(this);
    bool failed = false;
    try {
        co_await access_->setRestricted(restricted);
    } catch (...) {
        qCWarning(lcPages).noquote() << "The in-person-only mode was not changed:"
                                     << wendl::describeException(std::current_exception());
        failed = true;
    }
    if (!self) {
        co_return;
    }
    if (failed) {
        self->showMessage(QStringLiteral("settings"), QStringLiteral("storageUnavailableBody"));
    }
    self->restrictionBusy_ = false;
    Q_EMIT self->changed();
}

void SettingsPageModel::startRestrictionChange(bool restricted)
{
    wendl::runDetached(changeRestriction(restricted), QStringLiteral("change the in-person-only mode"));
}

void SettingsPageModel::chooseCooldown(int minutes)
{
    if (settings_) {
        wendl::runDetached(settings_->saveNotificationCooldown(minutes), QStringLiteral("save the notification cooldown"));
    }
}

void SettingsPageModel::chooseRetention(const QString &policy)
{
    if (settings_) {
        wendl::runDetached(settings_->saveMessageRetentionPolicy(policy), QStringLiteral("save the message retention"));
    }
}

void SettingsPageModel::requestNotifications()
{
    if (settings_) {
        wendl::runDetached(settings_->updateNotificationPermissionNeeded(),
                           QStringLiteral("request the notification permission"));
    }
}

void SettingsPageModel::correctBirthDate()
{
    QPointer<SettingsPageModel> self(this);
    wendl::runDetached([](QPointer<SettingsPageModel> self) -> QCoro::Task<> {
        co_await openBirthDateCorrection(self.data());
        if (self && self->login_) {
            self->ageText_ = self->login_->age();
            self->checkNickname();
        }
    }(self), QStringLiteral("correct the birth date"));
}

QCoro::Task<> SettingsPageModel::clearHistory()
{
    if (clearing_ || !messages_) {
        co_return;
    }
    clearing_ = true;
    Q_EMIT changed();
    QPointer<SettingsPageModel> self(this);
    std::optional<bool> allErased;
    try {
        allErased = co_await messages_->clearAllMessageHistory();
    } catch (...) {
        qCWarning(lcPages).noquote() << "The message history was not cleared:"
                                     << wendl::describeException(std::current_exception());
    }
    if (!self) {
        co_return;
    }
    self->clearing_ = false;
    if (!allErased) {
        self->showMessage(QStringLiteral("error"), QStringLiteral("error_generic"));
        Q_EMIT self->changed();
        co_return;
    }
    Q_EMIT self->clearFinished();
    if (*allErased) {
        self->showMessage(QStringLiteral("success"), QStringLiteral("message_history_cleared"));
    } else {
        self->showMessage(QStringLiteral("error"), QStringLiteral("historyPartiallyCleared"));
    }
    Q_EMIT self->changed();
}

void SettingsPageModel::startClearHistory()
{
    wendl::runDetached(clearHistory(), QStringLiteral("clear the message history"));
}

void SettingsPageModel::startPackageLookup()
{
    if (packageLookupStarted_ || !packageSource_) {
        return;
    }
    packageLookupStarted_ = true;
    // Gives up after five seconds; a late answer is then dropped.
    if (time_) {
        QPointer<SettingsPageModel> self(this);
        packageTimer_ = time_->singleShot(std::chrono::duration_cast<wendl::Micros>(kPackageLookupLimit), [self] {
            if (self && !self->packageLookupDone_) {
                self->packageLookupDone_ = true;
                Q_EMIT self->changed();
            }
        });
    }
    wendl::runDetached([](QPointer<SettingsPageModel> self, std::shared_ptr<PackageInfoSource> source) -> QCoro::Task<> {
        std::optional<PackageInfo> info;
        try {
            info = co_await source->lookup();
        } catch (...) {
            qCWarning(lcPages).noquote() << "The package information is unavailable:"
                                         << wendl::describeException(std::current_exception());
        }
        if (!self || self->packageLookupDone_) {
            co_return;
        }
        self->packageLookupDone_ = true;
        self->packageTimer_.reset();
        self->packageInfo_ = info;
        Q_EMIT self->changed();
    }(QPointer<SettingsPageModel>(this), packageSource_), QStringLiteral("look up the package information"));
}

void SettingsPageModel::openConnectionOptions()
{
    wendl::runDetached(showConnectionPanel(this), QStringLiteral("open the connection panel"));
}

void SettingsPageModel::openBlockedUsers()
{
    if (ui_) {
        wendloper::openBlockedUsers(*ui_);
    }
}

void SettingsPageModel::openTrustedDevices()
{
    if (ui_) {
        wendloper::openTrustedDevices(*ui_);
    }
}

void SettingsPageModel::openCommunity()
{
    if (ui_) {
        ui_->open(qmlPageBuilder(kCommunityPageUrl, QStringLiteral("The community page"),
                                 {{QStringLiteral("acceptanceRequired"), false}}));
    }
}

void SettingsPageModel::openSelfTest()
{
    if (ui_ && homeRoutes_ && homeRoutes_->openSelfTest) {
        homeRoutes_->openSelfTest(*ui_);
    }
}

void SettingsPageModel::openDiagnostics()
{
    if (ui_ && homeRoutes_ && homeRoutes_->openDiagnostics) {
        homeRoutes_->openDiagnostics(*ui_);
    }
}

void SettingsPageModel::openRelayMode()
{
    if (ui_ && relayShown_) {
        homeRoutes_->openRelayMode(*ui_);
    }
}

void SettingsPageModel::openSocialProfile()
{
    if (socialProfileShown()) {
        routes_->openSocialProfile(this);
    }
}

bool SettingsPageModel::findingAccessShown() const
{
    return findingEntry_ && findingEntry_->property("shown").toBool();
}

void SettingsPageModel::openFindingAccess()
{
    if (findingAccessShown() && routes_->openFindingAccess) {
        routes_->openFindingAccess(this);
    }
}

void SettingsPageModel::openAppSharing()
{
    if (appSharingShown() && active_) {
        routes_->openAppInvitation(this);
    }
}

void SettingsPageModel::openLegalDocuments(const QString &document)
{
    if (ui_) {
        wendloper::openLegalDocuments(*ui_, document);
    }
}

void SettingsPageModel::openPrivacyLegal()
{
    if (!ui_) {
        return;
    }
    wendl::runDetached([](QPointer<SettingsPageModel> self, wendl::Future<QVariant> closed) -> QCoro::Task<> {
        co_await closed;
        if (self) {
            Q_EMIT self->privacyLegalClosed();
        }
    }(QPointer<SettingsPageModel>(this), wendloper::openLegalDocuments(*ui_, QStringLiteral("privacy"))),
                       QStringLiteral("show the privacy policy"));
}

void SettingsPageModel::openLicences()
{
    if (ui_ && routes_ && routes_->openLicences) {
        routes_->openLicences(*ui_, this, licenceName(), licenceVersion());
    }
}

} // namespace wendloper
