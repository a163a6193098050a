/*
 * Lets the author of a public post add information to it or end it, from the choice of status to
 * the notice about the outcome. showPublicPostUpdate drives the path: decidePublicUpdateChoices
 * says what the post still allows, a dialog yields a status and then a text or a confirmation, and
 * the transport publishes the update. An ending whose post belongs to an SOS batch leaves that
 * path for showSosEnd. Because each dialog suspends the coroutine, the context is checked again
 * before anything more is asked or published.
 */
#include "view/pages/area/author_update_dialogs.h"

#include "controller/app_service_context.h"
#include "l10n/generated/app_localizations.h"
#include "l10n/mutual_aid_texts.h"
#include "service/core/app_services.h"
#include "service/core/logging_service.h"
#include "service/safety/sos_batch_coordinator.h"
#include "service/shell/app_ui.h"
#include "view/pages/area/area_ports.h"
#include "view/pages/chat/chat_bubble_decisions.h"
#include "view/pages/home/home_ports.h"
#include "view/pages/root/pages_log.h"
#include "view/widgets/popup_host.h"

#include "core/errors.h"

#include <QPointer>
#include <QUrl>

namespace wendloper {

namespace {

const QString kUpdateChoiceDialogUrl = QStringLiteral("qrc:/Wendloper/qml/pages/area/UpdateChoiceDialog.qml");
const QString kInfoUpdateDialogUrl = QStringLiteral("qrc:/Wendloper/qml/pages/area/InfoUpdateDialog.qml");
// Limits the UTF-8 size of the finished update text, wrapper included, not of the words typed.
constexpr qsizetype kMaxUpdateBytes = wendl::AreaPost::maxTextBytes;

// The popup answers with a plain number, which counts only if it matches a listed status. Missing
// localizations, dismissal and an unlisted number all come back as no status, which ends the
// update.
QCoro::Task<std::optional<wendl::AuthorUpdateStatus>> chooseUpdateStatus(QObject *context,
                                                                         PublicUpdateChoices choices)
{
    const std::shared_ptr<const AppLocalizations> texts = AppLocalizations::of(context);
    if (!texts) {
        co_return std::nullopt;
    }
    const QVariant answer = co_await showPopup(context, QUrl(kUpdateChoiceDialogUrl),
                                               {{QStringLiteral("entries"), choices.entries(*texts)}});
    // The popup's result is the chosen status's number, or null when it was dismissed.
    const bool known = answer.isValid() && !answer.isNull() && answer.canConvert<int>();
    const int chosen = known ? answer.toInt() : -1;
    for (const wendl::AuthorUpdateStatus status : wendl::authorUpdateStatuses) {
        if (known && chosen == int(status)) {
            co_return status;
        }
    }
    co_return std::nullopt;
}

// The returned string is published as it is, so the dialog has to hand back the already formatted
// text. A result that is not a string, or is empty, counts as dismissed.
QCoro::Task<std::optional<QString>> _InfoUpdateDialog(QObject *context)
{
    const QVariant answer = co_await showPopup(context, QUrl(kInfoUpdateDialogUrl));
    if (answer.typeId() != QMetaType::QString || answer.toString().isEmpty()) {
        co_return std::nullopt;
    }
    co_return answer.toString();
}

} // namespace

// A null `services` or an unregistered LoggingService still leaves a trace, through the pages log
// category.
void logAreaScreenFailure(const AppServices *services, const QString &text)
{
    const std::shared_ptr<LoggingService> logging = services ? registeredOrNone<LoggingService>(*services) : nullptr;
    if (logging) {
        logging->logger().warning(text);
    } else {
        qCWarning(lcPages).noquote() << text;
    }
}

QString authorUpdateStatus(const AppLocalizations &texts, wendl::AuthorUpdateStatus status)
{
    switch (status) {
    case wendl::AuthorUpdateStatus::info:
        return texts.updateAddInfo();
    case wendl::AuthorUpdateStatus::resolved:
        return texts.updateResolved();
    case wendl::AuthorUpdateStatus::falseAlarm:
        return texts.updateFalseAlarm();
    }
    // Reached only by a value outside the three enumerators.
    return QString();
}

// Builds the chooser's rows in display order. The number under "status" is what chooseUpdateStatus
// compares the answer with, so both must use the enum's integer value.
QVariantList PublicUpdateChoices::entries(const AppLocalizations &texts) const
{
    QVariantList list;
    auto entry = [&](wendl::AuthorUpdateStatus status, const QString &label, const QString &icon) {
        list.append(QVariantMap{{QStringLiteral("status"), int(status)},
                                {QStringLiteral("label"), label},
                                {QStringLiteral("icon"), icon},
                                {QStringLiteral("name"), wendl::name(status)}});
    };
    if (clarification) {
        entry(wendl::AuthorUpdateStatus::info, texts.updateAddInfo(), QStringLiteral("edit"));
    }
    // Ending is offered unconditionally, so the list is never empty even when information can no
    // longer be added.
    entry(wendl::AuthorUpdateStatus::resolved, endingLabel, QStringLiteral("done"));
    if (falseAlarm) {
        entry(wendl::AuthorUpdateStatus::falseAlarm, texts.updateFalseAlarm(), QStringLiteral("undo"));
    }
    return list;
}

PublicUpdateChoices decidePublicUpdateChoices(const wendl::AreaPost &post, const AppLocalizations &texts)
{
    PublicUpdateChoices choices;
    const bool aid = post.aid().has_value();
    choices.asksStatus = post.alert() || aid;
    // An alert or aid post takes information only while it has fewer than two updates, a plain
    // post while it has fewer than three. With two updates, 2 < 2 leaves an alert only its
    // endings, while 2 < 3 still lets a plain post be clarified.
    choices.clarification = post.updates().size() < (choices.asksStatus ? 2 : 3);
    choices.endingLabel = publicEndingLabel(post, wendl::AuthorUpdateStatus::resolved, texts);
    choices.falseAlarm = !aid;
    return choices;
}

// An aid post takes its label from the aid itself, whatever the status. The SOS wording applies
// only to `resolved`, so an SOS marked as a false alarm keeps the general label.
QString publicEndingLabel(const wendl::AreaPost &post, wendl::AuthorUpdateStatus status,
                          const AppLocalizations &texts)
{
    if (post.aid()) {
        return aidEndedLabel(texts, *post.aid());
    }
    if (status == wendl::AuthorUpdateStatus::resolved && post.sos()) {
        return texts.sosEndAction();
    }
    return authorUpdateStatus(texts, status);
}

InfoUpdateDraft decideInfoUpdate(const QString &field, const AppLocalizations &texts)
{
    InfoUpdateDraft draft;
    const QString words = field.trimmed();
    draft.formatted = texts.updateFallback(words);
    if (words.isEmpty()) {
        // A blank field leaves before the size check, so it gets no length error.
        return draft;
    }
    // Measured in bytes after wrapping: a letter such as "ä" counts as two, and the text
    // updateFallback adds uses up part of the limit.
    draft.sendEnabled = draft.formatted.toUtf8().size() <= kMaxUpdateBytes;
    if (!draft.sendEnabled) {
        draft.error = texts.areaTooLong();
    }
    return draft;
}

InfoUpdateDialogModel::InfoUpdateDialogModel(QObject *parent) : QObject(parent) {}

void InfoUpdateDialogModel::setText(const QString &text)
{
    // Setting the same text again emits nothing, which keeps a two-way binding from looping.
    if (text == text_) {
        return;
    }
    text_ = text;
    Q_EMIT changed();
}

// Worked out afresh on each call from the current text, with English as the fallback language.
InfoUpdateDraft InfoUpdateDialogModel::draft() const
{
    std::shared_ptr<const AppLocalizations> texts = AppLocalizations::of(this);
    if (!texts) {
        texts = lookupAppLocalizations(u"en");
    }
    return decideInfoUpdate(text_, *texts);
}

// `post` is taken by value so that it outlives the caller while dialogs are open.
QCoro::Task<> showPublicPostUpdate(QObject *context, wendl::AreaPost post, PublicUpdateDialogs dialogs)
{
    const QPointer<QObject> alive(context);
    if (!context) {
        co_return;
    }
    AppServices &services = AppServiceContext::services(context);
    std::shared_ptr<const AppLocalizations> texts = AppLocalizations::of(context);
    if (!texts) {
        texts = lookupAppLocalizations(u"en");
    }
    const PublicUpdateChoices choices = decidePublicUpdateChoices(post, *texts);
    std::optional<wendl::AuthorUpdateStatus> status;
    if (choices.asksStatus) {
        QCoro::Task<std::optional<wendl::AuthorUpdateStatus>> asking =
            dialogs.chooseStatus ? dialogs.chooseStatus(context, choices) : chooseUpdateStatus(context, choices);
        status = co_await std::move(asking);
    } else if (choices.clarification) {
        // A plain post skips the chooser. Once it has three updates neither branch sets a status,
        // and the call ends without a dialog.
        status = wendl::AuthorUpdateStatus::info;
    }
    if (!status || !alive) {
        co_return;
    }
    const std::shared_ptr<SosSenderService> sender = registeredOrNone<SosSenderService>(services);
    const std::shared_ptr<AppUi> ui = registeredOrNone<AppUi>(services);
    // Information never ends a batch, so it goes on to ordinary publishing. So does an ending when
    // the sender or the UI is not registered, or when no batch refers to this post.
    if (*status != wendl::AuthorUpdateStatus::info && sender && ui) {
        if (const std::optional<SosBatch> batch = SosBatchCoordinator::batchForReference(*sender, post.id())) {
            co_await wendloper::showSosEnd(context, sender, ui, texts, *batch, *status, dialogs.confirm);
            co_return;
        }
    }
    QString text;
    QString title;
    if (*status == wendl::AuthorUpdateStatus::info) {
        QCoro::Task<std::optional<QString>> asking =
            dialogs.clarify ? dialogs.clarify(context) : _InfoUpdateDialog(context);
        const std::optional<QString> clarified = co_await std::move(asking);
        if (!clarified || !alive) {
            co_return;
        }
        text = *clarified;
        title = texts->updateAddInfo();
    } else {
        // The title serves three times: as the confirmation's question, as the published text once
        // wrapped by updateFallback, and as the heading of the notice.
        title = publicEndingLabel(post, *status, *texts);
        QCoro::Task<bool> asking = dialogs.confirm ? dialogs.confirm(context, title) : _confirmEnd(context, title);
        const bool confirmed = co_await std::move(asking);
        if (!confirmed || !alive) {
            co_return;
        }
        text = texts->updateFallback(title);
    }
    const std::shared_ptr<AreaTransport> transport = registeredOrNone<AreaTransport>(services);
    QString outcome;
    try {
        // Raised inside the try so that a missing transport ends in the same notice as a refusal
        // by the transport.
        if (!transport) {
            wendl::raise<wendl::StateError>("Public update unavailable");
        }
        QCoro::Task<wendl::AreaPost> publishing = transport->publishAreaUpdate(post.id(), text, *status, std::nullopt);
        co_await std::move(publishing);
        outcome = texts->updateQueued();
    } catch (const wendl::StateError &error) {
        // The rate limit is recognised by its exact message, so a change of that wording would
        // turn the advice to wait into the general "unavailable" text. State errors are not
        // logged; other exceptions are.
        outcome = error.message() == QLatin1String("Public rate limit") ? texts->areaWait()
                                                                        : texts->updateUnavailable();
    } catch (...) {
        logAreaScreenFailure(&services, QStringLiteral("A public update failed: ") +
                                       wendl::describeException(std::current_exception()));
        outcome = texts->updateUnavailable();
    }
    // The update has already been queued or has failed by now; a closed page only loses the
    // notice.
    if (alive && ui) {
        ui->message(title, outcome);
    }
}

// Hands out only the batch's id, which showSosEnd later looks up again among the sender's current
// batches.
std::optional<QString> SenderSosEnding::batchForReference(const QString &uniqueId) const
{
    if (!services_.contains<SosSenderService>()) {
        return std::nullopt;
    }
    const std::optional<SosBatch> batch =
        SosBatchCoordinator::batchForReference(services_.read<SosSenderService>(), uniqueId);
    return batch ? std::optional<QString>(batch->id()) : std::nullopt;
}

QCoro::Task<> SenderSosEnding::showSosEnd(QObject *context, QString batchId)
{
    if (!services_.contains<SosSenderService>() || !services_.contains<AppUi>()) {
        co_return;
    }
    const std::shared_ptr<SosSenderService> sender = services_.readShared<SosSenderService>();
    std::shared_ptr<const AppLocalizations> texts = AppLocalizations::of(context);
    if (!texts) {
        texts = lookupAppLocalizations(u"en");
    }
    // If the batch has gone since its id was handed out, nothing matches and no dialog opens.
    for (const SosBatch &batch : sender->batches()) {
        if (batch.id() == batchId) {
            // The qualifier is needed because this member hides the free function of the same
            // name. Returning right after the await means the loop never resumes over a list that
            // may have changed meanwhile.
            co_await wendloper::showSosEnd(context, sender, services_.readShared<AppUi>(), texts, batch);
            co_return;
        }
    }
}

} // namespace wendloper
