#pragma once

// The notice about SOS sends that are still waiting or have failed, with the delivery notice of
// the latest SOS above it, and the dialog that retries the sends or abandons single ones. The SOS
// composer flow and its recipient chooser.

#include "model/pending_sos.h"
#include "model/private_target.h"

#include "core/async.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QPropertyNotifier>
#include <QQmlParserStatus>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <vector>

namespace wendloper {

class AppLocalizations;
class AppServices;
class AppUi;
class SosSenderService;

// The chooser's result.
struct SosRecipients {
    bool nearby = false;
    QList<PrivateTarget> targets;
};

// Same key and same epoch (none for contacts).
bool sameRecipient(const PrivateTarget &a, const PrivateTarget &b);
// The entries of `selection` that an available target matches, in the selection's order.
QList<PrivateTarget> matchingTargets(const QList<PrivateTarget> &selection, const QList<PrivateTarget> &available);
bool sosRecipientsConfirmEnabled(bool nearby, const QList<PrivateTarget> &selection,
                                 const QList<PrivateTarget> &available);
// Whether the composer may send: nearby under restricted contacts needs a choice made in the
// chooser; without nearby at least one target.
bool sosSendAllowed(bool communicationAllowed, bool restricted, bool nearby, bool nearbyChosen,
                    const QList<PrivateTarget> &targets);
// "Recipients: " and the parts, the names isolated.
QString sosRecipientSummary(const AppLocalizations &texts, bool nearby, const QList<PrivateTarget> &targets);

// The recipient chooser's working state.
class SosRecipientsModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by showSosRecipients")
    Q_PROPERTY(bool nearby READ nearby WRITE setNearby NOTIFY changed)
    // One row per available target: "key", "name", "group", "checked".
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(bool confirmEnabled READ confirmEnabled NOTIFY changed)

public:
    SosRecipientsModel(std::function<QList<PrivateTarget>()> available, bool nearby, QList<PrivateTarget> targets,
                       QObject *parent = nullptr);

    bool nearby() const { return nearby_; }
    void setNearby(bool nearby);
    QVariantList rows() const;
    bool confirmEnabled() const;
    // The available targets changed.
    void refresh();

    Q_INVOKABLE void toggle(int row);
    Q_INVOKABLE void confirm();
    Q_INVOKABLE void cancel();
    wendl::Future<std::optional<SosRecipients>> result() const { return result_.future(); }

Q_SIGNALS:
    void changed();
    void closeRequested();

private:
    std::function<QList<PrivateTarget>()> available_;
    QList<PrivateTarget> shown_;
    bool nearby_;
    // In insertion order, one per key.
    QList<PrivateTarget> selection_;
    wendl::Completer<std::optional<SosRecipients>> result_;
};

// Opens the chooser over `context`'s window pre-set to the choice; none when cancelled.
QCoro::Task<std::optional<SosRecipients>> showSosRecipients(QObject *context, SosSenderService &sender, bool nearby,
                                                            QList<PrivateTarget> targets);
// The whole SOS flow from `context`, an item of the mounted application: the composer, the
// chooser, the dispatch and its notices. Never raises.
QCoro::Task<> showSosDialog(QObject *context);

// The SOS button's entry point in QML.
class SosComposerLauncher : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    // Communication is allowed.
    Q_PROPERTY(bool available READ available NOTIFY availableChanged)

public:
    explicit SosComposerLauncher(QObject *parent = nullptr) : QObject(parent) {}
    void classBegin() override {}
    void componentComplete() override;
    bool available() const { return available_; }
    Q_INVOKABLE void open();

Q_SIGNALS:
    void availableChanged();

private:
    bool available_ = false;
    QPropertyNotifier observer_;
};

struct SosPendingInputs {
    QList<PendingSos> pending;
    bool hasFeedback = false;
    bool sendProblem = false;
    int unreadable = 0;
    bool busy = false;
};

struct SosPendingView {
    // Jobs waiting or failed, a send problem or unreadable records.
    bool attention = false;
    // The delivery notice of the latest SOS.
    bool delivery = false;
    // The dialog's storage notice.
    bool storageNotice = false;
    bool retryEnabled = false;
    // Neither notice: the element takes no space.
    bool empty() const { return !attention && !delivery; }
};

SosPendingView decideSosPending(const SosPendingInputs &inputs);

class SosPendingNoticeModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool attention READ attention NOTIFY changed)
    Q_PROPERTY(bool delivery READ delivery NOTIFY changed)
    Q_PROPERTY(bool storageNotice READ storageNotice NOTIFY changed)
    Q_PROPERTY(bool retryEnabled READ retryEnabled NOTIFY changed)
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)

public:
    explicit SosPendingNoticeModel(QObject *parent = nullptr);
    ~SosPendingNoticeModel() override;

    void classBegin() override {}
    void componentComplete() override;
    void attach(std::shared_ptr<SosSenderService> sender, std::shared_ptr<AppUi> ui,
                std::shared_ptr<const AppLocalizations> texts);

    bool attention() const { return view_.attention; }
    bool delivery() const { return view_.delivery; }
    bool storageNotice() const { return view_.storageNotice; }
    bool retryEnabled() const { return view_.retryEnabled; }
    // One row per pending job: "id", "name", "status" (Failed or Pending).
    QVariantList rows() const;

    // Each tells `error_generic` when it fails.
    QCoro::Task<> retry();
    QCoro::Task<> abandon(QString jobId);
    Q_INVOKABLE void requestRetry();
    Q_INVOKABLE void requestAbandon(const QString &jobId);
    // Opens the pending dialog over the notice's window; completes when it closes.
    QCoro::Task<> _showPending();
    Q_INVOKABLE void showPending();

Q_SIGNALS:
    void changed();

private:
    void rebuild();
    void tellFailure();

    std::shared_ptr<SosSenderService> sender_;
    std::shared_ptr<AppUi> ui_;
    std::shared_ptr<const AppLocalizations> texts_;
    SosPendingView view_;
    QList<PendingSos> pending_;
    std::vector<QPropertyNotifier> observers_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace wendloper
