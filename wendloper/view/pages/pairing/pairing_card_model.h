#pragma once

// One pending pairing request as a card: title, code, hint, failure and waiting lines and the
// buttons that answer it. Every answer is the request's own action; the block and mismatch
// confirmations act only while the card is shown and the request is still current.

#include "transport/ports/peer_connection_request.h"
#include "view/pages/pairing/pairing_decisions.h"
#include "view/pages/pairing/pairing_route.h"

#include <QCoro/QCoroTask>
#include <QFont>
#include <QObject>
#include <QPointer>
#include <QProperty>
#include <QQuickItem>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>

namespace wendloper {

class AppLocalizations;

// Opens the pairing screens' choice dialog over `context`'s window, its route handed to `callback`
// first; completes with the chosen answer, empty when dismissed. `choices` are maps of label,
// answer and filled.
QCoro::Task<QString> askPairingChoice(QQuickItem *context, QString title, QString text, QVariantList choices,
                                      PairingRouteCallback callback = {});
QVariantMap pairingChoice(const QString &label, const QString &answer, bool filled = false);

// A list's rows of pending requests for its pairing cards (see PairingCardModel::showListed):
// {index, peerId, outgoing, code, name}.
QVariantList pairingCardRows(const QList<PeerConnectionRequest> &requests);

class PairingCardModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // The card's item: dialogs open over its window, the explanation state lives with the window.
    Q_PROPERTY(QQuickItem *context READ context WRITE setContext NOTIFY changed)
    Q_PROPERTY(bool hasRequest READ hasRequest NOTIFY changed)
    Q_PROPERTY(bool header READ header NOTIFY changed)
    Q_PROPERTY(bool avatar READ avatar NOTIFY changed)
    Q_PROPERTY(QString peerId READ peerId NOTIFY changed)
    Q_PROPERTY(QString nickname READ nickname NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(int titleMaxLines READ titleMaxLines NOTIFY changed)
    Q_PROPERTY(bool code READ code NOTIFY changed)
    Q_PROPERTY(QString codeText READ codeText NOTIFY changed)
    Q_PROPERTY(QString spokenCode READ spokenCode NOTIFY changed)
    Q_PROPERTY(QString hint READ hint NOTIFY changed)
    Q_PROPERTY(bool hintLine READ hintLine NOTIFY changed)
    Q_PROPERTY(bool explanation READ explanation NOTIFY changed)
    Q_PROPERTY(bool explanationOpen READ explanationOpen WRITE setExplanationOpen NOTIFY changed)
    Q_PROPERTY(bool failure READ failure NOTIFY changed)
    Q_PROPERTY(bool waitingLine READ waitingLine NOTIFY changed)
    Q_PROPERTY(bool working READ working NOTIFY changed)
    Q_PROPERTY(wendloper::PairingActions::Kind actions READ actions NOTIFY changed)
    Q_PROPERTY(bool consentAction READ consentAction NOTIFY changed)
    Q_PROPERTY(QString rejectKey READ rejectKey NOTIFY changed)
    Q_PROPERTY(bool block READ block NOTIFY changed)
    Q_PROPERTY(bool compareButtons READ compareButtons NOTIFY changed)
    Q_PROPERTY(QVariant acceptAction READ acceptAction NOTIFY requestChanged)
    // The three-button row: the labels' font (large label style at the text scale in force), the
    // text direction and the width the row gets.
    Q_PROPERTY(QFont labelFont READ labelFont WRITE setLabelFont NOTIFY changed)
    Q_PROPERTY(bool rightToLeft READ rightToLeft WRITE setRightToLeft NOTIFY changed)
    Q_PROPERTY(double actionsWidth READ actionsWidth WRITE setActionsWidth NOTIFY changed)
    Q_PROPERTY(bool actionsStacked READ actionsStacked NOTIFY changed)

public:
    static constexpr const char *kExplanationKeyPrefix = "request-explanation-";

    explicit PairingCardModel(QObject *parent = nullptr);
    ~PairingCardModel() override;

    void setRequest(PeerConnectionRequest request);
    void setOptions(PairingCardOptions options);
    // Whether the request is still pending; none: always.
    void setStillCurrent(std::function<bool()> stillCurrent) { stillCurrent_ = std::move(stillCurrent); }
    // Sees every dialog the card opens before it is shown.
    void setRouteCallback(PairingRouteCallback callback) { routeCallback_ = std::move(callback); }
    void setTexts(std::shared_ptr<const AppLocalizations> texts);

    const PeerConnectionRequest &request() const { return request_; }
    QQuickItem *context() const { return context_; }
    void setContext(QQuickItem *context);
    bool hasRequest() const { return hasRequest_; }
    bool header() const { return view_.header; }
    bool avatar() const { return view_.avatar; }
    QString peerId() const { return request_.peerId(); }
    QString nickname() const { return request_.name(); }
    QString title() const { return view_.title; }
    int titleMaxLines() const { return view_.titleMaxLines; }
    bool code() const { return view_.code; }
    QString codeText() const { return request_.code(); }
    QString spokenCode() const { return spokenVerificationCode(request_.code()); }
    QString hint() const { return view_.hint; }
    bool hintLine() const { return view_.hintLine; }
    bool explanation() const { return view_.explanation; }
    bool explanationOpen() const;
    void setExplanationOpen(bool open);
    QString explanationKey() const;
    bool failure() const { return view_.failure; }
    bool waitingLine() const { return view_.waitingLine; }
    bool working() const { return working_; }
    PairingActions::Kind actions() const { return view_.actions; }
    bool consentAction() const { return view_.consentAction; }
    QString rejectKey() const { return view_.rejectKey; }
    bool block() const { return view_.block; }
    bool compareButtons() const { return view_.compareButtons; }
    QFont labelFont() const { return labelFont_; }
    void setLabelFont(const QFont &font);
    bool rightToLeft() const { return rightToLeft_; }
    void setRightToLeft(bool rightToLeft);
    double actionsWidth() const { return actionsWidth_; }
    void setActionsWidth(double width);
    bool actionsStacked() const;
    // The one-line width of a label of the three-button row.
    double labelWidth(const QString &label) const;

    // The request's actions, as the buttons run them.
    // A list's row: shows the transport's pending request of `row`'s "peerId" and "outgoing", with
    // the row's "showCode", "showActions" and "showHeader", for as long as the transport lists it.
    Q_INVOKABLE void showListed(const QVariantMap &row);
    Q_INVOKABLE void accept();
    Q_INVOKABLE void reject();
    Q_INVOKABLE void confirm();
    Q_INVOKABLE void startBlock();
    Q_INVOKABLE void startMismatch();
    // The action of the start-conversation button (a ConsentCallback).
    QVariant acceptAction() const;

    // The flows behind startBlock and startMismatch, for tests that wait for their end.
    QCoro::Task<> blockFlow();
    QCoro::Task<> mismatchFlow();

Q_SIGNALS:
    void changed();
    void requestChanged();

private:
    static QCoro::Task<> run(QPointer<PairingCardModel> self, QCoro::Task<> action);
    std::shared_ptr<const AppLocalizations> texts() const;
    bool current(const PeerConnectionRequest &request) const;
    QCoro::Task<QString> ask(QString title, QString text, QVariantList choices);
    void observe();
    void refresh();

    PeerConnectionRequest request_;
    bool hasRequest_ = false;
    PairingCardOptions options_;
    std::function<bool()> stillCurrent_;
    PairingRouteCallback routeCallback_;
    mutable std::shared_ptr<const AppLocalizations> texts_;
    QPointer<QQuickItem> context_;
    PairingCardView view_;
    bool working_ = false;
    bool localExplanation_ = false;
    QFont labelFont_;
    bool rightToLeft_ = false;
    double actionsWidth_ = 0;
    QPropertyNotifier waitingWatch_;
    QPropertyNotifier failedWatch_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace wendloper
