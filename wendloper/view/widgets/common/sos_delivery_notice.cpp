/*
 * Turns the sender's current SOS feedback into the text and state of a card, and keeps it up to
 * date. Four sources drive it: the sender's feedback and batches, the transport's groups,
 * repository changes and acknowledgement updates. Each path ends in rebuild(), which derives the
 * whole view from the held feedback and rows through decideSosDelivery and then signals QML.
 * Database reads are asynchronous, so a generation counter and a shared alive flag decide whether
 * a result may still be applied. Ending an SOS and closing the card go through the sender, whose
 * notifiers bring the outcome back here.
 */
#include "view/widgets/common/sos_delivery_notice.h"

#include "controller/app_service_context.h"
#include "l10n/generated/app_localizations.h"
#include "l10n/locale_format.h"
#include "service/core/app_services.h"
#include "service/messaging/ack_service.h"
#include "service/messaging/message_repository.h"
#include "service/safety/safety_transport.h"
#include "service/safety/sos_sender_service.h"
#include "service/shell/app_ui.h"
#include "service/storage/database_service.h"
#include "view/widgets/common/author_update_lines.h"
#include "view/widgets/common/sos_ports.h"
#include "view/widgets/widgets_log.h"

#include "core/async.h"
#include "core/errors.h"

namespace wendloper {

QString sosSentTime(wendl::Timestamp created, const QString &localeName)
{
    return LocaleFormat::formatDate(QStringLiteral("jm"), localeName, created.toDateTime().toLocalTime());
}

// Depends on its arguments alone, so the same input gives the same card. The order of the blocks
// is the order of the lines shown.
SosDeliveryView decideSosDelivery(const SosDispatchFeedback &feedback, const SosReceiptCounts &counts,
                                  const QMap<QString, int> &relayCounts, const std::optional<SosBatch> &batch,
                                  bool readFailed, const AppLocalizations &texts)
{
    SosDeliveryView view;
    view.title = texts.sosSentAt(sosSentTime(feedback.created(), texts.localeName()));
    if (!feedback.jobs().empty()) {
        // Without a known total only the count is shown: 2 received of a total of 5 gives the
        // progress text with 2 and 5, and no total gives the count text with 2.
        const std::optional<qsizetype> total = counts.total();
        view.lines.append(total ? texts.sosReceivedProgress(counts.received.size(), *total)
                                : texts.sosReceivedCount(counts.received.size()));
    }
    // A public copy that has no entry in the relay map yet still gets its line, with a count of 0.
    if (feedback.publicId()) {
        view.lines.append(texts.areaRelayCount(relayCounts.value(*feedback.publicId(), 0)));
    }
    if (feedback.partialFailure()) {
        view.lines.append(texts.sosPartialFailure());
    }
    if (readFailed) {
        view.lines.append(texts.error_generic());
    }
    // An ended batch yields a closure, an open one the offer to end it, never both. If the batch
    // no longer exists, neither is set.
    if (batch && batch->closure()) {
        view.closure = batch->closure();
        if (view.closure->publicAdmitted() && view.closure->publicId()) {
            view.closureRelays = relayCounts.value(*view.closure->publicId(), 0);
        }
    } else if (batch) {
        view.endOffered = true;
    }
    return view;
}

QVariantMap sosEndingEntry(const SosBatchClosure &closure, std::optional<int> relays, const AppLocalizations &texts)
{
    const AuthorUpdateLines lines =
        authorUpdateLines(SosUpdateEntry{closure.status(), closure.created(), closure.text()}, texts, texts.localeName());
    QStringList custody;
    // No relay count means no custody lines at all, which differs from zero: 0 gives the stored
    // text, 3 gives the relay count text followed by the hint.
    if (relays) {
        custody.append(*relays < 1 ? texts.areaStored() : texts.areaRelayCount(*relays));
        if (*relays > 0) {
            custody.append(texts.messageRelayedHint());
        }
    }
    return {{QStringLiteral("status"), wendl::name(closure.status())},
            {QStringLiteral("icon"), bubbleIconName(lines.icon)},
            {QStringLiteral("header"), lines.header},
            {QStringLiteral("body"), lines.body},
            {QStringLiteral("details"), lines.details},
            {QStringLiteral("custody"), custody}};
}

SosDeliveryNoticeModel::SosDeliveryNoticeModel(QObject *parent) : QObject(parent) {}

SosDeliveryNoticeModel::~SosDeliveryNoticeModel()
{
    // No refresh still running is applied.
    ++generation_;
    *alive_ = false;
    for (const QMetaObject::Connection &connection : subscriptions_) {
        QObject::disconnect(connection);
    }
}

void SosDeliveryNoticeModel::componentComplete()
{
    // No exception may leave QML's construction; a notice outside an application scope stays empty.
    try {
        AppServices &services = AppServiceContext::services(this);
        if (!services.contains<SosSenderService>()) {
            return;
        }
        std::shared_ptr<const AppLocalizations> texts = AppLocalizations::of(this);
        // The transport's safety view, or a stand-in registered under that view's type alone.
        SosTransport *own = services.contains<SosTransport>() ? &services.read<SosTransport>() : nullptr;
        SafetyTransport *transport = own ? &own->safety() : &services.read<SafetyTransport>();
        attach(Collaborators{services.readShared<SosSenderService>(), transport,
                             &services.read<MessageRepository>(), &services.read<AckService>(),
                             &services.read<DatabaseService>(), services.readShared<AppUi>(),
                             texts ? texts : lookupAppLocalizations(u"en"), {}, own});
    } catch (...) {
        qCCritical(lcWidgets).noquote() << "Failed to attach the SOS delivery notice to its services:"
                                        << wendl::describeException(std::current_exception());
    }
}

// The sender, transport, repository and acks are used unchecked and must be set. Without a
// database refresh() does nothing, and without texts the view stays empty.
void SosDeliveryNoticeModel::attach(Collaborators collaborators)
{
    c_ = std::move(collaborators);
    observers_.push_back(c_.sender->bindableFeedback().addNotifier([this] { feedbackChanged(); }));
    observers_.push_back(c_.sender->bindableBatches().addNotifier([this] { rebuild(); }));
    if (c_.groups) {
        observers_.push_back(c_.groups->bindableGroups().addNotifier([this] { rebuild(); }));
    }
    subscriptions_.push_back(QObject::connect(c_.repository, &MessageRepository::changes, this, [this] {
        wendl::runDetached(refresh(), QStringLiteral("SOS delivery rows"));
    }));
    subscriptions_.push_back(QObject::connect(c_.acks, &AckService::messageStatusUpdates, this,
                                              [this](const Message &message) { statusUpdated(message); }));
    // The notifiers report only later changes, so feedback that already exists is picked up here.
    feedbackChanged();
}

void SosDeliveryNoticeModel::feedbackChanged()
{
    feedback_ = c_.sender->feedback();
    // Rows of the previous SOS must not count towards the new one. The card is drawn at once
    // without rows and again when the read returns.
    rows_.clear();
    rebuild();
    if (feedback_) {
        wendl::runDetached(refresh(), QStringLiteral("SOS delivery rows"));
    }
}

void SosDeliveryNoticeModel::statusUpdated(const Message &message)
{
    if (!feedback_) {
        return;
    }
    bool ours = false;
    for (const PendingSos &job : feedback_->jobs()) {
        ours = ours || job.id() == message.uniqueId;
    }
    if (!ours) {
        return;
    }
    // Makes a read already under way stale, as its older rows would otherwise overwrite this newer
    // status.
    ++generation_;
    error_ = false;
    // Replacing the row by id keeps one row per message, so a repeated update is not counted
    // twice.
    std::erase_if(rows_, [&](const Message &row) { return row.uniqueId == message.uniqueId; });
    rows_.push_back(message);
    rebuild();
}

QCoro::Task<> SosDeliveryNoticeModel::refresh()
{
    if (!feedback_ || !c_.database) {
        co_return;
    }
    // If one refresh takes generation 4 and a second takes 5 before the first returns, the first
    // finds 5 and drops its result.
    const std::uint64_t generation = ++generation_;
    const std::shared_ptr<bool> alive = alive_;
    std::vector<QString> ids;
    for (const PendingSos &job : feedback_->jobs()) {
        // Only contact jobs are read from the database; group data reaches the receipt count from
        // the transport in rebuild().
        if (!job.target().isGroup()) {
            ids.push_back(job.id());
        }
    }
    std::optional<std::vector<Message>> rows;
    try {
        rows = co_await c_.database->getPrivateMessagesByIds(std::move(ids));
    } catch (const std::exception &) {
        // An empty optional marks a failed read, while an empty vector is a successful read that
        // found nothing. On failure the rows already held are kept.
        rows.reset();
    }
    // The flag is tested first through the local copy, because after destruction generation_ must
    // not be touched.
    if (!*alive || generation != generation_) {
        co_return;
    }
    if (rows) {
        error_ = false;
        rows_ = std::move(*rows);
    } else {
        error_ = true;
    }
    rebuild();
}

void SosDeliveryNoticeModel::rebuild()
{
    // Starting from an empty view clears the card's content once the feedback is gone.
    view_ = {};
    if (feedback_ && c_.texts) {
        std::optional<SosBatch> batch;
        for (const SosBatch &candidate : c_.sender->batches()) {
            if (candidate.id() == feedback_->batchId()) {
                batch = candidate;
            }
        }
        const SosReceiptCounts counts =
            sosReceiptCounts(rows_, *feedback_, c_.transport->groups(), c_.transport->localGroupMemberId());
        view_ = decideSosDelivery(*feedback_, counts, c_.transport->areaRelayCounts(), batch, error_, *c_.texts);
    }
    Q_EMIT changed();
}

QVariantMap SosDeliveryNoticeModel::ending() const
{
    return view_.closure && c_.texts ? sosEndingEntry(*view_.closure, view_.closureRelays, *c_.texts) : QVariantMap();
}

QString SosDeliveryNoticeModel::endLabel() const
{
    return c_.texts ? c_.texts->sosEndAction() : QString();
}

QString SosDeliveryNoticeModel::closeLabel() const
{
    return c_.texts ? c_.texts->close() : QString();
}

void SosDeliveryNoticeModel::close()
{
    // The held feedback is not reset here; the sender's notifier does that through
    // feedbackChanged(). Before attach() there is no sender and nothing happens.
    if (c_.sender) {
        c_.sender->clearFeedback();
    }
}

QCoro::Task<> SosDeliveryNoticeModel::endSos()
{
    if (!feedback_ || !view_.endOffered) {
        co_return;
    }
    // The batch is looked up by id at the moment of the request; if it is gone, no dialog opens.
    for (const SosBatch &batch : c_.sender->batches()) {
        if (batch.id() == feedback_->batchId()) {
            co_await showSosEnd(parent() ? parent() : this, c_.sender, c_.ui, c_.texts, batch,
                                wendl::AuthorUpdateStatus::resolved, c_.confirm);
            co_return;
        }
    }
}

void SosDeliveryNoticeModel::requestEnd()
{
    // Lets QML start the coroutine without waiting for it.
    wendl::runDetached(endSos(), QStringLiteral("SOS end"));
}

} // namespace wendloper
