#pragma once

// The one card where the user turns Bitchat on or off, names themselves on Bitchat and reads
// what Bitchat means. Two forms: the settings tile (switch, name, "Learn more") and the
// information card of the conversation list (a one-time notice with "OK" and "Turn off"). The
// card holds no data of its own: it reads the account's Bitchat choice through the registered
// mode runtime, starts changes under one user action per tap and shows their progress and
// failure. What it shows is decided by decideBitchatChoice.

#include "service/social/social_profile_action.h"

#include "bitchat/bitchat_guard_kit.h"

#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>
#include <set>

namespace wendloper {

class AppLocalizations;
class AppServices;
class ApplicationState;
class BitchatModeRuntime;
class ForegroundGate;
class Haptics;
class LoginController;

// The name typed in the editor, cleaned (no limit on code units).
QString bitchatChoiceName(const QString &typed);
// Not empty and at most 25 UTF-8 bytes.
bool validBitchatChoiceName(const QString &cleaned);

struct BitchatChoiceInputs {
    bool information = false;
    // The card's runtime is the one it started with, current and eligible.
    bool shownRuntime = false;
    // The card's own loading flag (its first read, or a retried one).
    bool loading = false;
    bool loaded = false;
    bool reading = false;
    bool pending = false;
    bool pendingEnabled = false;
    bool storedEnabled = false;
    bool serviceFailure = false;
    // The card's failure mark equals the service's current revision.
    bool failureMarked = false;
    bool enabled = false;
    bool informationPending = false;
    bool visible = false;
    bool discoverable = true;
    bool current = false;
    bool editing = false;
    QString nickname;
    QString typedName;
};

struct BitchatChoiceView {
    bool shown = false;
    bool busy = false;
    bool failed = false;
    bool turningOff = false;
    bool readFailed = false;
    bool interactive = false;
    // Settings form: the switch row.
    QString subtitle;
    bool switchChecked = false;
    bool switchEnabled = false;
    // Settings form: the name row, or its editor.
    bool nameRowShown = false;
    QString nameText;
    bool nameRowEnabled = false;
    bool editorShown = false;
    bool fieldEnabled = false;
    QString nameError;
    bool applyEnabled = false;
    bool cancelEnabled = false;
    // Information form: the notice's paragraphs.
    QStringList paragraphs;
    bool progress = false;
    bool savingShown = false;
    QString failureText;
    bool retryShown = false;
    bool retryEnabled = false;
    // Information form: "OK" and "Turn off".
    bool choiceButtonsShown = false;
    bool choiceButtonsEnabled = false;
    QStringList learnMore;
};

BitchatChoiceView decideBitchatChoice(const BitchatChoiceInputs &in, const AppLocalizations &t);

class BitchatChoice : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool information READ information CONSTANT)
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY changed)
    Q_PROPERTY(bool routeCurrent READ routeCurrent WRITE setRouteCurrent NOTIFY changed)
    Q_PROPERTY(QString typedName READ typedName WRITE setTypedName NOTIFY changed)
    Q_PROPERTY(QVariantMap view READ view NOTIFY changed)

public:
    ~BitchatChoice() override;

    Q_INVOKABLE void begin();
    void attach(AppServices &services, std::shared_ptr<const AppLocalizations> texts);
    Q_INVOKABLE void dispose();

    bool information() const { return information_; }
    bool active() const { return active_; }
    void setActive(bool active);
    bool routeCurrent() const { return routeCurrent_; }
    void setRouteCurrent(bool current);
    QString typedName() const { return typedName_; }
    void setTypedName(const QString &text);
    QVariantMap view() const;
    BitchatChoiceView decided() const;
    int inFlight() const { return int(actions_.size()); }

    // The switch: saves the new on/off state.
    Q_INVOKABLE void toggle(bool enabled);
    // "OK": the information is acknowledged.
    Q_INVOKABLE void acknowledge();
    // "Turn off".
    Q_INVOKABLE void turnOff();
    // The name row: opens the editor.
    Q_INVOKABLE void editName();
    // "Apply" and the field's submit.
    Q_INVOKABLE void applyName();
    Q_INVOKABLE void cancelName();
    Q_INVOKABLE void retry();

Q_SIGNALS:
    void changed();

protected:
    BitchatChoice(bool information, QObject *parent);

private:
    bool current() const;
    bool failed() const;
    bool canStart() const;
    void save(std::optional<bool> enabled);
    void saveName(std::optional<QString> retryValue);
    void load(bool retrying);
    void retire();
    void lifecycleChanged();
    void rebuild();

    const bool information_;
    std::shared_ptr<BitchatModeRuntime> runtime_;
    std::shared_ptr<LoginController> login_;
    std::shared_ptr<ApplicationState> lifecycle_;
    AppServices *services_ = nullptr;
    std::shared_ptr<Haptics> haptics_;
    std::shared_ptr<const AppLocalizations> texts_;
    QMetaObject::Connection runtimeSubscription_;
    QMetaObject::Connection modeSubscription_;
    QMetaObject::Connection lifecycleSubscription_;
    std::set<SocialProfileActionPtr> actions_;
    std::optional<wendl::BitchatToken> failureMark_;
    std::optional<bool> resumed_;
    QString typedName_;
    int generation_ = 0;
    bool attached_ = false;
    bool disposed_ = false;
    bool active_ = false;
    bool routeCurrent_ = true;
    bool loading_ = true;
    bool editing_ = false;
};

// The settings page's form.
class BitchatModeTile : public BitchatChoice {
    Q_OBJECT
    QML_NAMED_ELEMENT(BitchatModeTileModel)

public:
    explicit BitchatModeTile(QObject *parent = nullptr) : BitchatChoice(false, parent) {}
};

// The conversation list's one-time notice.
class BitchatInformationCard : public BitchatChoice {
    Q_OBJECT
    QML_NAMED_ELEMENT(BitchatInformationCardModel)

public:
    explicit BitchatInformationCard(QObject *parent = nullptr) : BitchatChoice(true, parent) {}
};

} // namespace wendloper
