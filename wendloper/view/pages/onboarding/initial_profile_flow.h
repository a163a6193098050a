#pragma once

#include "view/pages/onboarding/initial_profile_decisions.h"

#include "service/account/age_gate_service.h"
#include "service/social/social_profile_action.h"
#include "view/widgets/sociable_mode_tile.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QProperty>
#include <QQmlParserStatus>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>

namespace wendloper {

class AndroidDiscoveryService;
class AppLocalizations;
class ApplicationState;
class AppServices;
class Haptics;
class LoginController;
class PublicProfilePhotoRuntime;
class SociableRuntime;

// The services the flow works with, looked up once when the page is built: the runtimes and the
// bridge when registered, the foreground check and the application lifecycle.
struct InitialProfileFlowEnvironment {
    std::shared_ptr<SociableRuntime> sociable;
    std::shared_ptr<PublicProfilePhotoRuntime> publicPhoto;
    std::shared_ptr<AndroidDiscoveryService> bridge;
    std::function<bool()> foregroundFocus;
    std::shared_ptr<ApplicationState> lifecycle;
    std::shared_ptr<Haptics> haptics;

    static InitialProfileFlowEnvironment of(AppServices &services);
};

// One switch row for a setting kept elsewhere, saved at once. It reacts only while current
// (usable, its route on top, the same account allowed to communicate, valid, resumed and in the
// foreground) and runs one save at a time; a failed save can be retried with the same value.
class ExistingSettingTile : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString titleKey READ titleKey CONSTANT)
    Q_PROPERTY(QString subtitleKey READ subtitleKey CONSTANT)
    Q_PROPERTY(bool value READ value NOTIFY changed)
    Q_PROPERTY(bool switchEnabled READ switchEnabled NOTIFY changed)
    Q_PROPERTY(bool saving READ saving NOTIFY changed)
    Q_PROPERTY(bool failed READ failed NOTIFY changed)
    Q_PROPERTY(bool retryEnabled READ retryEnabled NOTIFY changed)

public:
    using Save = std::function<QCoro::Task<>(bool value)>;

    struct Inputs {
        QString key;
        QString titleKey;
        QString subtitleKey;
        std::function<bool()> value;
        std::function<bool()> usable;
        Save save;
        std::function<bool()> valid;
        // The rest of the current check: route on top, account, lifecycle and foreground.
        std::function<bool()> context;
    };

    explicit ExistingSettingTile(Inputs inputs, QObject *parent = nullptr);

    QString key() const { return inputs_.key; }
    QString titleKey() const { return inputs_.titleKey; }
    QString subtitleKey() const { return inputs_.subtitleKey; }
    bool value() const;
    bool usable() const;
    bool current() const;
    bool switchEnabled() const { return current() && !saving_; }
    bool saving() const { return saving_; }
    bool failed() const { return failed_; }
    bool retryEnabled() const { return current() && !saving_ && remembered_.has_value(); }

    Q_INVOKABLE void change(bool value);
    Q_INVOKABLE void retry();
    QCoro::Task<> saveValue(bool value);

Q_SIGNALS:
    void changed();

private:
    Inputs inputs_;
    bool saving_ = false;
    bool failed_ = false;
    std::optional<bool> remembered_;
};

// The last onboarding step: the profile form, then the uses page and the settings page that
// turn the ticked uses into advice, two switches saved at once and a proposal for sociable mode
// and the public photo applied on "Finish". Its decisions are the decide functions above; this
// object holds the state they read, guards every action by the flow still being in charge of the
// same account, on top and in the foreground, and by tokens that any change of page, proposal or
// age decision renews.
class InitialProfileFlow : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool profileSaved READ profileSaved WRITE setProfileSaved NOTIFY changed)
    Q_PROPERTY(bool routeOnTop READ routeOnTop WRITE setRouteOnTop NOTIFY changed)
    Q_PROPERTY(QString initialNickname READ initialNickname NOTIFY changed)
    Q_PROPERTY(QString initialGender READ initialGender NOTIFY changed)
    Q_PROPERTY(bool onSettings READ onSettings NOTIFY changed)
    Q_PROPERTY(QString titleKey READ titleKey NOTIFY changed)
    // The layout: the size QML gives the setup pages, and what follows from it.
    Q_PROPERTY(qreal layoutWidth READ layoutWidth WRITE setLayoutWidth NOTIFY changed)
    Q_PROPERTY(qreal layoutHeight READ layoutHeight WRITE setLayoutHeight NOTIFY changed)
    Q_PROPERTY(qreal contentWidth READ contentWidth NOTIFY changed)
    Q_PROPERTY(qreal mainButtonHeight READ mainButtonHeight NOTIFY changed)
    Q_PROPERTY(qreal skipButtonHeight READ skipButtonHeight NOTIFY changed)
    Q_PROPERTY(bool compact READ compact NOTIFY changed)
    Q_PROPERTY(bool skipInTopBar READ skipInTopBar NOTIFY changed)
    Q_PROPERTY(bool skipBelow READ skipBelow NOTIFY changed)
    Q_PROPERTY(qreal topBarHeight READ topBarHeight NOTIFY changed)
    Q_PROPERTY(qreal topSkipMaxWidth READ topSkipMaxWidth NOTIFY changed)
    // The uses page.
    Q_PROPERTY(QVariantList useRows READ useRows NOTIFY changed)
    Q_PROPERTY(bool continueEnabled READ continueEnabled NOTIFY changed)
    Q_PROPERTY(bool skipEnabled READ skipEnabled NOTIFY changed)
    // The settings page.
    Q_PROPERTY(bool showsCloseAdvice READ showsCloseAdvice NOTIFY changed)
    Q_PROPERTY(bool showsBabyMonitorAdvice READ showsBabyMonitorAdvice NOTIFY changed)
    Q_PROPERTY(bool showsConflictAdvice READ showsConflictAdvice NOTIFY changed)
    Q_PROPERTY(QVariantList visibilityRows READ visibilityRows NOTIFY changed)
    Q_PROPERTY(QObject *visibilityTile READ visibilityTile NOTIFY changed)
    Q_PROPERTY(QObject *sociableTile READ sociableTile NOTIFY changed)
    Q_PROPERTY(QObject *backgroundTile READ backgroundTile NOTIFY changed)
    Q_PROPERTY(bool showsSociableRow READ showsSociableRow NOTIFY changed)
    Q_PROPERTY(bool sociableValue READ sociableValue NOTIFY changed)
    Q_PROPERTY(bool sociableSwitchEnabled READ sociableSwitchEnabled NOTIFY changed)
    Q_PROPERTY(bool sociableBusy READ sociableBusy NOTIFY changed)
    Q_PROPERTY(bool sociableSaving READ sociableSaving NOTIFY changed)
    Q_PROPERTY(bool sociableFailed READ sociableFailed NOTIFY changed)
    Q_PROPERTY(QString sociableNoticeKey READ sociableNoticeKey NOTIFY changed)
    Q_PROPERTY(bool sociableRetryShown READ sociableRetryShown NOTIFY changed)
    Q_PROPERTY(bool sociableRetryEnabled READ sociableRetryEnabled NOTIFY changed)
    Q_PROPERTY(bool showsPhotoChoice READ showsPhotoChoice NOTIFY changed)
    Q_PROPERTY(bool photoProposal READ photoProposal NOTIFY changed)
    Q_PROPERTY(bool applying READ applying NOTIFY changed)
    Q_PROPERTY(bool showsFailure READ showsFailure NOTIFY changed)
    Q_PROPERTY(QString failureKey READ failureKey NOTIFY changed)
    Q_PROPERTY(bool finishEnabled READ finishEnabled NOTIFY changed)
    Q_PROPERTY(bool showsSosAdvice READ showsSosAdvice NOTIFY changed)

public:
    explicit InitialProfileFlow(QObject *parent = nullptr);
    ~InitialProfileFlow() override;

    void classBegin() override {}
    void componentComplete() override;
    // The flow for `controller`; reads the lifecycle state it starts in.
    void attach(std::shared_ptr<LoginController> controller, InitialProfileFlowEnvironment environment);

    bool profileSaved() const { return profileSaved_; }
    void setProfileSaved(bool saved);
    bool routeOnTop() const { return routeOnTop_; }
    void setRouteOnTop(bool onTop);
    QString initialNickname() const;
    QString initialGender() const;
    bool onSettings() const { return onSettings_; }
    QString titleKey() const;

    qreal layoutWidth() const { return layoutWidth_; }
    void setLayoutWidth(qreal width);
    qreal layoutHeight() const { return layoutHeight_; }
    void setLayoutHeight(qreal height);
    const SetupLayout &layout() const { return layout_; }
    qreal contentWidth() const { return layout_.contentWidth; }
    qreal mainButtonHeight() const { return layout_.mainButtonHeight; }
    qreal skipButtonHeight() const { return layout_.skipButtonHeight; }
    bool compact() const { return layout_.compact; }
    bool skipInTopBar() const { return layout_.skipInTopBar; }
    bool skipBelow() const { return !onSettings_ && !layout_.skipInTopBar; }
    qreal topBarHeight() const { return layout_.topBarHeight; }
    qreal topSkipMaxWidth() const { return layout_.topSkipMaxWidth; }

    // The state the decisions read.
    bool finished() const { return finished_; }
    bool failed() const { return failed_; }
    bool photoFailed() const { return photoFailed_; }
    ProfileUses chosen() const { return chosen_; }
    std::optional<ProfileUse> visibility() const { return visibility_; }
    std::optional<bool> modeProposal() const { return modeProposal_; }
    bool photoProposal() const { return photoProposal_; }
    bool applying() const { return applying_; }
    std::size_t pendingActions() const { return actions_.size(); }
    bool foreground() const { return _foreground(); }
    bool proposedMode() const;

    // The decisions over that state.
    UsesView uses() const;
    SettingsView settings() const;
    SociableRowView sociableRow() const;

    QVariantList useRows() const;
    bool continueEnabled() const { return _foreground() && !applying_; }
    bool skipEnabled() const { return _current(); }
    bool showsCloseAdvice() const { return settings().closeAdvice; }
    bool showsBabyMonitorAdvice() const { return settings().babyMonitorAdvice; }
    bool showsConflictAdvice() const { return settings().conflictAdvice; }
    QVariantList visibilityRows() const;
    ExistingSettingTile *visibilityTile() const { return visibilityTile_; }
    SociableModeTile *sociableTile() const { return sociableTile_; }
    ExistingSettingTile *backgroundTile() const { return backgroundTile_; }
    bool showsSociableRow() const { return sociableRow().shown; }
    bool sociableValue() const { return sociableRow().value; }
    bool sociableSwitchEnabled() const { return sociableRow().switchEnabled; }
    bool sociableBusy() const { return sociableRow().busy; }
    bool sociableSaving() const { return sociableRow().saving; }
    bool sociableFailed() const { return sociableRow().failed; }
    QString sociableNoticeKey() const { return sociableRow().noticeKey; }
    bool sociableRetryShown() const { return sociableRow().retryShown; }
    bool sociableRetryEnabled() const { return sociableRow().retryEnabled; }
    bool showsPhotoChoice() const { return settings().photoChoice; }
    bool showsFailure() const { return settings().failure; }
    QString failureKey() const { return settings().failureKey; }
    bool finishEnabled() const { return _foreground() && !applying_; }
    bool showsSosAdvice() const { return settings().sosAdvice; }

    // The user's actions.
    // The profile form was saved.
    Q_INVOKABLE void profileFormSaved();
    // A tap on a use's row or its checkbox.
    Q_INVOKABLE void toggle(int use);
    Q_INVOKABLE void pressContinue();
    Q_INVOKABLE void skip();
    // A tap on a row of the radio group or its radio.
    Q_INVOKABLE void chooseVisibility(int use);
    // The sociable mode row's switch: the proposal for around, the real setting otherwise.
    Q_INVOKABLE void changeSociable(bool value);
    // The sociable row's retry: the retry apply for a proposal, else the row's own write or read.
    Q_INVOKABLE void retrySociable();
    Q_INVOKABLE void changePhotoProposal(bool value);
    Q_INVOKABLE void pressFinish();
    // The retry of a failed apply.
    Q_INVOKABLE void retry();
    Q_INVOKABLE void back();

    // The apply behind "Finish" (`retry` off) and "Retry", to be awaited.
    QCoro::Task<> applyNow(bool retry);

Q_SIGNALS:
    void changed();
    // The callbacks for the root: onProfileSaved, onBack, onFinished.
    void profileSavedRequested();
    void backRequested();
    void finishedRequested();

private:
    using Token = quint64;
    struct PageCapture {
        Token screen = 0;
        Token proposal = 0;
        AgeRevisionToken revision;
    };

    Token renew() { return ++tokenCounter_; }
    void rebuild();
    void observe();
    void onLifecycle();
    AgeRevisionToken revision() const;
    bool restricted() const;
    bool discoverable() const;
    bool photoPermitted() const;
    SociableFacts sociableFacts() const;
    PageCapture capture() const;

    // The guards.
    bool _current() const;
    bool _foreground() const;
    bool pageCurrent(const PageCapture &page) const;
    bool screenCurrent(Token screen) const;
    bool proposalCurrent(const PageCapture &page) const;
    bool _proposalPolicyCurrent() const;
    bool _aroundAvailable() const;
    std::optional<ProfileUse> visibilityChoice() const;

    void _showSettings();
    void _seedProposal();
    void changeModeProposal(bool value);
    void changeSociableMode(bool value);
    QCoro::Task<> _applyChoices(std::function<bool()> pageCheck, bool retry = false);
    void _finish();
    void _retireActions();
    void selectionFeedback() {}
    void rebuildTiles();
    void rebuildSociableTile(const SettingsView &view,
                             const std::function<QString(const char *, std::optional<ProfileUse>, Token)> &key);
    void updateLayout();
    qreal labelHeight(const QString &label, qreal width) const;
    const AppLocalizations &texts() const;
    // The sociable row's first read of the stored choice, once per runtime it is shown for.

    std::shared_ptr<LoginController> login_;
    InitialProfileFlowEnvironment environment_;
    std::shared_ptr<const AppLocalizations> texts_;
    // Read once, at the first check.
    mutable std::optional<QString> account_;
    bool profileSaved_ = false;
    bool routeOnTop_ = true;
    bool mounted_ = true;

    ProfileUses chosen_;
    bool onSettings_ = false;
    std::optional<ProfileUse> visibility_;
    Token tokenCounter_ = 0;
    Token screenToken_ = renew();
    Token proposalToken_ = renew();
    Token actionToken_ = renew();
    std::optional<Token> applyToken_;
    std::optional<AgeRevisionToken> proposalPolicy_;
    std::set<SocialProfileActionPtr> actions_;
    std::optional<bool> lifecycle_;
    std::optional<bool> modeProposal_;
    bool photoProposal_ = false;
    bool applying_ = false;
    bool failed_ = false;
    bool finished_ = false;
    bool photoFailed_ = false;

    // The value of the sociable row's last write.
    std::optional<bool> sociableWrite_;

    qreal layoutWidth_ = 0;
    qreal layoutHeight_ = 0;
    SetupLayout layout_;

    QPointer<ExistingSettingTile> visibilityTile_;
    QPointer<SociableModeTile> sociableTile_;
    QString sociableTileKey_;
    QPointer<ExistingSettingTile> backgroundTile_;
    QList<QMetaObject::Connection> connections_;
    QPropertyNotifier discoverableNotifier_;
    QPropertyNotifier deviceNotifier_;
    QPropertyNotifier allowedNotifier_;
    QPropertyNotifier revisionNotifier_;
};

} // namespace wendloper
