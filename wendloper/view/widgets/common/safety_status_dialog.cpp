/*
 * Runs the dialogs through which a user tells chosen groups of being safe. showSafetyStatus goes
 * through the service's state in a fixed order: an earlier notice, a pending send, the groups at
 * hand, the choice, then the send. The choice is made in a SafetyChooserModel, whose future
 * carries the ids, or nothing, back to the flow. SafetyStatusNoticeModel follows the service's
 * notice for the card and opens the same notice dialog. A screen can vanish while a coroutine
 * waits, so showSafetyStatus holds it in a QPointer.
 */
#include "view/widgets/common/safety_status_dialog.h"

#include "controller/app_service_context.h"
#include "l10n/generated/app_localizations.h"
#include "service/core/app_services.h"
#include "service/shell/app_ui.h"
#include "view/widgets/common/safety_routes.h"
#include "view/widgets/page_model.h"
#include "view/widgets/popup_host.h"
#include "view/widgets/widgets_log.h"

#include "core/errors.h"
#include "features/social/nickname_rules.h"

#include <QPointer>
#include <QUrl>

namespace wendloper {

namespace {

const QUrl kPendingDialog(QStringLiteral("qrc:/Wendloper/qml/widgets/common/SafetyPendingDialog.qml"));
const QUrl kNoGroupsDialog(QStringLiteral("qrc:/Wendloper/qml/widgets/common/SafetyNoGroupsDialog.qml"));
const QUrl kChooserDialog(QStringLiteral("qrc:/Wendloper/qml/widgets/common/SafetyChooserDialog.qml"));
const QUrl kNoticeDialog(QStringLiteral("qrc:/Wendloper/qml/widgets/common/SafetyNoticeDialog.qml"));

std::shared_ptr<const AppLocalizations> textsOf(QObject *context)
{
    std::shared_ptr<const AppLocalizations> found = AppLocalizations::of(context);
    return found ? found : lookupAppLocalizations(u"en");
}

// The model lives in this coroutine's frame and the dialog gets a bare pointer to it, so it must
// outlast showPopup. A confirmed choice has completed the future by the time the dialog closes,
// and the cancel() that follows leaves that result alone. A dialog closed in another way, or one
// that failed to open, has no result yet; cancel() then supplies nullopt so that the last wait can
// end.
QCoro::Task<std::optional<QStringList>> showChooser(QObject *context, QList<SafetyGroup> available,
                                                    QStringList selection, bool configureOnly)
{
    auto model = std::make_unique<SafetyChooserModel>(std::move(available), std::move(selection), configureOnly);
    const wendl::Future<std::optional<QStringList>> result = model->result();
    try {
        co_await showPopup(context, kChooserDialog, {{QStringLiteral("model"), QVariant::fromValue<QObject *>(model.get())}});
    } catch (...) {
        qCWarning(lcWidgets).noquote() << "The safety group chooser did not open:"
                                       << wendl::describeException(std::current_exception());
    }
    model->cancel();
    co_return co_await wendl::toTask(result);
}

} // namespace

std::optional<PendingChoice> pendingChoiceFromAnswer(int answer)
{
    switch (answer) {
    case 1:
        return PendingChoice::retry;
    case 2:
        return PendingChoice::abandon;
    // An invalid QVariant converts to 0 and so also ends up here.
    default:
        return std::nullopt;
    }
}

QString safetyResultText(const AppLocalizations &texts, bool noticeSet, bool pending, int count)
{
    // A notice outranks a pending send, and the count is told when neither is set.
    if (noticeSet) {
        return texts.safetyIssue();
    }
    if (pending) {
        return texts.safetyPending();
    }
    return texts.safetyStored(count);
}

QStringList safetyNoticeLines(const AppLocalizations &texts, const SafetyNotice &notice)
{
    QStringList lines;
    if (notice.expired) {
        lines.append(texts.safetyExpired());
    }
    if (!notice.groups.isEmpty()) {
        lines.append(texts.safetyIssue());
        // An expired notice with groups "Hike" and "" gives three lines: the expiry, the issue and
        // one for "Hike". The unnamed group is covered by the issue line.
        for (const QString &name : notice.groups) {
            if (!name.isEmpty()) {
                lines.append(texts.safetyGroupUnavailable(wendl::isolatedNickname(name)));
            }
        }
    }
    return lines;
}

QString safetyNoticeCardText(const AppLocalizations &texts, const SafetyNotice &notice)
{
    return notice.expired ? texts.safetyExpired() : texts.safetyIssue();
}

QStringList availableSelection(const QStringList &selection, const QList<SafetyGroup> &available)
{
    // Selection c, a, x against available a, b, c gives a, c: x is stale and drops out.
    QStringList out;
    for (const SafetyGroup &group : available) {
        if (selection.contains(group.id)) {
            out.append(group.id);
        }
    }
    return out;
}

bool safetyChooserEnabled(const QStringList &selection, const QList<SafetyGroup> &available)
{
    return !availableSelection(selection, available).isEmpty();
}

// ---- chooser -------------------------------------------------------------------------------

SafetyChooserModel::SafetyChooserModel(QList<SafetyGroup> available, QStringList selection, bool configureOnly,
                                       QObject *parent)
    : QObject(parent), available_(std::move(available)), selection_(std::move(selection)), configureOnly_(configureOnly)
{
}

QVariantList SafetyChooserModel::rows() const
{
    QVariantList rows;
    for (const SafetyGroup &group : available_) {
        QStringList members;
        for (const wendl::PeerProfile &member : group.members) {
            if (group.joined.contains(member.id)) {
                members.append(wendl::isolatedNickname(member.name));
            }
        }
        rows.append(QVariantMap{{QStringLiteral("id"), group.id},
                                {QStringLiteral("name"), group.name},
                                {QStringLiteral("members"), members.join(QStringLiteral(", "))},
                                {QStringLiteral("checked"), selection_.contains(group.id)}});
    }
    return rows;
}

void SafetyChooserModel::toggle(int row)
{
    if (row < 0 || row >= available_.size()) {
        return;
    }
    const QString id = available_.at(row).id;
    // removeAll() returns how many entries it took out; 0 means the id was not chosen, so it is
    // added. Toggling a in a, b gives b, and toggling it again gives b, a; availableSelection
    // settles the order later.
    if (!selection_.removeAll(id)) {
        selection_.append(id);
    }
    Q_EMIT changed();
}

void SafetyChooserModel::confirm()
{
    // A second confirm, or one after cancel(), stops here, since the future is completed once.
    if (!confirmEnabled() || result_.isCompleted()) {
        return;
    }
    // Stale ids stay in selection_ but are not handed over.
    result_.complete(availableSelection(selection_, available_));
    Q_EMIT closeRequested();
}

void SafetyChooserModel::cancel()
{
    // showChooser calls this after a confirm as well, so a result already there is kept and just
    // the close signal goes out.
    if (!result_.isCompleted()) {
        result_.complete(std::nullopt);
    }
    Q_EMIT closeRequested();
}

// ---- flows ---------------------------------------------------------------------------------

QCoro::Task<bool> showSafetyNotice(QObject *context)
{
    AppServices &services = AppServiceContext::services(context);
    const std::shared_ptr<SafetyStatusService> service = services.readShared<SafetyStatusService>();
    // The reference is kept over the dialog, so dismissNotice() is given the notice that was shown
    // even if the service has set another meanwhile.
    const SafetyNoticeRef notice = service->notice();
    if (!notice) {
        co_return true;
    }
    const QVariant answer =
        co_await showPopup(context, kNoticeDialog,
                           {{QStringLiteral("lines"), safetyNoticeLines(*textsOf(context), *notice)}});
    const bool closedWithButton = answer.toInt() == 1;
    if (closedWithButton) {
        co_await service->dismissNotice(notice);
    }
    co_return closedWithButton;
}

QCoro::Task<> showSafetyStatus(QObject *context, bool configureOnly)
{
    QPointer<QObject> screen(context);
    std::shared_ptr<const AppLocalizations> texts = textsOf(context);
    // Declared outside the try block, like the texts, so that the catch can still report an error
    // to the user.
    std::shared_ptr<AppUi> ui;
    try {
        AppServices &services = AppServiceContext::services(context);
        ui = services.contains<AppUi>() ? services.readShared<AppUi>() : nullptr;
        const std::shared_ptr<SafetyStatusService> service = services.readShared<SafetyStatusService>();
        const auto tell = [&ui](const QString &text) {
            if (ui) {
                ui->message(QString(), text);
            }
        };
        co_await service->ready();
        if (!screen) {
            co_return;
        }
        if (service->notice()) {
            co_await showSafetyNotice(screen.data());
            co_return;
        }
        if (service->pending()) {
            const QVariant answer = co_await showPopup(screen.data(), kPendingDialog);
            const std::optional<PendingChoice> choice = pendingChoiceFromAnswer(answer.toInt());
            if (!choice || !screen) {
                co_return;
            }
            if (*choice == PendingChoice::retry) {
                const int count = co_await service->resume();
                if (screen) {
                    tell(safetyResultText(*texts, service->notice() != nullptr, service->pending(), count));
                }
                co_return;
            }
            // Abandoning ends a normal call without sending; a call that configures goes on to
            // choose groups.
            co_await service->clearPending();
            if (!configureOnly || !screen) {
                co_return;
            }
        }
        const QList<SafetyGroup> available = service->availableGroups();
        if (available.isEmpty()) {
            const QVariant answer = co_await showPopup(screen.data(), kNoGroupsDialog);
            if (answer.toInt() == 1 && screen && ui && services.contains<SafetyRoutes>()) {
                const wendl::Future<QVariant> page = services.read<SafetyRoutes>().openGroups(*ui);
                co_await page;
            }
            co_return;
        }
        const QStringList selected = service->selectedGroups();
        // With a and b available, a saved selection of a goes straight to sending, while a saved x
        // alone, or an empty selection, opens the chooser.
        if (configureOnly || availableSelection(selected, available).isEmpty()) {
            const std::optional<QStringList> chosen = co_await showChooser(screen.data(), available, selected,
                                                                           configureOnly);
            if (!chosen || !screen) {
                co_return;
            }
            // Stored before the send, which is given the message and not the groups.
            co_await service->select(*chosen);
            if (configureOnly) {
                co_return;
            }
        }
        const int count = co_await service->send(texts->safetyMessage());
        if (screen) {
            tell(safetyResultText(*texts, service->notice() != nullptr, service->pending(), count));
        }
    } catch (const std::exception &) {
        qCInfo(lcWidgets).noquote() << "The safety status flow ended:"
                                    << wendl::describeException(std::current_exception());
        // ui is null if the services could not be read or hold no AppUi; the error is then logged
        // but not shown.
        if (screen && ui) {
            ui->message(QString(), texts->error_generic());
        }
    }
}

// ---- card ----------------------------------------------------------------------------------

SafetyStatusNoticeModel::SafetyStatusNoticeModel(QObject *parent) : QObject(parent) {}

SafetyStatusNoticeModel::~SafetyStatusNoticeModel() = default;

void SafetyStatusNoticeModel::componentComplete()
{
    PageModel::attach(
        this, lcWidgets, "Failed to attach the safety notice to its services:",
        [&](AppServices &services) {
            // Without the safety service the model stays unattached: shown is false and the text
            // is empty.
            if (!services.contains<SafetyStatusService>()) {
                return;
            }
            attach(services.readShared<SafetyStatusService>(),
                   services.contains<AppUi>() ? services.readShared<AppUi>() : nullptr, textsOf(this));
        });
}

void SafetyStatusNoticeModel::attach(std::shared_ptr<SafetyStatusService> service, std::shared_ptr<AppUi> ui,
                                     std::shared_ptr<const AppLocalizations> texts)
{
    service_ = std::move(service);
    ui_ = std::move(ui);
    texts_ = std::move(texts);
    const auto follow = [this] {
        notice_ = service_->notice();
        Q_EMIT changed();
    };
    // A notifier runs on later changes and not on registration, so follow() is called once by hand
    // to pick up a notice that is there already. observer_ keeps the registration alive;
    // destroying or replacing it ends it.
    observer_ = service_->bindableNotice().addNotifier(follow);
    follow();
}

QString SafetyStatusNoticeModel::text() const
{
    return notice_ && texts_ ? safetyNoticeCardText(*texts_, *notice_) : QString();
}

void SafetyStatusNoticeModel::review()
{
    QObject *screen = parent() ? parent() : this;
    // The lambda object is gone once this call returns, while its coroutine may still be waiting.
    // What it needs is therefore passed as parameters, which are copied into the coroutine's
    // frame, and not captured. The model may be destroyed meanwhile, so the QPointer tells whether
    // a message still has a screen.
    wendl::runDetached(
        [](QPointer<QObject> at, std::shared_ptr<AppUi> ui, std::shared_ptr<const AppLocalizations> texts)
            -> QCoro::Task<> {
            try {
                co_await showSafetyNotice(at.data());
            } catch (const std::exception &) {
                if (at && ui && texts) {
                    ui->message(QString(), texts->error_generic());
                }
            }
        }(screen, ui_, texts_),
        QStringLiteral("Safety notice"));
}

} // namespace wendloper
