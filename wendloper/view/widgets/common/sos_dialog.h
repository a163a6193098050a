#pragma once

// The notice about SOS sends that are still waiting or have failed, with the delivery notice of
// the latest SOS above it, and the dialog that retries the sends or abandons single ones.

#include "model/pending_sos.h"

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
class AppUi;
class SosSenderService;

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
