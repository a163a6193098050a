#pragma once

// The settings page: the profile card (nickname check, pending gender, the two sharing switches,
// save), the in-person-only switch, the two choices, the clear-history dialog, the version text
// and which entries show. Every entry behind a service shows only while that service is
// registered; the pages it opens come from the routes the application layer installs.

#include "view/pages/settings/settings_page_decisions.h"

#include "controller/nickname_input_formatter.h"
#include "view/pages/onboarding/login_page_model.h"

#include "core/async.h"
#include "core/time_source.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QProperty>
#include <QQmlParserStatus>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QQuickItem;

namespace wendloper {

class SociableModeTile;

class AppServices;
class AppUi;
class ContactAccessService;
class ContactRestriction;
class ErrorHandlerService;
struct HomeRoutes;
class LoginController;
class MessagesController;
class PackageInfoSource;
class SettingsController;
class SociableRuntime;

// Pages of features above the settings page, installed by the application layer. A route that is
// not set leaves its entry out.
struct SettingsRoutes {
    // The social profile page of the registered social profile runtime.
    std::function<void(QObject *context)> openSocialProfile;
    // The app invitation page with the intent "share".
    std::function<void(QObject *context)> openAppInvitation;
    // Registers the bundled notices, then opens the licence page over `context` with the name and
    // the version (empty for none).
    std::function<void(AppUi &ui, QObject *context, QString name, QString version)> openLicences;
    // The element that tells whether the finding access row is shown (a `shown` property with
    // its `shownChanged` signal), made for the page's model; and the finding access page.
    std::function<QObject *(QObject *context)> findingAccessEntry;
    std::function<void(QObject *context)> openFindingAccess;
};

class SettingsPageModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool embedded READ embedded WRITE setEmbedded NOTIFY changed)
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY changed)
    // Profile card.
    Q_PROPERTY(QString storedUsername READ storedUsername NOTIFY changed)
    Q_PROPERTY(QString nickname READ nickname NOTIFY changed)
    Q_PROPERTY(QString usernameErrorKey READ usernameErrorKey NOTIFY changed)
    Q_PROPERTY(bool nicknameAdjusted READ nicknameAdjusted NOTIFY changed)
    Q_PROPERTY(bool saveEnabled READ saveEnabled NOTIFY changed)
    Q_PROPERTY(QString ageText READ ageText NOTIFY changed)
    Q_PROPERTY(QString pendingGender READ pendingGender NOTIFY changed)
    Q_PROPERTY(QVariantList genders READ genders CONSTANT)
    Q_PROPERTY(bool birthDateLocked READ birthDateLocked NOTIFY changed)
    Q_PROPERTY(bool profileVisible READ profileVisible NOTIFY changed)
    Q_PROPERTY(bool profileVisibleEnabled READ profileVisibleEnabled NOTIFY changed)
    Q_PROPERTY(bool shareGender READ shareGender NOTIFY changed)
    // Contacts and safety.
    Q_PROPERTY(bool restricted READ restricted NOTIFY changed)
    Q_PROPERTY(bool restrictionEnabled READ restrictionEnabled NOTIFY changed)
    Q_PROPERTY(bool restrictionBusy READ restrictionBusy NOTIFY changed)
    // Choices.
    Q_PROPERTY(int notificationCooldown READ notificationCooldown NOTIFY changed)
    Q_PROPERTY(QString messageRetention READ messageRetention NOTIFY changed)
    Q_PROPERTY(QVariantList cooldownChoices READ cooldownChoices CONSTANT)
    Q_PROPERTY(QVariantList retentionChoices READ retentionChoices CONSTANT)
    // Entries.
    Q_PROPERTY(bool notificationRowShown READ notificationRowShown NOTIFY changed)
    Q_PROPERTY(bool notificationGranted READ notificationGranted NOTIFY changed)
    Q_PROPERTY(bool sociableShown READ sociableShown NOTIFY changed)
    // The sociable runtime's identity, which keys its row.
    Q_PROPERTY(QString sociableKey READ sociableKey NOTIFY changed)
    // The sociable mode card of the registered runtime; null without one.
    Q_PROPERTY(QObject *sociableTile READ sociableTile NOTIFY changed)
    Q_PROPERTY(bool socialProfileShown READ socialProfileShown NOTIFY changed)
    Q_PROPERTY(bool findingAccessShown READ findingAccessShown NOTIFY changed)
    Q_PROPERTY(bool appSharingShown READ appSharingShown NOTIFY changed)
    Q_PROPERTY(bool relayShown READ relayShown NOTIFY changed)
    Q_PROPERTY(bool bitchatModeShown READ bitchatModeShown NOTIFY changed)
    Q_PROPERTY(bool bitchatPeopleShown READ bitchatPeopleShown NOTIFY changed)
    Q_PROPERTY(bool findingShown READ findingShown CONSTANT)
    Q_PROPERTY(bool batteryShown READ batteryShown NOTIFY changed)
    // Clear-history dialog.
    Q_PROPERTY(bool clearing READ clearing NOTIFY changed)
    Q_PROPERTY(QString clearExplanation READ clearExplanation NOTIFY changed)
    // Version and licences.
    Q_PROPERTY(QString versionText READ versionText NOTIFY changed)
    Q_PROPERTY(QString licenceName READ licenceName NOTIFY changed)
    Q_PROPERTY(QString licenceVersion READ licenceVersion NOTIFY changed)

public:
    static constexpr std::chrono::seconds kPackageLookupLimit{5};

    explicit SettingsPageModel(QObject *parent = nullptr);
    ~SettingsPageModel() override;

    void classBegin() override {}
    void componentComplete() override;
    // Throws StateError without a login controller, a settings controller or an AppUi.
    void attach(AppServices &services);

    bool embedded() const { return embedded_; }
    void setEmbedded(bool embedded);
    bool active() const { return active_; }
    void setActive(bool active);

    QString storedUsername() const;
    QString nickname() const { return nickname_; }
    QString usernameErrorKey() const { return usernameError_; }
    bool nicknameAdjusted() const { return adjusted_; }
    bool saveEnabled() const { return settingsSaveAllowed(nickname_, ageText_); }
    QString ageText() const { return ageText_; }
    QString pendingGender() const { return pendingGender_; }
    static QVariantList genders() { return LoginPageModel::genders(); }
    bool birthDateLocked() const;
    bool profileVisible() const;
    bool profileVisibleEnabled() const { return !restricted(); }
    bool shareGender() const;

    bool restricted() const;
    bool restrictionEnabled() const;
    bool restrictionBusy() const { return restrictionBusy_; }

    int notificationCooldown() const;
    QString messageRetention() const;
    static QVariantList cooldownChoices() { return notificationCooldownChoices(); }
    static QVariantList retentionChoices() { return messageRetentionChoices(); }

    bool notificationRowShown() const { return notificationRowShown_; }
    bool notificationGranted() const;
    bool sociableShown() const { return sociable_ != nullptr; }
    QString sociableKey() const;
    QObject *sociableTile() const;
    bool socialProfileShown() const { return routes_ && routes_->openSocialProfile; }
    bool findingAccessShown() const;
    bool appSharingShown() const;
    bool relayShown() const { return relayShown_; }
    bool bitchatModeShown() const { return bitchatModeShown_; }
    bool bitchatPeopleShown() const { return bitchatPeopleShown_; }
    bool findingShown() const { return false; }
    bool batteryShown() const { return batteryShown_; }

    bool clearing() const { return clearing_; }
    QString clearExplanation() const;

    QString versionText() const { return settingsVersionText(packageInfo_); }
    QString licenceName() const { return settingsLicenceName(packageInfo_); }
    QString licenceVersion() const { return packageInfo_ ? settingsVersionText(packageInfo_) : QString(); }
    bool packageLookupDone() const { return packageLookupDone_; }

    // A change of the nickname field through the nickname rule; returns its new text and cursor.
    Q_INVOKABLE QVariantMap editNickname(const QString &oldText, int oldCursor, const QString &newText,
                                         int newCursor);
    Q_INVOKABLE void clearNickname();
    Q_INVOKABLE void selectGender(const QString &code);
    Q_INVOKABLE void setProfileVisible(bool visible);
    Q_INVOKABLE void setShareGender(bool share);
    QCoro::Task<> save();
    Q_INVOKABLE void startSave();
    QCoro::Task<> changeRestriction(bool restricted);
    Q_INVOKABLE void startRestrictionChange(bool restricted);
    Q_INVOKABLE void chooseCooldown(int minutes);
    Q_INVOKABLE void chooseRetention(const QString &policy);
    Q_INVOKABLE void requestNotifications();
    // The birth-date correction; the age text follows the profile once it has closed.
    Q_INVOKABLE void correctBirthDate();
    // Clears all history; the dialog closes on `clearFinished`, stays open on an error.
    QCoro::Task<> clearHistory();
    Q_INVOKABLE void startClearHistory();

    Q_INVOKABLE void openConnectionOptions();
    Q_INVOKABLE void openBlockedUsers();
    Q_INVOKABLE void openTrustedDevices();
    Q_INVOKABLE void openCommunity();
    Q_INVOKABLE void openSelfTest();
    Q_INVOKABLE void openDiagnostics();
    Q_INVOKABLE void openRelayMode();
    Q_INVOKABLE void openSocialProfile();
    Q_INVOKABLE void openFindingAccess();
    Q_INVOKABLE void openAppSharing();
    // The legal documents page on "terms" or "privacy".
    Q_INVOKABLE void openLegalDocuments(const QString &document);
    // The privacy policy over the privacy dialog, which opens again once it has been closed.
    Q_INVOKABLE void openPrivacyLegal();
    // Registers the bundled notices, then opens the licence page.
    Q_INVOKABLE void openLicences();

Q_SIGNALS:
    void changed();
    // The clear finished; the dialog closes.
    void clearFinished();
    void privacyLegalClosed();

private:
    void rebuildSociableTile(AppServices &services);
    void checkNickname();
    void startPackageLookup();
    void showMessage(const QString &titleKey, const QString &textKey);
    QString text(const QString &key) const;

    AppServices *services_ = nullptr;
    std::shared_ptr<LoginController> login_;
    std::shared_ptr<SettingsController> settings_;
    std::shared_ptr<AppUi> ui_;
    std::shared_ptr<HomeRoutes> homeRoutes_;
    std::shared_ptr<SettingsRoutes> routes_;
    std::shared_ptr<PackageInfoSource> packageSource_;
    std::shared_ptr<wendl::TimeSource> time_;
    ContactAccessService *access_ = nullptr;
    ContactRestriction *restriction_ = nullptr;
    MessagesController *messages_ = nullptr;
    SociableRuntime *sociable_ = nullptr;
    QPointer<SociableModeTile> sociableTile_;
    NicknameInputFormatter formatter_;
    bool embedded_ = false;
    bool active_ = true;
    QString nickname_;
    QString usernameError_;
    bool adjusted_ = false;
    QString ageText_;
    QString pendingGender_;
    bool restrictionBusy_ = false;
    bool clearing_ = false;
    bool notificationRowShown_ = false;
    bool relayShown_ = false;
    bool bitchatModeShown_ = false;
    bool bitchatPeopleShown_ = false;
    bool batteryShown_ = false;
    std::optional<PackageInfo> packageInfo_;
    bool packageLookupStarted_ = false;
    bool packageLookupDone_ = false;
    std::unique_ptr<wendl::Timer> packageTimer_;
    std::vector<QPropertyNotifier> observers_;
    QPointer<QObject> findingEntry_;
};

} // namespace wendloper
