/*
 * Lets a user send an SOS, choose who receives it, and follow or retry sends that are still
 * queued. showSosDialog waits for the sender service, fills a shared SosComposerState and gives it
 * to both the send rule and chooseFromComposer, which changes it through showSosRecipients. Once
 * the composer closes with a draft, the conditions are tested again, the SOS is dispatched and the
 * choice is stored. SosPendingNoticeModel follows the sender's bindable properties and turns them
 * into view flags with decideSosPending. The rules sit in free functions that work on plain
 * values.
 */
#include "view/widgets/common/sos_dialog.h"

#include "controller/app_service_context.h"
#include "l10n/generated/app_localizations.h"
#include "platform/application_state.h"
#include "service/account/contact_access_service.h"
#include "transport/ports/transport_ports.h"
#include "service/core/app_services.h"
#include "service/safety/location_source.h"
#include "service/safety/sos_batch_coordinator.h"
#include "service/safety/sos_sender_service.h"
#include "service/shell/app_ui.h"
#include "view/widgets/common/meeting_point_dialog.h"
#include "view/widgets/page_model.h"
#include "view/widgets/popup_host.h"
#include "view/widgets/widgets_log.h"

#include "core/async.h"
#include "core/errors.h"
#include "core/time_source.h"
#include "features/social/nickname_rules.h"

#include <QQmlContext>
#include <QQuickItem>
#include <QUrl>

namespace wendloper {

// Failed jobs raise attention but do not enable a retry by themselves. Two failed jobs without a
// send problem give attention true and retryEnabled false; one more job that has not failed turns
// retryEnabled on, unless busy is set. A single unreadable record with nothing pending sets
// attention and storageNotice and leaves retryEnabled off.
SosPendingView decideSosPending(const SosPendingInputs &inputs)
{
    SosPendingView view;
    view.attention = !inputs.pending.isEmpty() || inputs.sendProblem || inputs.unreadable > 0;
    view.delivery = inputs.hasFeedback;
    view.storageNotice = inputs.sendProblem || inputs.unreadable > 0;
    bool waiting = false;
    for (const PendingSos &job : inputs.pending) {
        waiting = waiting || !job.failed();
    }
    view.retryEnabled = !inputs.busy && (inputs.sendProblem || waiting);
    return view;
}

SosPendingNoticeModel::SosPendingNoticeModel(QObject *parent) : QObject(parent) {}

SosPendingNoticeModel::~SosPendingNoticeModel()
{
    *alive_ = false;
}

void SosPendingNoticeModel::componentComplete()
{
    // No exception may leave QML's construction; a notice outside an application scope stays empty.
    PageModel::attach(
        this, lcWidgets, "Failed to attach the SOS pending notice to its services:",
        [&](AppServices &services) {
            // Without a sender the model stays unattached: rows is empty, and requestRetry and
            // requestAbandon do nothing.
            if (!services.contains<SosSenderService>()) {
                return;
            }
            std::shared_ptr<const AppLocalizations> texts = AppLocalizations::of(this);
            attach(services.readShared<SosSenderService>(), services.readShared<AppUi>(),
                   texts ? texts : lookupAppLocalizations(u"en"));
        });
}

void SosPendingNoticeModel::attach(std::shared_ptr<SosSenderService> sender, std::shared_ptr<AppUi> ui,
                                   std::shared_ptr<const AppLocalizations> texts)
{
    sender_ = std::move(sender);
    ui_ = std::move(ui);
    texts_ = std::move(texts);
    const auto redraw = [this] { rebuild(); };
    // A QPropertyNotifier keeps its registration only while it lives, hence the stored list.
    // observers_ is declared after sender_, so on destruction the callbacks that capture this are
    // removed before the model drops its sender.
    observers_.push_back(sender_->bindablePending().addNotifier(redraw));
    observers_.push_back(sender_->bindableFeedback().addNotifier(redraw));
    observers_.push_back(sender_->bindableSendProblem().addNotifier(redraw));
    observers_.push_back(sender_->bindableUnreadableCount().addNotifier(redraw));
    observers_.push_back(sender_->bindableBusy().addNotifier(redraw));
    // addNotifier does not report the current value, so the first state has to be read here.
    rebuild();
}

void SosPendingNoticeModel::rebuild()
{
    // The jobs and the flags are refreshed together before changed is emitted, so a QML binding
    // that rereads both sees one snapshot.
    pending_ = sender_->pending();
    view_ = decideSosPending(SosPendingInputs{pending_, sender_->feedback().has_value(), sender_->sendProblem(),
                                              sender_->unreadableCount(), sender_->busy()});
    Q_EMIT changed();
}

QVariantList SosPendingNoticeModel::rows() const
{
    QVariantList rows;
    for (const PendingSos &job : pending_) {
        rows.append(QVariantMap{
            {QStringLiteral("id"), job.id()},
            {QStringLiteral("name"), job.target().name},
            {QStringLiteral("status"),
             texts_ ? (job.failed() ? texts_->failed() : texts_->messagePendingLabel()) : QString()},
        });
    }
    return rows;
}

void SosPendingNoticeModel::tellFailure()
{
    if (ui_ && texts_) {
        ui_->message(texts_->sosPending(), texts_->error_generic());
    }
}

QCoro::Task<> SosPendingNoticeModel::retry()
{
    // Copied into the coroutine frame before the await. Afterwards this may no longer exist, so
    // the flag is tested before any member is used.
    const std::shared_ptr<bool> alive = alive_;
    bool failed = false;
    try {
        co_await sender_->resume();
    } catch (const std::exception &) {
        failed = true;
    }
    if (failed && *alive) {
        tellFailure();
    }
}

// jobId is taken by value because the frame must own it across the await; requestAbandon itself
// only holds a reference.
QCoro::Task<> SosPendingNoticeModel::abandon(QString jobId)
{
    const std::shared_ptr<bool> alive = alive_;
    bool failed = false;
    try {
        co_await sender_->abandon(jobId);
    } catch (const std::exception &) {
        failed = true;
    }
    if (failed && *alive) {
        tellFailure();
    }
}

void SosPendingNoticeModel::requestRetry()
{
    // The flag from the last rebuild is tested here because retry does not test it: a request
    // while the sender is busy, or with nothing to resend, starts nothing.
    if (sender_ && view_.retryEnabled) {
        wendl::runDetached(retry(), QStringLiteral("SOS retry"));
    }
}

void SosPendingNoticeModel::requestAbandon(const QString &jobId)
{
    if (sender_) {
        wendl::runDetached(abandon(jobId), QStringLiteral("SOS abandon"));
    }
}

QCoro::Task<> SosPendingNoticeModel::_showPending()
{
    // The dialog gets this model itself, not a snapshot, so a rebuild while it is open reaches it
    // through changed.
    co_await showPopup(parent() ? parent() : this,
                       QUrl(QStringLiteral("qrc:/Wendloper/qml/widgets/common/SosPendingDialog.qml")),
                       {{QStringLiteral("model"), QVariant::fromValue(static_cast<QObject *>(this))}});
}

void SosPendingNoticeModel::showPending()
{
    wendl::runDetached(_showPending(), QStringLiteral("SOS pending dialog"));
}

} // namespace wendloper

namespace wendloper {

bool sameRecipient(const PrivateTarget &a, const PrivateTarget &b)
{
    // A target with the same key but another epoch counts as a different recipient: a choice
    // stored under epoch 3 no longer matches once epoch 4 is offered.
    return a.key() == b.key() && a.epoch == b.epoch;
}

QList<PrivateTarget> matchingTargets(const QList<PrivateTarget> &selection, const QList<PrivateTarget> &available)
{
    QList<PrivateTarget> out;
    for (const PrivateTarget &chosen : selection) {
        for (const PrivateTarget &offered : available) {
            if (sameRecipient(chosen, offered)) {
                // The offered entry is taken, not the chosen one, so the result carries its
                // current data such as the name. The break limits each chosen target to one match.
                out.append(offered);
                break;
            }
        }
    }
    return out;
}

bool sosRecipientsConfirmEnabled(bool nearby, const QList<PrivateTarget> &selection,
                                 const QList<PrivateTarget> &available)
{
    return nearby || !matchingTargets(selection, available).isEmpty();
}

bool sosSendAllowed(bool communicationAllowed, bool restricted, bool nearby, bool nearbyChosen,
                    const QList<PrivateTarget> &targets)
{
    if (!communicationAllowed) {
        return false;
    }
    // With nearby on, targets play no part: under restriction and without nearbyChosen the answer
    // is false even when targets are selected. Without nearby, restriction is not considered and
    // one target is enough.
    if (nearby) {
        return !restricted || nearbyChosen;
    }
    return !targets.isEmpty();
}

QString sosRecipientSummary(const AppLocalizations &texts, bool nearby, const QList<PrivateTarget> &targets)
{
    // Nearby comes first, then the targets in their order, so nearby plus two targets gives three
    // parts. With neither, an empty string goes into the list text.
    QStringList parts;
    if (nearby) {
        parts.append(texts.sosNearby());
    }
    for (const PrivateTarget &target : targets) {
        parts.append(wendl::isolatedNickname(target.name));
    }
    return texts.sosRecipientsList(parts.join(texts.recipientListSeparator()));
}

SosRecipientsModel::SosRecipientsModel(std::function<QList<PrivateTarget>()> available, bool nearby,
                                       QList<PrivateTarget> targets, QObject *parent)
    : QObject(parent), available_(std::move(available)), nearby_(nearby)
{
    for (const PrivateTarget &target : targets) {
        // Keeps one entry per key, the last one winning and moving to the end: key A at epoch 1,
        // key B, key A at epoch 2 becomes B, A at epoch 2. toggle relies on this uniqueness.
        selection_.removeIf([&](const PrivateTarget &held) { return held.key() == target.key(); });
        selection_.append(target);
    }
    refresh();
}

void SosRecipientsModel::refresh()
{
    // selection_ is left as it is, so a chosen target that disappears from the list and later
    // returns is shown as checked again.
    shown_ = available_ ? available_() : QList<PrivateTarget>();
    Q_EMIT changed();
}

void SosRecipientsModel::setNearby(bool nearby)
{
    if (nearby != nearby_) {
        nearby_ = nearby;
        Q_EMIT changed();
    }
}

QVariantList SosRecipientsModel::rows() const
{
    QVariantList out;
    for (const PrivateTarget &target : shown_) {
        // Epochs count here, so a selected key whose epoch has changed appears unchecked until the
        // user checks it again.
        bool checked = false;
        for (const PrivateTarget &chosen : selection_) {
            checked = checked || sameRecipient(chosen, target);
        }
        out.append(QVariantMap{{QStringLiteral("key"), target.key()},
                               {QStringLiteral("name"), target.name},
                               {QStringLiteral("group"), target.isGroup()},
                               {QStringLiteral("checked"), checked}});
    }
    return out;
}

bool SosRecipientsModel::confirmEnabled() const
{
    return sosRecipientsConfirmEnabled(nearby_, selection_, shown_);
}

void SosRecipientsModel::toggle(int row)
{
    // The index comes from QML, and a refresh may have shortened the list since that row was
    // drawn.
    if (row < 0 || row >= shown_.size()) {
        return;
    }
    const PrivateTarget &target = shown_.at(row);
    bool checked = false;
    for (const PrivateTarget &chosen : selection_) {
        checked = checked || sameRecipient(chosen, target);
    }
    // Unchecking removes the key; checking puts the target under it (a changed epoch replaced).
    const qsizetype at = [&] {
        for (qsizetype i = 0; i < selection_.size(); ++i) {
            if (selection_.at(i).key() == target.key()) {
                return i;
            }
        }
        return qsizetype(-1);
    }();
    // checked implies an entry with this key, and keys are unique in selection_, so at is valid
    // here and points to the matching entry.
    if (checked) {
        selection_.removeAt(at);
    } else if (at >= 0) {
        // The key is held under another epoch. Overwriting in place keeps its position and avoids
        // a second entry for the key.
        selection_[at] = target;
    } else {
        selection_.append(target);
    }
    Q_EMIT changed();
}

void SosRecipientsModel::confirm()
{
    // confirmEnabled is tested again because the available targets may have changed. The ready
    // test keeps a second confirm, or one after cancel, from completing the result twice.
    if (!confirmEnabled() || result_.future().isReady()) {
        return;
    }
    // Chosen targets that are no longer available are dropped here. With nearby on, the resulting
    // list may therefore be empty.
    result_.complete(SosRecipients{nearby_, matchingTargets(selection_, shown_)});
    Q_EMIT closeRequested();
}

void SosRecipientsModel::cancel()
{
    // After a confirm this leaves the result alone, which lets showSosRecipients call cancel
    // unconditionally.
    if (!result_.future().isReady()) {
        result_.complete(std::nullopt);
    }
    Q_EMIT closeRequested();
}

namespace {

const QUrl kRecipientsDialog(QStringLiteral("qrc:/Wendloper/qml/widgets/common/SosRecipientsDialog.qml"));
const QUrl kComposerDialog(QStringLiteral("qrc:/Wendloper/qml/widgets/common/LocationMessageDialog.qml"));
// An alert with its text and one close button.
const QUrl kAlert(QStringLiteral("qrc:/Wendloper/qml/pages/chat/FileErrorDialog.qml"));

QVariantMap withModel(QObject *model)
{
    return {{QStringLiteral("model"), QVariant::fromValue(model)}};
}

// The one alert the chooser's failed save shows: error_generic and close.
QCoro::Task<> showGenericAlert(QObject *context, const AppLocalizations &texts)
{
    co_await showPopup(context, kAlert, {{QStringLiteral("text"), texts.error_generic()}});
}

// The composer's choice of recipients while it is open.
struct SosComposerState {
    bool nearby = false;
    bool nearbyChosen = false;
    QList<PrivateTarget> targets;
};

// Changing the recipients from the open composer: the chooser, the new summary and flags, and the
// remembered choice (an alert when it cannot be stored; the composer keeps the choice).
QCoro::Task<> chooseFromComposer(std::shared_ptr<SosComposerState> state, std::shared_ptr<SosSenderService> sender,
                                 std::shared_ptr<const AppLocalizations> texts, QPointer<QObject> screen,
                                 QPointer<LocationMessageDialogModel> composerRef)
{
    // The chooser starts from the composer's present choice, so cancelling it leaves the state
    // unchanged.
    const std::optional<SosRecipients> chosen =
        co_await showSosRecipients(screen.data(), *sender, state->nearby, state->targets);
    // The composer may have closed or been destroyed while the chooser was open; the choice is
    // then neither applied nor stored.
    if (!chosen || !composerRef || composerRef->closed()) {
        co_return;
    }
    state->nearby = chosen->nearby;
    // Confirming nearby in the chooser is the explicit choice that sosSendAllowed asks for under
    // restriction. A preset nearby does not set this flag.
    state->nearbyChosen = chosen->nearby;
    state->targets = chosen->targets;
    composerRef->setRecipients(sosRecipientSummary(*texts, state->nearby, state->targets), state->nearby,
                               !state->nearby || !state->targets.isEmpty());
    // The outcome is kept in a flag because C++ does not allow co_await inside a catch handler,
    // and the alert has to be awaited.
    bool remembered = true;
    try {
        co_await sender->rememberSelection(chosen->nearby, chosen->targets);
    } catch (...) {
        remembered = false;
    }
    if (!remembered && composerRef && !composerRef->closed() && screen) {
        co_await showGenericAlert(screen.data(), *texts);
    }
}

} // namespace

QCoro::Task<std::optional<SosRecipients>> showSosRecipients(QObject *context, SosSenderService &sender, bool nearby,
                                                            QList<PrivateTarget> targets)
{
    auto model = std::make_unique<SosRecipientsModel>([&sender] { return sender.availableTargets(); }, nearby,
                                                      std::move(targets));
    std::vector<QPropertyNotifier> observers;
    SosRecipientsModel *raw = model.get();
    // raw stays valid in these callbacks: observers is declared after model and so is destroyed
    // first.
    observers.push_back(sender.bindablePending().addNotifier([raw] { raw->refresh(); }));
    observers.push_back(sender.bindableSelectionKeys().addNotifier([raw] { raw->refresh(); }));
    const wendl::Future<std::optional<SosRecipients>> result = model->result();
    try {
        co_await showPopup(context, kRecipientsDialog, withModel(model.get()));
    } catch (...) {
        qCWarning(lcWidgets).noquote() << "The SOS recipient chooser did not open:"
                                       << wendl::describeException(std::current_exception());
    }
    // A popup that was dismissed or failed to open has left the result open, and the await below
    // would never finish. This completes it with no choice; an earlier confirm stands.
    model->cancel();
    co_return co_await wendl::toTask(result);
}

QCoro::Task<> showSosDialog(QObject *context)
{
    try {
        // The context can be destroyed during any of the awaits below, so its survival is checked
        // through this pointer.
        QPointer<QObject> screen(context);
        AppServices &services = AppServiceContext::services(context);
        TransportLogin &login = services.read<TransportLogin>();
        if (!login.communicationAllowed()) {
            co_return;
        }
        std::shared_ptr<const AppLocalizations> found = AppLocalizations::of(context);
        const std::shared_ptr<const AppLocalizations> texts = found ? found : lookupAppLocalizations(u"en");
        const std::shared_ptr<SosSenderService> sender = services.readShared<SosSenderService>();
        // Waits for the sender before its stored choice and initial targets are read. Permission
        // and screen are tested again afterwards because both may have changed meanwhile.
        co_await wendl::toTask(sender->ready());
        if (!screen || !login.communicationAllowed()) {
            co_return;
        }
        ContactAccessService *access =
            services.contains<ContactAccessService>() ? &services.read<ContactAccessService>() : nullptr;
        // Kept as a callable so that each test sees the current restriction; without a
        // ContactAccessService nothing counts as restricted.
        const auto restricted = [access] { return access && access->restricted(); };
        std::shared_ptr<AppUi> ui = services.contains<AppUi>() ? services.readShared<AppUi>() : nullptr;

        // The composer's state, shared with its send rule and its chooser action.
        auto state = std::make_shared<SosComposerState>();
        // Restriction or an unreadable stored selection turns nearby off. Otherwise the stored
        // choice applies, and with none stored nearby starts on.
        state->nearby = restricted() || sender->selectionUnreadable() ? false : sender->nearbyChoice().value_or(true);
        state->targets = sender->initialTargets();

        // Shares state with the chooser, so a changed choice affects the next evaluation without
        // building a new rule.
        const auto canSend = [state, &login, restricted] {
            return sosSendAllowed(login.communicationAllowed(), restricted(), state->nearby, state->nearbyChosen,
                                  state->targets);
        };
        LocationMessageDialogModel::Parameters parameters;
        parameters.recipientLabel = sosRecipientSummary(*texts, state->nearby, state->targets);
        parameters.canSend = canSend;
        parameters.publicSos = state->nearby;
        parameters.privateSos = !state->nearby || !state->targets.isEmpty();
        parameters.initialText = texts->sosDefaultMessage();
        parameters.startCountdown = true;
        parameters.locationSource = services.contains<LocationSource>() ? &services.read<LocationSource>() : nullptr;
        parameters.time = &services.read<wendl::TimeSource>();
        parameters.texts = texts;
        if (services.contains<ApplicationState>()) {
            parameters.foreground = [application = &services.read<ApplicationState>()] {
                return application->resumed();
            };
        }
        auto composer = std::make_unique<LocationMessageDialogModel>(std::move(parameters));
        // The callback below is stored in the composer itself. A QPointer lets a chooser that is
        // still running notice that the composer is gone.
        QPointer<LocationMessageDialogModel> composerRef(composer.get());
        composer->setOnChooseRecipients([state, sender, texts, screen, composerRef] {
            return chooseFromComposer(state, sender, texts, screen, composerRef);
        });
        const wendl::Future<std::optional<MeetingPointDraft>> closed = composer->result();
        co_await showPopup(context, kComposerDialog, withModel(composer.get()));
        composer->cancel();
        const std::optional<MeetingPointDraft> draft = co_await wendl::toTask(closed);
        if (!draft || !screen) {
            co_return;
        }
        // Time has passed since the composer last applied its send rule: permission may have been
        // withdrawn or the contacts restricted, in which case a merely preset nearby must not go
        // out.
        if (!login.communicationAllowed() || (state->nearby && restricted() && !state->nearbyChosen)) {
            co_return;
        }
        // Without an ApplicationState service this is false, so dispatch requires a service that
        // reports the application as resumed.
        const bool resumed = services.contains<ApplicationState>() && services.read<ApplicationState>().resumed();
        if (!resumed) {
            // Nothing went out; the user is told so.
            if (ui) {
                ui->message(QString(), texts->error_generic());
            }
            co_return;
        }
        try {
            co_await SosBatchCoordinator::dispatch(*sender, draft->location, state->nearby, state->targets,
                                                   QStringLiteral("SOS\n") + draft->wireText());
        } catch (const std::exception &error) {
            if (screen && ui) {
                // The rate limit is recognised by the exact exception text, so a change to that
                // wording where it is thrown would turn this notice into the generic one.
                ui->message(QString(), QString::fromUtf8(error.what()) == QLatin1String("Public rate limit")
                                           ? texts->areaWait()
                                           : texts->error_generic());
            }
            co_return;
        }
        if (sender->closed()) {
            co_return;
        }
        try {
            // Reached only after dispatch has finished without an exception. A failure to store
            // the choice brings up a message but does not touch the dispatch.
            co_await sender->rememberSelection(state->nearby, state->targets);
        } catch (...) {
            if (screen && ui) {
                ui->message(QString(), texts->error_generic());
            }
        }
    } catch (...) {
        // The flow runs detached from open, with no caller to handle an error, so whatever was not
        // handled above ends in the log.
        qCWarning(lcWidgets).noquote() << "The SOS composer failed:"
                                       << wendl::describeException(std::current_exception());
    }
}

void SosComposerLauncher::componentComplete()
{
    try {
        AppServices &services = AppServiceContext::services(this);
        if (!services.contains<TransportLogin>() || !services.contains<SosSenderService>()) {
            return;
        }
        TransportLogin *login = &services.read<TransportLogin>();
        // Compares before emitting, so availableChanged fires only on a real change.
        const auto follow = [this, login] {
            const bool now = login->communicationAllowed();
            if (now != available_) {
                available_ = now;
                Q_EMIT availableChanged();
            }
        };
        observer_ = login->bindableCommunicationAllowed().addNotifier(follow);
        // The notifier reports later changes only; this call picks up the present value.
        follow();
    } catch (...) {
        qCWarning(lcWidgets).noquote() << "The SOS button found no services:"
                                       << wendl::describeException(std::current_exception());
    }
}

void SosComposerLauncher::open()
{
    // The nearest item with a QML context: a control's own content item has none.
    QObject *screen = parent();
    // Walks up from the launcher's parent until an object is both a QQuickItem and has a QML
    // context, or the chain ends.
    while (screen && (!qobject_cast<QQuickItem *>(screen) || !qmlContext(screen))) {
        screen = screen->parent();
    }
    if (!screen) {
        qCWarning(lcWidgets) << "The SOS button is not on a screen";
        return;
    }
    wendl::runDetached(showSosDialog(screen), QStringLiteral("SOS composer"));
}

} // namespace wendloper
