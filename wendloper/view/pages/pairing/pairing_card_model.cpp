/*
 * Keeps one pairing request and turns it, with the card's options and texts, into the stored view
 * that the QML properties read. A new request, new options or new texts lead to refresh(), which
 * decides the whole view again and emits changed(); the request's waiting and failed marks get
 * there through notifiers. The buttons start detached coroutines on the request, and run()
 * refreshes once more when they end. A flow that opens a dialog checks afterwards that the model
 * still exists and still shows the same request before it acts.
 */
#include "view/pages/pairing/pairing_card_model.h"

#include "l10n/generated/app_localizations.h"
#include "view/pages/root/pages_log.h"
#include "view/widgets/common/consent_action.h"
#include "view/widgets/popup_host.h"
#include "controller/app_service_context.h"
#include "service/core/app_services.h"
#include "view/pages/pairing/pairing_ports.h"

#include "core/async.h"
#include "core/errors.h"

#include <QFontMetricsF>
#include <QPointer>
#include <QQuickWindow>
#include <QTextLayout>

namespace wendloper {

namespace {

const QUrl kChoiceDialogUrl(QStringLiteral("qrc:/Wendloper/qml/pages/pairing/PairingChoiceDialog.qml"));
// The window's item keeps the open state of the cards' explanations for the life of the screen.
constexpr const char *kExplanationStore = "pairingExplanations";

} // namespace

QVariantList pairingCardRows(const QList<PeerConnectionRequest> &requests)
{
    QVariantList rows;
    for (qsizetype index = 0; index < requests.size(); ++index) {
        const PeerConnectionRequest &request = requests.at(index);
        // Read by the pairing card, which finds the request again by peer and direction.
        rows.append(QVariantMap{{QStringLiteral("index"), int(index)},
                                {QStringLiteral("peerId"), request.peerId()},
                                {QStringLiteral("outgoing"), request.outgoing()},
                                {QStringLiteral("code"), request.code()},
                                {QStringLiteral("name"), request.name()}});
    }
    return rows;
}

// `answer` is the fixed word that the flows compare, so it must match what blockFlow() and
// parseMismatchAnswer() expect; `label` is the translated text and may change freely.
QVariantMap pairingChoice(const QString &label, const QString &answer, bool filled)
{
    return {{QStringLiteral("label"), label}, {QStringLiteral("answer"), answer}, {QStringLiteral("filled"), filled}};
}

// The texts and choices are taken by value because the coroutine still reads `choices` after the
// dialog closes, when a caller's temporaries may be gone.
QCoro::Task<QString> askPairingChoice(QQuickItem *context, QString title, QString text, QVariantList choices,
                                      PairingRouteCallback callback)
{
    if (!context) {
        wendl::raise<wendl::StateError>("Pairing card has no screen");
    }
    const QVariantMap properties{{QStringLiteral("title"), title},
                                 {QStringLiteral("text"), text},
                                 {QStringLiteral("choices"), choices}};
    const QVariant chosen = co_await showPopup(context, kChoiceDialogUrl, properties, [callback](QObject *popup) {
        if (callback) {
            callback(popupRoute(popup));
        }
    });
    // The popup answers with a position counted from one, which leaves 0 for no choice; an invalid
    // QVariant converts to 0 as well. A result of 2 gives index 1, the second answer, while 0
    // gives -1 and so an empty string.
    const qsizetype index = chosen.toInt() - 1;
    co_return index >= 0 && index < choices.size() ? choices.at(index).toMap().value(QStringLiteral("answer")).toString()
                                                   : QString();
}

PairingCardModel::PairingCardModel(QObject *parent) : QObject(parent)
{
    labelFont_.setPixelSize(14);
}

// The flows share ownership of this flag, so one that resumes after the model is gone can still
// read it and stop.
PairingCardModel::~PairingCardModel()
{
    *alive_ = false;
}

// The request is stored before observe(), which must attach to the new request's properties, and
// before refresh(), which reads it. requestChanged() is sent apart from changed() because the
// accept action is bound to that signal alone.
void PairingCardModel::setRequest(PeerConnectionRequest request)
{
    request_ = std::move(request);
    hasRequest_ = true;
    observe();
    refresh();
    Q_EMIT requestChanged();
}

// Finds the live request for a list row. Without a context, a transport or a matching request it
// returns early and the card keeps what it showed before.
void PairingCardModel::showListed(const QVariantMap &row)
{
    if (!context_) {
        return;
    }
    AppServices &services = AppServiceContext::services(context_);
    if (!services.contains<PairingTransport>()) {
        return;
    }
    const std::shared_ptr<PairingTransport> transport = services.readShared<PairingTransport>();
    const std::weak_ptr<PairingTransport> weak = transport;
    const QString peerId = row.value(QStringLiteral("peerId")).toString();
    const bool outgoing = row.value(QStringLiteral("outgoing")).toBool();
    for (const PeerConnectionRequest &request : transport->bindableConnectionRequests().value()) {
        if (request.peerId() != peerId || request.outgoing() != outgoing) {
            continue;
        }
        PairingCardOptions options;
        options.showCode = row.value(QStringLiteral("showCode"), true).toBool();
        options.showActions = row.value(QStringLiteral("showActions"), true).toBool();
        options.showHeader = row.value(QStringLiteral("showHeader"), true).toBool();
        // Reads the transport's list again at each check, so a request dropped while a dialog was
        // open no longer counts as current. The weak pointer keeps the card from holding the
        // transport alive; once the transport is gone the answer is false.
        setStillCurrent([weak, request] {
            const std::shared_ptr<PairingTransport> transport = weak.lock();
            return transport && transport->bindableConnectionRequests().value().contains(request);
        });
        setOptions(std::move(options));
        setRequest(request);
        return;
    }
}

void PairingCardModel::setOptions(PairingCardOptions options)
{
    options_ = std::move(options);
    refresh();
}

void PairingCardModel::setTexts(std::shared_ptr<const AppLocalizations> texts)
{
    texts_ = std::move(texts);
    refresh();
}

void PairingCardModel::setContext(QQuickItem *context)
{
    if (context_ == context) {
        return;
    }
    context_ = context;
    Q_EMIT changed();
}

// Texts that were set win, then those found from the model, then those found from the context
// item, and the first found are kept. The English fallback is not stored, so a later call looks
// again, for example once a context has been set.
std::shared_ptr<const AppLocalizations> PairingCardModel::texts() const
{
    if (!texts_) {
        texts_ = AppLocalizations::of(this);
    }
    if (!texts_ && context_) {
        texts_ = AppLocalizations::of(context_.data());
    }
    return texts_ ? texts_ : lookupAppLocalizations(u"en");
}

// Assigning a notifier drops the one it held, so a card given another request stops following the
// old one. The notifiers are members, so their callbacks cannot outlive the model they capture.
void PairingCardModel::observe()
{
    waitingWatch_ = request_.bindableWaiting().addNotifier([this] { refresh(); });
    failedWatch_ = request_.bindableFailed().addNotifier([this] { refresh(); });
}

// The working mark and the view are decided together, so the properties never mix two states. A
// setter that changes an input of decidePairingCard() must call this, or QML goes on reading the
// old view.
void PairingCardModel::refresh()
{
    working_ = isWorking(request_);
    view_ = decidePairingCard(request_, working_, request_.failed(), options_, *texts());
    Q_EMIT changed();
}

// Keyed by the request's identity, not its peer, so requests with different identities fold
// separately. An identity of 255 gives "request-explanation-ff".
QString PairingCardModel::explanationKey() const
{
    return QString::fromLatin1(kExplanationKeyPrefix) +
           QString::number(quintptr(request_.identity()), 16);
}

// The window's map decides whenever there is a window; the local flag serves only a card without
// one. A request with no entry reads as closed.
bool PairingCardModel::explanationOpen() const
{
    QQuickWindow *window = context_ ? context_->window() : nullptr;
    if (!window) {
        return localExplanation_;
    }
    return window->contentItem()->property(kExplanationStore).toMap().value(explanationKey()).toBool();
}

void PairingCardModel::setExplanationOpen(bool open)
{
    localExplanation_ = open;
    if (QQuickWindow *window = context_ ? context_->window() : nullptr) {
        // toMap() returns a copy, so the changed map has to be written back to the property.
        // Inserting into it keeps the entries of the other cards.
        QVariantMap store = window->contentItem()->property(kExplanationStore).toMap();
        store.insert(explanationKey(), open);
        window->contentItem()->setProperty(kExplanationStore, store);
    }
    Q_EMIT changed();
}

void PairingCardModel::setLabelFont(const QFont &font)
{
    labelFont_ = font;
    Q_EMIT changed();
}

void PairingCardModel::setRightToLeft(bool rightToLeft)
{
    rightToLeft_ = rightToLeft;
    Q_EMIT changed();
}

void PairingCardModel::setActionsWidth(double width)
{
    // An unchanged width sends no signal, so a layout that answers changed() by writing the same
    // width again comes to rest.
    if (actionsWidth_ == width) {
        return;
    }
    actionsWidth_ = width;
    Q_EMIT changed();
}

// Lays the label out as a single unwrapped line in the current font and direction. The line is
// given as many columns as the label has characters, and its natural width is what the text takes
// up.
double PairingCardModel::labelWidth(const QString &label) const
{
    QTextLayout layout(label, labelFont_);
    QTextOption option;
    option.setTextDirection(rightToLeft_ ? Qt::RightToLeft : Qt::LeftToRight);
    option.setWrapMode(QTextOption::NoWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    double width = 0;
    if (line.isValid()) {
        line.setNumColumns(int(label.size()));
        width = line.naturalTextWidth();
    }
    layout.endLayout();
    return width;
}

// Until a width has been set, actionsWidth_ is 0 and the buttons count as stacked.
bool PairingCardModel::actionsStacked() const
{
    const std::shared_ptr<const AppLocalizations> t = texts();
    return conversationActionsStacked(labelWidth(t->block_user()), labelWidth(t->ignoreConversation()),
                                      labelWidth(t->startConversation()), actionsWidth_);
}

// Guards the flows after a dialog: the card may have been given another request meanwhile, or the
// request may have left its list. Without a stillCurrent_ function only the first is checked.
bool PairingCardModel::current(const PeerConnectionRequest &request) const
{
    return hasRequest_ && request_ == request && (!stillCurrent_ || stillCurrent_());
}

// Static, with a guarded pointer, so that an action which outlasts the card never touches a
// destroyed model. An action that throws leaves before the refresh.
QCoro::Task<> PairingCardModel::run(QPointer<PairingCardModel> self, QCoro::Task<> action)
{
    co_await std::move(action);
    // The request clears its busy mark after the last signal it sends.
    if (self) {
        self->refresh();
    }
}

void PairingCardModel::accept()
{
    wendl::runDetached(run(this, request_.accept()), QStringLiteral("Accepting a pairing request"));
}

void PairingCardModel::reject()
{
    wendl::runDetached(run(this, request_.reject()), QStringLiteral("Rejecting a pairing request"));
}

void PairingCardModel::confirm()
{
    wendl::runDetached(run(this, request_.confirmVerification()),
                       QStringLiteral("Confirming a verification code"));
}

QVariant PairingCardModel::acceptAction() const
{
    // The callback holds its own copy, so it accepts the request that was current when QML read
    // the property, even if the card is given another one later.
    PeerConnectionRequest request = request_;
    return ConsentActionModel::wrap([request]() mutable { return request.accept(); });
}

void PairingCardModel::startBlock()
{
    wendl::runDetached(run(this, blockFlow()), QStringLiteral("Blocking a pairing request"));
}

void PairingCardModel::startMismatch()
{
    wendl::runDetached(run(this, mismatchFlow()), QStringLiteral("Answering differing codes"));
}

QCoro::Task<QString> PairingCardModel::ask(QString title, QString text, QVariantList choices)
{
    return askPairingChoice(context_.data(), std::move(title), std::move(text), std::move(choices), routeCallback_);
}

// Only an anonymous request is confirmed first; any other is blocked at once. The flag and the
// request are copied into the coroutine because the model may be destroyed or given another
// request while the dialog is open.
QCoro::Task<> PairingCardModel::blockFlow()
{
    std::shared_ptr<bool> alive = alive_;
    PeerConnectionRequest request = request_;
    if (request.anonymous()) {
        const std::shared_ptr<const AppLocalizations> t = texts();
        const QString answer =
            co_await ask(t->block_user(), t->anonymousBlockHint(),
                         {pairingChoice(t->cancel(), QStringLiteral("no")),
                          pairingChoice(t->block_user(), QStringLiteral("yes"), true)});
        // The flag must be tested first: current() reads members, which are gone if the model is.
        // A dismissed dialog answers with an empty string, which is not "yes", so nothing is
        // blocked.
        if (!*alive || !current(request) || answer != u"yes") {
            co_return;
        }
    }
    co_await request.block();
}

QCoro::Task<> PairingCardModel::mismatchFlow()
{
    std::shared_ptr<bool> alive = alive_;
    PeerConnectionRequest request = request_;
    const std::shared_ptr<const AppLocalizations> t = texts();
    const QString answer = co_await ask(t->verificationMismatch(), t->verificationMismatchWarning(),
                                        {pairingChoice(t->cancel(), QStringLiteral("cancel")),
                                         pairingChoice(t->resetPairing(), QStringLiteral("reset")),
                                         pairingChoice(t->block_user(), QStringLiteral("block"), true)});
    if (!*alive || !current(request)) {
        co_return;
    }
    // Closing the dialog without a choice counts as cancel, and both reject the request. So once
    // the codes are reported as differing, each answer for a request that is still current ends in
    // a block, a reset or a rejection.
    switch (parseMismatchAnswer(answer)) {
    case MismatchAnswer::block:
        co_await request.block();
        break;
    case MismatchAnswer::reset:
        co_await request.reset();
        break;
    case MismatchAnswer::cancel:
    case MismatchAnswer::dismissed:
        co_await request.reject();
        break;
    }
}

} // namespace wendloper
