#pragma once

// The card that tells the sender of a fresh SOS what became of it: when it was sent, how many of
// its recipients received it, how many nearby devices took its public copy over, whether part of
// it could not be sent, and how it ended; while it is open it offers to end it.

#include "model/message.h"
#include "model/sos_batch.h"
#include "model/sos_dispatch_feedback.h"
#include "view/widgets/common/sos_end_dialog.h"
#include "view/widgets/common/sos_receipt_counts.h"

#include <QMap>
#include <QObject>
#include <QPropertyNotifier>
#include <QQmlParserStatus>
#include <QStringList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>
#include <vector>

namespace wendloper {

class AckService;
class AppLocalizations;
class AppServices;
class AppUi;
class DatabaseService;
class MessageRepository;
class SafetyTransport;
class SosTransport;
class SosSenderService;

struct SosDeliveryView {
    QString title;
    // The live region, in order: receipts, relays, partial failure, a failed read.
    QStringList lines;
    // The batch is open: "I no longer need help" is offered.
    bool endOffered = false;
    // The batch has ended: its closure and, once its public update was admitted, that update's
    // relay count.
    std::optional<SosBatchClosure> closure;
    std::optional<int> closureRelays;
};

// What the card shows for `feedback`; `batch` is the sender's batch of that id, if it still exists.
SosDeliveryView decideSosDelivery(const SosDispatchFeedback &feedback, const SosReceiptCounts &counts,
                                  const QMap<QString, int> &relayCounts, const std::optional<SosBatch> &batch,
                                  bool readFailed, const AppLocalizations &texts);

// The card's time: the batch's creation in local time, hour and minute ("jm").
QString sosSentTime(wendl::Timestamp created, const QString &localeName);

// The author-update view's entry for an ending: icon, header, body, details and the custody lines.
QVariantMap sosEndingEntry(const SosBatchClosure &closure, std::optional<int> relays, const AppLocalizations &texts);

class SosDeliveryNoticeModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QStringList lines READ lines NOTIFY changed)
    Q_PROPERTY(bool endOffered READ endOffered NOTIFY changed)
    Q_PROPERTY(QVariantMap ending READ ending NOTIFY changed)
    Q_PROPERTY(QString endLabel READ endLabel NOTIFY changed)
    Q_PROPERTY(QString closeLabel READ closeLabel NOTIFY changed)

public:
    struct Collaborators {
        std::shared_ptr<SosSenderService> sender;
        SafetyTransport *transport = nullptr;
        MessageRepository *repository = nullptr;
        AckService *acks = nullptr;
        DatabaseService *database = nullptr;
        std::shared_ptr<AppUi> ui;
        std::shared_ptr<const AppLocalizations> texts;
        // Asks before ending; the confirmation dialog when empty.
        EndConfirmation confirm;
        // The transport's groups, watched when `transport` is the transport's own safety view.
        SosTransport *groups = nullptr;
    };

    explicit SosDeliveryNoticeModel(QObject *parent = nullptr);
    ~SosDeliveryNoticeModel() override;

    void classBegin() override {}
    void componentComplete() override;
    void attach(Collaborators collaborators);

    bool shown() const { return feedback_.has_value(); }
    QString title() const { return view_.title; }
    QStringList lines() const { return view_.lines; }
    bool endOffered() const { return view_.endOffered; }
    QVariantMap ending() const;
    QString endLabel() const;
    QString closeLabel() const;
    const std::vector<Message> &rows() const { return rows_; }

    // Removes the notice wherever it is shown.
    Q_INVOKABLE void close();
    // The end-of-SOS dialog for the shown batch; completes when it is over.
    QCoro::Task<> endSos();
    Q_INVOKABLE void requestEnd();
    // Reads the contact jobs' rows again; a result overtaken by a newer refresh is dropped.
    QCoro::Task<> refresh();
    // Draws again from what is held.
    void rebuild();

Q_SIGNALS:
    void changed();

private:
    void feedbackChanged();
    void statusUpdated(const Message &message);

    Collaborators c_;
    std::optional<SosDispatchFeedback> feedback_;
    std::vector<Message> rows_;
    std::uint64_t generation_ = 0;
    bool error_ = false;
    SosDeliveryView view_;
    std::vector<QPropertyNotifier> observers_;
    std::vector<QMetaObject::Connection> subscriptions_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace wendloper
