#pragma once

#include "service/account/age_gate_service.h"
#include "service/social/social_profile_action.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QProperty>
#include <QQmlParserStatus>
#include <QSet>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>

namespace wendloper {

class AndroidDiscoveryService;
class ApplicationState;
class AppServices;
class LoginController;
class PublicProfilePhotoRuntime;
class SociableModeService;
class SociableRuntime;

// What the flow reads around it: the services as registered right now, the foreground and the
// application lifecycle. Each lookup answers none when nothing is registered.
struct InitialProfileFlowEnvironment {
    std::function<std::shared_ptr<SociableRuntime>()> sociable;
    std::function<std::shared_ptr<PublicProfilePhotoRuntime>()> publicPhoto;
    std::function<std::shared_ptr<AndroidDiscoveryService>()> bridge;
    std::function<bool()> foregroundFocus;
    ApplicationState *lifecycle = nullptr;

    // The environment of a registry: its runtimes, its ForegroundGate and ApplicationState.
    static InitialProfileFlowEnvironment of(AppServices &services);
};

// One switch row for a setting kept elsewhere, saved at once. It reacts only while current
// (usable, its route on top, the same account allowed to communicate, valid, resumed and in the
// foreground) and runs one save at a time; a failed save can be retried with the same value.
class ExistingSettingTile : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString key READ key CONSTANT)
    Q_PROPERTY(QString titleKey READ titleKey CONSTANT)
    Q_PROPERTY(QString subtitleKey READ subtitleKey CONSTANT)
    Q_PROPERTY(bool value READ value NOTIFY changed)
    Q_PROPERTY(bool usable READ usable NOTIFY changed)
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
    std::optional<bool> remembered() const { return remembered_; }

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
// and the public photo applied on "Finish". Every action is guarded by the flow still being in
// charge of the same account, on top and in the foreground, and by tokens that any change of
// page, proposal or age decision renews.
class InitialProfileFlow : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool profileSaved READ profileSaved WRITE setProfileSaved NOTIFY changed)
    Q_PROPERTY(bool routeOnTop READ routeOnTop WRITE setRouteOnTop NOTIFY changed)
    Q_PROPERTY(QString initialNickname READ initialNickname NOTIFY changed)
    Q_PROPERTY(QString initialGender READ initialGender NOTIFY changed)
    Q_PROPERTY(bool onSettings READ onSettings NOTIFY changed)
    Q_PROPERTY(QVariantList useRows READ useRows NOTIFY changed)
    Q_PROPERTY(bool foreground READ foreground NOTIFY changed)
    Q_PROPERTY(bool applying READ applying NOTIFY changed)
    Q_PROPERTY(bool continueEnabled READ continueEnabled NOTIFY changed)
    Q_PROPERTY(bool skipEnabled READ skipEnabled NOTIFY changed)
    Q_PROPERTY(bool showCloseAdvice READ showCloseAdvice NOTIFY changed)
    Q_PROPERTY(bool showBabyMonitorAdvice READ showBabyMonitorAdvice NOTIFY changed)
    Q_PROPERTY(bool showVisibilityRadio READ showVisibilityRadio NOTIFY changed)
    Q_PROPERTY(int visibility READ visibilityValue NOTIFY changed)
    Q_PROPERTY(int visibilityChoice READ visibilityChoiceValue NOTIFY changed)
    Q_PROPERTY(bool showMismatchAdvice READ showMismatchAdvice NOTIFY changed)
    Q_PROPERTY(QObject *visibilityTile READ visibilityTile NOTIFY changed)
    Q_PROPERTY(QObject *backgroundTile READ backgroundTile NOTIFY changed)
    Q_PROPERTY(bool showSociableRow READ showSociableRow NOTIFY changed)
    Q_PROPERTY(bool sociableRowUsable READ sociableRowUsable NOTIFY changed)
    Q_PROPERTY(bool sociableRowValue READ sociableRowValue NOTIFY changed)
    Q_PROPERTY(bool sociableRowSwitchEnabled READ sociableRowSwitchEnabled NOTIFY changed)
    Q_PROPERTY(bool sociableRowBusy READ sociableRowBusy NOTIFY changed)
    Q_PROPERTY(bool sociableRowSaving READ sociableRowSaving NOTIFY changed)
    Q_PROPERTY(bool sociableRowFailed READ sociableRowFailed NOTIFY changed)
    Q_PROPERTY(bool sociableRowUnavailable READ sociableRowUnavailable NOTIFY changed)
    Q_PROPERTY(bool sociableRowRetryEnabled READ sociableRowRetryEnabled NOTIFY changed)
    Q_PROPERTY(bool showPhotoChoice READ showPhotoChoice NOTIFY changed)
    Q_PROPERTY(bool photoProposal READ photoProposal NOTIFY changed)
    Q_PROPERTY(bool showFailure READ showFailure NOTIFY changed)
    Q_PROPERTY(QString failureKey READ failureKey NOTIFY changed)
    Q_PROPERTY(bool finishEnabled READ finishEnabled NOTIFY changed)
    Q_PROPERTY(bool showEmergency READ showEmergency NOTIFY changed)

public:
    // The uses, in the order of their rows.
    enum class Use { closePeople, around, emergency, quiet };
    Q_ENUM(Use)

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
    bool finished() const { return finished_; }
    bool applying() const { return applying_; }
    bool failed() const { return failed_; }
    bool photoFailed() const { return photoFailed_; }
    std::set<Use> chosen() const { return chosen_; }
    std::optional<Use> visibility() const { return visibility_; }
    std::optional<bool> modeProposal() const { return modeProposal_; }
    bool photoProposal() const { return photoProposal_; }
    std::size_t pendingActions() const { return actions_.size(); }

    std::set<Use> available() const;
    std::set<Use> effectiveChoice() const;
    std::optional<Use> visibilityChoice() const;
    bool aroundAvailable() const;
    bool proposedMode() const;
    bool foreground() const;

    QVariantList useRows() const;
    bool continueEnabled() const { return foreground() && !applying_; }
    bool skipEnabled() const { return _current(); }
    bool showCloseAdvice() const;
    bool showBabyMonitorAdvice() const;
    bool showVisibilityRadio() const;
    int visibilityValue() const { return visibility_ ? int(*visibility_) : -1; }
    int visibilityChoiceValue() const;
    bool showMismatchAdvice() const;
    ExistingSettingTile *visibilityTile() const { return visibilityTile_; }
    ExistingSettingTile *backgroundTile() const { return backgroundTile_; }
    bool showSociableRow() const;
    bool sociableRowUsable() const;
    bool sociableRowValue() const;
    // The sociable row's own state: the switch, its progress while the choice is read or
    // written, its failure with a retry, and the notice while the user may not turn it on.
    bool sociableRowSwitchEnabled() const;
    bool sociableRowBusy() const;
    bool sociableRowSaving() const;
    bool sociableRowFailed() const;
    bool sociableRowUnavailable() const;
    bool sociableRowRetryEnabled() const;
    bool showPhotoChoice() const;
    bool showFailure() const;
    QString failureKey() const;
    bool finishEnabled() const { return foreground() && !applying_; }
    bool showEmergency() const { return onSettings_ && effectiveChoice().count(Use::emergency) > 0; }

    // The profile form's completion callback.
    Q_INVOKABLE void profileFormSaved();
    Q_INVOKABLE void toggle(int use);
    Q_INVOKABLE void pressContinue();
    Q_INVOKABLE void skip();
    Q_INVOKABLE void chooseVisibility(int use);
    Q_INVOKABLE void changeModeProposal(bool value);
    Q_INVOKABLE void changePhotoProposal(bool value);
    // The sociable row outside a proposal: switches the real setting at once.
    Q_INVOKABLE void changeSociableMode(bool value);
    // The sociable row's retry: the retry apply for a proposal, else the row's own write or read.
    Q_INVOKABLE void retrySociableRow();
    Q_INVOKABLE void pressFinish();
    Q_INVOKABLE void retry();
    Q_INVOKABLE void back();
    QCoro::Task<> applyNow(bool retry);

    // The height of an action button for `label` at `width`: the wrapped label in the large
    // label style at the text scale, plus 32, at least 48.
    Q_INVOKABLE qreal buttonHeight(const QString &label, qreal width) const;
    // Whether the action area joins the scrolling content: the room below the top bar is less
    // than the buttons (and the skip button on the uses page) with their padding.
    static bool compactActionArea(qreal available, qreal mainButtonHeight, std::optional<qreal> skipButtonHeight);
    Q_INVOKABLE bool compact(qreal available, qreal mainButtonHeight, qreal skipButtonHeight) const;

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
    std::shared_ptr<SociableRuntime> sociable() const;
    std::shared_ptr<PublicProfilePhotoRuntime> publicPhoto() const;
    bool restricted() const;
    bool discoverable() const;
    bool visibilityEditable(SociableRuntime *runtime) const;
    PageCapture capture() const;

    // The guards.
    bool _current() const;
    bool _foreground() const;
    bool pageCurrent(const PageCapture &page) const;
    bool screenCurrent(Token screen) const;
    bool proposalCurrent(const PageCapture &page) const;
    bool _proposalPolicyCurrent() const;
    bool _aroundAvailable() const;

    void _toggle(Use use);
    void _showSettings();
    void _seedProposal();
    void _chooseVisibility(Use use);
    void _changeModeProposal(bool value, const std::function<bool()> &valid);
    void _changePhotoProposal(bool value, const std::function<bool()> &valid);
    QCoro::Task<> _applyChoices(std::function<bool()> pageCheck, bool retry = false);
    void _finish();
    void _back();
    void _retireActions();
    void selectionFeedback() {}
    void rebuildTiles();
    // The sociable row's first read of the stored choice, once per runtime it is shown for.
    void loadSociableRow();
    QCoro::Task<> readSociableChoice(std::shared_ptr<SociableRuntime> runtime, bool retry);
    bool sociableRowCurrent() const;
    bool sociableEligible() const;
    // Whether the row may write `value` now: current, loaded, idle, and eligible to turn it on.
    bool sociableChangeAllowed(bool value) const;

    std::shared_ptr<LoginController> login_;
    InitialProfileFlowEnvironment environment_;
    // Read once, at the first check.
    mutable std::optional<QString> account_;
    bool profileSaved_ = false;
    bool routeOnTop_ = true;
    bool mounted_ = true;

    std::set<Use> chosen_;
    bool onSettings_ = false;
    std::optional<Use> visibility_;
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

    // The sociable row: the runtime its read ran for, whether that read runs or failed, and the
    // value of its last write.
    std::weak_ptr<SociableRuntime> sociableLoadedFor_;
    bool sociableLoading_ = false;
    bool sociableLoadFailed_ = false;
    std::optional<bool> sociableWrite_;

    QPointer<ExistingSettingTile> visibilityTile_;
    QPointer<ExistingSettingTile> backgroundTile_;
    QList<QMetaObject::Connection> connections_;
    QPropertyNotifier discoverableNotifier_;
    QPropertyNotifier deviceNotifier_;
    QPropertyNotifier allowedNotifier_;
    QPropertyNotifier revisionNotifier_;
};

} // namespace wendloper
