/*
 * Drives two pages: the contacts whose moments can be read, and the moments of one contact with
 * paging, hiding, reporting, blocking and withdrawal. The first page opens the second and the
 * composer through callbacks given at construction. Controls such as compose, recover and the
 * moment menu pass the generation they were built with; the screen state accepts or refuses it,
 * and the work runs as a detached coroutine that tests a liveness flag after waiting, before it
 * touches the page. Both models pass on changes of the runtime and the screen state as `changed`.
 * Closing clears the flag and ends the state.
 */
#include "view/pages/moments/moments.h"

#include "service/moments/contact_moment_reading.h"
#include "service/moments/contact_moments.h"
#include "service/moments/moment_audience.h"
#include "view/pages/moments/moment_compose.h"
#include "service/social/sociable_feature_runtime.h"
#include "view/pages/root/qml_page_builder.h"
#include "view/widgets/popup_host.h"

#include "l10n/generated/app_localizations.h"
#include "platform/application_state.h"
#include "service/account/login_controller.h"
#include "service/core/app_services.h"
#include "service/shell/app_ui.h"

#include "core/async.h"
#include "core/errors.h"

#include <QCoreApplication>
#include <QPointer>
#include <QQuickItem>
#include <QRegularExpression>
#include <QTimer>

namespace wendloper {

namespace {

// False once the model is destroyed, because the lock fails, and once it is closed, because
// `closePage` sets the flag to false. Coroutines take the weak pointer before their first wait and
// test it before they use a member again.
bool live(const std::weak_ptr<bool> &alive)
{
    const std::shared_ptr<bool> held = alive.lock();
    return held && *held;
}

const QUrl kConfirmDialog(QStringLiteral("qrc:/Wendloper/qml/pages/contacts/ContactConfirmDialog.qml"));

} // namespace

// The first strong character decides. Digits followed by a Hebrew letter give true, a Latin letter
// ahead of the Hebrew one gives false, and digits alone give false.
bool momentTextRightToLeft(const QString &text)
{
    // Anything but a strong left-to-right character, then a Hebrew or Arabic one.
    static const QRegularExpression pattern(QStringLiteral(
        "^[^A-Za-z\\x{00C0}-\\x{00D6}\\x{00D8}-\\x{00F6}\\x{00F8}-\\x{02B8}\\x{0300}-\\x{0590}\\x{0800}-\\x{1FFF}"
        "\\x{2C00}-\\x{FB1C}\\x{FDFE}-\\x{FE6F}\\x{FEFD}-\\x{FFFF}]*[\\x{0591}-\\x{07FF}\\x{FB1D}-\\x{FDFD}"
        "\\x{FE70}-\\x{FEFC}]"));
    return pattern.match(text).hasMatch();
}

// The people page.

MomentPeoplePageModel::MomentPeoplePageModel(std::shared_ptr<ContactMomentRuntime> runtime,
                                             MomentScreenContext screen, Composer compose, Opener open,
                                             std::function<void(QString)> notice, QObject *parent)
    : QObject(parent), state_(new MomentScreenState(runtime, std::move(screen), this)), compose_(std::move(compose)),
      open_(std::move(open)), notice_(std::move(notice))
{
    // `state_` has already refused a null or unregistered runtime by raising, so `runtime` can be
    // dereferenced here.
    connect(state_, &MomentScreenState::changed, this, &MomentPeoplePageModel::changed);
    connect(runtime.get(), &AppLifecycle::changed, this, &MomentPeoplePageModel::changed);
    SociableFeatureRuntime &sociable = runtime->sociable();
    connect(&sociable, &AppLifecycle::changed, this, &MomentPeoplePageModel::sociableChanged);
    connect(&sociable.mode(), &SociableModeService::changed, this, &MomentPeoplePageModel::sociableChanged);
    // Called once directly, because a band that is already set need not announce a change, and the
    // contact list would then have no occasion to be built.
    sociableChanged();
}

MomentPeoplePageModel::~MomentPeoplePageModel()
{
    closePage();
}

void MomentPeoplePageModel::start()
{
    wendl::runDetached(load(), QStringLiteral("Load the moments page"));
}

QCoro::Task<> MomentPeoplePageModel::load()
{
    const std::weak_ptr<bool> alive = alive_;
    // Held by the coroutine, so that the runtime outlasts the wait even if the page does not.
    const std::shared_ptr<ContactMomentRuntime> runtime = state_->owner();
    bool failed = false;
    try {
        co_await runtime->ready();
    } catch (...) {
        failed = true;
    }
    // The failure was only noted in a local, so that this test comes before any write to the page.
    if (!live(alive)) {
        co_return;
    }
    if (failed) {
        error_ = state_->screen().texts->storageUnavailableBody();
    }
    loading_ = false;
    Q_EMIT changed();
}

void MomentPeoplePageModel::sociableChanged()
{
    const std::shared_ptr<ContactMomentRuntime> &runtime = state_->owner();
    // A list is built only when there is none or the old one stopped being current, and only while
    // the runtime is current and has a band. Otherwise an outdated list stays in place, and
    // `people` shows no rows from it.
    if ((!contacts_ || !contacts_->current()) && runtime->current() && runtime->sociable().band()) {
        // Dropped before the new connection is stored in the same member, so that the old list no
        // longer triggers `changed`.
        disconnect(contactsListener_);
        if (contacts_) {
            wendl::runDetached(contacts_->onClose(), QStringLiteral("Close a moment contact list"));
        }
        try {
            AppServices &services = runtime->services();
            contacts_ = std::make_shared<MomentAudienceSelection>(services.readShared<SociableFeatureRuntime>());
            contactsListener_ =
                connect(contacts_.get(), &AppLifecycle::changed, this, &MomentPeoplePageModel::changed);
        } catch (...) {
            // Left empty, so that the next change of the sociable runtime or its mode tries again.
            contacts_.reset();
        }
    }
    Q_EMIT changed();
}

QString MomentPeoplePageModel::title() const
{
    return state_->screen().texts->momentsTitle();
}

bool MomentPeoplePageModel::available() const
{
    return state_->account() && state_->owner()->sociable().band().has_value();
}

// With a publication still pending the button reads as a retry, but it opens the same composer.
QString MomentPeoplePageModel::composeText() const
{
    return composeRetry() ? state_->screen().texts->retryAction() : state_->screen().texts->momentComposeTitle();
}

bool MomentPeoplePageModel::composeRetry() const
{
    return state_->owner()->pending() == MomentPendingKind::publication;
}

// A pending publication does not block the button, since the composer is where it is retried. A
// pending withdrawal does, and has to be settled through `recover` first.
bool MomentPeoplePageModel::composeEnabled() const
{
    return available() && state_->foreground() && !loading_ && !state_->owner()->busy() &&
           state_->owner()->pending() != MomentPendingKind::withdrawal;
}

QString MomentPeoplePageModel::modeNotice() const
{
    const AppLocalizations &texts = *state_->screen().texts;
    return available() ? QString() : texts.momentModeRequired(texts.sociableModeTitle());
}

// True for either kind of pending work, while `recoverShown` is limited to a withdrawal.
bool MomentPeoplePageModel::storageShown() const
{
    return state_->owner()->pending().has_value();
}

bool MomentPeoplePageModel::recoverShown() const
{
    return state_->owner()->pending() == MomentPendingKind::withdrawal;
}

bool MomentPeoplePageModel::recoverEnabled() const
{
    return state_->foreground() && !state_->owner()->busy();
}

bool MomentPeoplePageModel::emptyShown() const
{
    return !loading_ && available() && people().isEmpty();
}

QVariantList MomentPeoplePageModel::people() const
{
    QVariantList rows;
    // The list can be outdated while `sociableChanged` has no replacement for it, so its currency
    // is tested here as well.
    if (loading_ || !available() || !contacts_ || !contacts_->current()) {
        return rows;
    }
    for (const MomentAudienceChoicePtr &choice : contacts_->candidates()) {
        // The candidates can include audiences that are not contacts; those have no page of their
        // own to open here.
        if (!choice->audience().isContact()) {
            continue;
        }
        rows.append(QVariantMap{{QStringLiteral("key"), QStringLiteral("moments-person-") + choice->audience().id()},
                                {QStringLiteral("id"), choice->audience().id()},
                                {QStringLiteral("label"), choice->label()}});
    }
    return rows;
}

void MomentPeoplePageModel::compose(int generation)
{
    // `gesture` goes first because it also retires the state when the foreground is lost. The
    // remaining conditions are tested again because they may have changed since the button was
    // drawn.
    if (!state_->gesture(generation) || !state_->owner()->current() ||
        state_->owner()->pending() == MomentPendingKind::withdrawal || !composeEnabled()) {
        return;
    }
    wendl::runDetached(runCompose(), QStringLiteral("Open the moment composer"));
}

QCoro::Task<> MomentPeoplePageModel::runCompose()
{
    const std::weak_ptr<bool> alive = alive_;
    const bool shared = compose_ ? co_await compose_() : false;
    // The order matters: `live` is tested before `state_` is reached, since the page may have been
    // destroyed while the composer was open. A composer left without sharing gives no notice.
    if (live(alive) && shared && state_->account() && notice_) {
        notice_(state_->screen().texts->notificationActionSaved());
    }
}

void MomentPeoplePageModel::recover(int generation)
{
    if (!state_->gesture(generation) || state_->owner()->pending() != MomentPendingKind::withdrawal) {
        return;
    }
    wendl::runDetached(runRecover(), QStringLiteral("Settle a moment withdrawal"));
}

QCoro::Task<> MomentPeoplePageModel::runRecover()
{
    const std::weak_ptr<bool> alive = alive_;
    const std::optional<MomentScreenState::Recovery> recovery = co_await state_->reconcileWithdrawal();
    // No recovery means that the page closed during the wait, so there is nothing left to update.
    if (!live(alive) || !recovery) {
        co_return;
    }
    // If the action was retired meanwhile, for instance by a pause, the earlier error text stays
    // as it was. A current action either sets the error or clears it.
    if (recovery->current) {
        error_ = recovery->failed ? std::optional<QString>(state_->screen().texts->storageUnavailableBody())
                                  : std::nullopt;
    }
    Q_EMIT changed();
}

void MomentPeoplePageModel::openPerson(const QString &peerId, int generation)
{
    if (!state_->gesture(generation) || !contacts_) {
        return;
    }
    // The id is looked up again in the present list, so a row drawn earlier opens nothing if its
    // contact has left the list or its choice is no longer current. The label also comes from the
    // list and not from the caller.
    for (const MomentAudienceChoicePtr &choice : contacts_->candidates()) {
        if (choice->audience().isContact() && choice->audience().id() == peerId && choice->current()) {
            if (open_) {
                open_(peerId, choice->label());
            }
            return;
        }
    }
}

void MomentPeoplePageModel::closePage()
{
    // The destructor calls this too, so a second call has to do nothing. The flag is cleared ahead
    // of the rest, so that a coroutine resumed from here on leaves the page alone. `state_` is a
    // child object and therefore still exists while the destructor body runs.
    if (state_->closed()) {
        return;
    }
    *alive_ = false;
    disconnect(contactsListener_);
    if (contacts_) {
        wendl::runDetached(contacts_->onClose(), QStringLiteral("Close a moment contact list"));
    }
    state_->close();
}

// One contact's moments.

ContactMomentsPageModel::ContactMomentsPageModel(std::shared_ptr<ContactMomentRuntime> runtime,
                                                 MomentScreenContext screen, QString peerId, QString displayName,
                                                 QString ownName, Confirm confirm, AppUi *ui, QObject *parent)
    : QObject(parent), state_(new MomentScreenState(runtime, std::move(screen), this)), peerId_(std::move(peerId)),
      displayName_(std::move(displayName)), ownName_(std::move(ownName)), confirm_(std::move(confirm)), ui_(ui),
      reader_(std::make_shared<ContactMomentReading>(runtime, peerId_))
{
    connect(state_, &MomentScreenState::changed, this, &ContactMomentsPageModel::changed);
    // A pause withdraws the open menu and the confirmation, so an answer given after the return
    // cannot act on a choice made before it.
    connect(state_, &MomentScreenState::paused, this, [this] {
        menuView_.reset();
        closeConfirmation();
    });
    connect(runtime.get(), &AppLifecycle::changed, this, &ContactMomentsPageModel::changed);
    connect(reader_.get(), &AppLifecycle::changed, this, &ContactMomentsPageModel::readingChanged);
}

ContactMomentsPageModel::~ContactMomentsPageModel()
{
    closePage();
}

void ContactMomentsPageModel::readingChanged()
{
    // The question is about one particular moment. Once that moment's view is no longer current,
    // the dialog is closed, because a yes could no longer be carried out.
    if (dialog_ && (!dialogView_ || !dialogView_->current())) {
        closeConfirmation();
    }
    Q_EMIT changed();
}

QString ContactMomentsPageModel::title() const
{
    return state_->screen().texts->momentsTitle();
}

bool ContactMomentsPageModel::shown() const
{
    return state_->account() && reader_->current();
}

QString ContactMomentsPageModel::modeNotice() const
{
    const AppLocalizations &texts = *state_->screen().texts;
    return shown() ? QString() : texts.momentModeRequired(texts.sociableModeTitle());
}

bool ContactMomentsPageModel::loading() const
{
    return shown() && reader_->loading();
}

// The error counts only after loading has ended, so at most one of loading, failed and empty is
// true at a time.
bool ContactMomentsPageModel::readingFailed() const
{
    return shown() && !reader_->loading() && reader_->error() != nullptr;
}

bool ContactMomentsPageModel::emptyShown() const
{
    return shown() && !reader_->loading() && !reader_->error() && reader_->items().empty();
}

ContactMomentsPageModel::ViewPtr ContactMomentsPageModel::find(const QString &key) const
{
    for (const ViewPtr &view : reader_->items()) {
        if (view->moment().id == key) {
            return view;
        }
    }
    return nullptr;
}

// The null test comes first, so the result of a failed `find` can be passed in directly.
bool ContactMomentsPageModel::menuEnabled(const ViewPtr &view) const
{
    return view && state_->foreground() && !busy_ && !state_->owner()->busy() && view->current();
}

QVariantList ContactMomentsPageModel::moments() const
{
    QVariantList rows;
    if (!shown() || reader_->loading() || reader_->error()) {
        return rows;
    }
    for (const ViewPtr &view : reader_->items()) {
        // A moment without text is listed with an empty one.
        const QString text = view->moment().content.text.value_or(QString());
        rows.append(QVariantMap{{QStringLiteral("key"), QStringLiteral("moment:") + view->moment().id},
                                {QStringLiteral("id"), view->moment().id},
                                {QStringLiteral("author"), view->own() ? ownName_ : view->displayName()},
                                {QStringLiteral("own"), view->own()},
                                {QStringLiteral("text"), text},
                                {QStringLiteral("rightToLeft"), momentTextRightToLeft(text)},
                                {QStringLiteral("menuEnabled"), menuEnabled(view)}});
    }
    return rows;
}

bool ContactMomentsPageModel::hasPrevious() const
{
    return shown() && reader_->hasPrevious();
}

bool ContactMomentsPageModel::hasNext() const
{
    return shown() && reader_->hasNext();
}

bool ContactMomentsPageModel::pagingEnabled() const
{
    return state_->foreground() && !busy_;
}

QString ContactMomentsPageModel::previousText() const
{
    // Borrows the wording from Qt's own print preview translations. The context and the source
    // text must match Qt's exactly; without a matching translation the English text is returned.
    return QCoreApplication::translate("QPrintPreviewDialog", "Previous page");
}

QString ContactMomentsPageModel::nextText() const
{
    return QCoreApplication::translate("QPrintPreviewDialog", "Next page");
}

bool ContactMomentsPageModel::recoverShown() const
{
    return state_->owner()->pending() == MomentPendingKind::withdrawal;
}

bool ContactMomentsPageModel::recoverEnabled() const
{
    return state_->foreground() && !busy_ && !state_->owner()->busy();
}

// These strings come back through `choose` and are compared literally in `mutate`, so a new entry
// needs a branch there as well.
QStringList ContactMomentsPageModel::menuOf(const QString &key) const
{
    const ViewPtr view = find(key);
    if (!view) {
        return {};
    }
    if (view->own()) {
        return {QStringLiteral("delete")};
    }
    return {QStringLiteral("hide"), QStringLiteral("report"), QStringLiteral("block")};
}

void ContactMomentsPageModel::openMenu(const QString &key)
{
    // Keeps the view object itself and not just its key, so that `choose` can tell whether the
    // menu still belongs to the same object.
    const ViewPtr view = find(key);
    menuView_ = view && view->current() ? view : nullptr;
}

void ContactMomentsPageModel::cancelMenu()
{
    menuView_.reset();
}

void ContactMomentsPageModel::choose(const QString &key, const QString &action, int generation)
{
    const ViewPtr view = find(key);
    // If the reading has put another object under the same id since the menu opened, the pointers
    // differ and the choice is dropped. It is dropped as well if no menu is open.
    if (!view || view != menuView_) {
        return;
    }
    // Cleared before the work starts, so a second choice from the same menu finds no match.
    menuView_.reset();
    wendl::runDetached(mutate(view, action, generation), QStringLiteral("Act on a moment"));
}

// Checks the gesture, asks for confirmation except for "hide", and then runs the operation under a
// fresh action. The parameters are taken by value because the coroutine goes on after `choose` has
// returned.
QCoro::Task<> ContactMomentsPageModel::mutate(ViewPtr view, QString action, int generation)
{
    const std::weak_ptr<bool> alive = alive_;
    if (!state_->gesture(generation) || busy_ || !view->current()) {
        co_return;
    }
    // Refers to texts held by `state_`, so it may be used after a wait only once `live` has
    // answered true.
    const AppLocalizations &texts = *state_->screen().texts;
    if (action != QLatin1String("hide")) {
        QString title;
        QString notice;
        if (action == QLatin1String("report")) {
            title = texts.communityReport();
            notice = texts.communityReportNotice();
        } else if (action == QLatin1String("block")) {
            // The notice stays empty here, and `ask` then shows the contact's name as the body.
            title = texts.block_user();
        } else if (action == QLatin1String("delete")) {
            title = texts.deleteAction();
            notice = texts.momentWithdrawalNotice();
        } else {
            co_return;
        }
        const bool confirmed = co_await ask(view, title, notice);
        if (!live(alive) || !confirmed) {
            co_return;
        }
    }
    // Tested again for both paths, since time may have passed in the dialog.
    if (!state_->foreground() || !view->current()) {
        co_return;
    }
    // Made only after the confirmation, so it carries the generation valid now. An action made
    // before the dialog would be lost to any retirement while the question stood open.
    const SocialProfileActionPtr made = state_->action();
    busy_ = true;
    error_.reset();
    Q_EMIT changed();
    // A copy held by the coroutine, so that the reading survives the operation if the page is
    // destroyed meanwhile.
    const std::shared_ptr<ContactMomentReading> reader = reader_;
    bool failed = false;
    std::shared_ptr<MomentHideUndo> undo;
    bool done = false;
    try {
        if (action == QLatin1String("hide") || action == QLatin1String("report")) {
            undo = co_await reader->hide(view, made, action == QLatin1String("report"));
        } else if (action == QLatin1String("block")) {
            done = co_await reader->block(view, made);
        } else {
            done = co_await reader->withdraw(view, made);
        }
    } catch (...) {
        failed = true;
    }
    // `state_` may no longer exist, so the action is retired directly and not through `release`.
    // The undo is closed because this page can no longer offer it.
    if (!live(alive)) {
        made->retire();
        if (undo) {
            undo->close();
        }
        co_return;
    }
    if (undo) {
        // The foreground is not required here: a hide that finished while the page was covered can
        // still be undone. Without an account or a place to show the bar, the undo is closed at
        // once.
        if (state_->account() && ui_) {
            showUndo(undo, texts.communityReportQueued());
        } else {
            undo->close();
        }
    }
    if (done && state_->account() && ui_) {
        ui_->show(SnackBar{QString(), texts.notificationActionSaved()});
    }
    if (failed && state_->account()) {
        error_ = texts.storageUnavailableBody();
    }
    // Reached on success and failure alike while the page lives, because exceptions were turned
    // into `failed`. Returning early between setting `busy_` and this point would leave the menus
    // disabled.
    state_->release(made);
    busy_ = false;
    Q_EMIT changed();
}

QCoro::Task<bool> ContactMomentsPageModel::ask(ViewPtr view, QString title, QString text)
{
    const std::weak_ptr<bool> alive = alive_;
    if (!state_->foreground() || !view->current() || !confirm_) {
        co_return false;
    }
    // Set before the dialog opens, so that `readingChanged` can compare as soon as `dialog_` is
    // filled in.
    dialogView_ = view;
    const QString body = text.isEmpty() ? displayName_ : text;
    bool answer = false;
    try {
        // The popup is reported through this callback while the answer is still awaited, which is
        // what lets `closeConfirmation` reach it. The flag is tested because the page can close
        // before the popup is there.
        answer = co_await confirm_(title, body, [this, alive](QObject *popup) {
            if (live(alive)) {
                dialog_ = popup;
            }
        });
    } catch (...) {
        answer = false;
    }
    if (!live(alive)) {
        co_return false;
    }
    dialog_.clear();
    dialogView_.reset();
    // A yes alone is not enough. If the moment stopped being current or the foreground was lost
    // before the answer arrived, the result is false.
    co_return answer && state_->foreground() && view->current();
}

void ContactMomentsPageModel::closeConfirmation()
{
    // The members are cleared at once and the closing works on this copy, so a further call finds
    // no dialog and schedules nothing.
    const QPointer<QObject> dialog = dialog_;
    dialog_.clear();
    dialogView_.reset();
    if (dialog) {
        // After this turn, so that a dialog is never closed inside its own signal.
        QTimer::singleShot(0, dialog.data(), [dialog] {
            if (dialog) {
                QMetaObject::invokeMethod(dialog.data(), "reject");
            }
        });
    }
}

// Takes charge of the undo: either the bar's action closes it after use, or it is closed here when
// the bar cannot be shown.
void ContactMomentsPageModel::showUndo(std::shared_ptr<MomentHideUndo> undo, QString text)
{
    const std::shared_ptr<ContactMomentRuntime> runtime = state_->owner();
    if (!ui_ || !runtime->current()) {
        undo->close();
        return;
    }
    // The bar can outlast the page, so its action captures these copies and not the model.
    const QPointer<AppUi> ui = ui_;
    const MomentScreenContext screen = state_->screen();
    SnackBar bar{QString(), text};
    bar.untilDismissed = true;
    bar.action = SnackBarAction{screen.texts->communityShowAgain(), [undo, runtime, ui, screen] {
                                    const std::weak_ptr<ContactMomentRuntime> weak = runtime;
                                    // Not taken from the page's state, because leaving the page
                                    // would retire it there. It depends on the runtime being
                                    // current and on the application having the focus.
                                    auto action = std::make_shared<SocialProfileAction>([weak, screen] {
                                        const std::shared_ptr<ContactMomentRuntime> held = weak.lock();
                                        return held && held->current() && screen.focused();
                                    });
                                    // Everything comes in as a parameter. Parameters are kept in
                                    // the coroutine's frame, while captures would live in the
                                    // lambda object, which is gone once the handler returns.
                                    auto calling = [](std::shared_ptr<MomentHideUndo> undo, SocialProfileActionPtr action,
                                                      std::shared_ptr<ContactMomentRuntime> runtime, QPointer<AppUi> ui,
                                                      MomentScreenContext screen) -> QCoro::Task<> {
                                        // A refusal (an undo already used) shows nothing; only an error does.
                                        bool failed = false;
                                        try {
                                            co_await undo->call(action);
                                        } catch (...) {
                                            failed = true;
                                        }
                                        // Closed whatever the outcome, so the undo serves for one
                                        // attempt.
                                        undo->close();
                                        if (failed && ui && runtime->current()) {
                                            ui->show(SnackBar{QString(), screen.texts->error_generic()});
                                        }
                                    };
                                    wendl::runDetached(calling(undo, action, runtime, ui, screen),
                                                       QStringLiteral("Show a hidden moment again"));
                                }};
    ui_->show(bar);
}

void ContactMomentsPageModel::nextPage()
{
    // The limits are tested here too, so a call that arrives after the page changed or while an
    // operation runs does nothing.
    if (pagingEnabled() && hasNext()) {
        wendl::runDetached(reader_->nextPage(), QStringLiteral("Read the next moments"));
    }
}

void ContactMomentsPageModel::previousPage()
{
    if (pagingEnabled() && hasPrevious()) {
        wendl::runDetached(reader_->previousPage(), QStringLiteral("Read the earlier moments"));
    }
}

void ContactMomentsPageModel::refresh()
{
    // Unlike paging, this is also accepted while an operation is running.
    if (state_->foreground()) {
        wendl::runDetached(reader_->refresh(), QStringLiteral("Read the moments again"));
    }
}

void ContactMomentsPageModel::recover(int generation)
{
    // A second tap during the recovery stops at `busy_`, which `runRecover` sets before its first
    // wait.
    if (!state_->gesture(generation) || busy_ || state_->owner()->pending() != MomentPendingKind::withdrawal) {
        return;
    }
    wendl::runDetached(runRecover(), QStringLiteral("Settle a moment withdrawal"));
}

QCoro::Task<> ContactMomentsPageModel::runRecover()
{
    const std::weak_ptr<bool> alive = alive_;
    busy_ = true;
    Q_EMIT changed();
    const std::optional<MomentScreenState::Recovery> recovery = co_await state_->reconcileWithdrawal();
    if (!live(alive) || !recovery) {
        co_return;
    }
    // The result is written as long as the account holds, even if the action was retired
    // meanwhile. The people page asks for a current action instead.
    if (state_->account()) {
        error_ = recovery->failed ? std::optional<QString>(state_->screen().texts->storageUnavailableBody())
                                  : std::nullopt;
    }
    busy_ = false;
    Q_EMIT changed();
}

void ContactMomentsPageModel::closePage()
{
    if (state_->closed()) {
        return;
    }
    *alive_ = false;
    // The flag is already false, so an `ask` that resumes when the dialog closes answers false
    // without touching the page.
    closeConfirmation();
    // Cut before the reading is closed, so that changes it emits while closing no longer reach
    // `readingChanged`.
    disconnect(reader_.get(), nullptr, this, nullptr);
    wendl::runDetached(reader_->onClose(), QStringLiteral("Close a moment reading"));
    state_->close();
}

namespace {

// A free function with parameters by value, so title, text and callback stay valid for the whole
// wait.
QCoro::Task<bool> confirmOver(QPointer<QObject> page, QString title, QString text,
                              std::function<void(QObject *)> opened)
{
    if (!page) {
        co_return false;
    }
    QCoro::Task<QVariant> showing =
        showPopup(page.data(), kConfirmDialog, {{QStringLiteral("title"), title}, {QStringLiteral("text"), text}},
                  opened);
    const QVariant answer = co_await std::move(showing);
    // Only the answer 1 on a page that still exists counts as yes. A dialog closed without a
    // result gives an invalid variant, which converts to 0.
    co_return page && answer.toInt() == 1;
}

void openContactMoments(std::shared_ptr<ContactMomentRuntime> runtime, MomentScreenContext screen, QString peerId,
                        QString label)
{
    AppServices &services = runtime->services();
    if (!services.contains<AppUi>()) {
        return;
    }
    AppUi *ui = &services.read<AppUi>();
    const QString ownName =
        services.contains<LoginController>() ? services.read<LoginController>().username() : QString();
    // The page factory holds the runtime weakly and gives up with a null page if it has gone by
    // the time the factory runs.
    const std::weak_ptr<ContactMomentRuntime> weak = runtime;
    wendl::runDetached(
        [](wendl::Future<QVariant> closed) -> QCoro::Task<> { co_await closed; }(ui->open(
            [=](QObject *parent) -> QObject * {
                const std::shared_ptr<ContactMomentRuntime> owner = weak.lock();
                if (!owner) {
                    return nullptr;
                }
                // The model needs the page for its confirmations, but the page is built from the
                // model. This shared holder is handed to the callback empty and filled once the
                // page exists; until then `confirmOver` answers false.
                auto page = std::make_shared<QPointer<QObject>>();
                ContactMomentsPageModel *model = nullptr;
                try {
                    model = new ContactMomentsPageModel(
                        owner, screen, peerId, label, ownName,
                        [page](QString title, QString text, std::function<void(QObject *)> opened) {
                            return confirmOver(*page, std::move(title), std::move(text), std::move(opened));
                        },
                        ui);
                } catch (...) {
                    // The model's constructor raises if the runtime is not the registered one; no
                    // page is opened then.
                    return nullptr;
                }
                QObject *built =
                    qmlPageBuilder(QStringLiteral("qrc:/Wendloper/qml/pages/moments/ContactMomentsPage.qml"),
                                   QStringLiteral("The moments of a contact"),
                                   {{QStringLiteral("model"), QVariant::fromValue<QObject *>(model)}})(parent);
                if (!built) {
                    // The model has no parent until the page exists, so it has to be deleted by
                    // hand on this path. Afterwards the page owns it and destroys it along with
                    // itself.
                    delete model;
                    return nullptr;
                }
                *page = built;
                model->setParent(built);
                return built;
            })),
        QStringLiteral("Show a contact's moments"));
}

} // namespace

QCoro::Task<> showMoments(QObject *context, std::shared_ptr<ContactMomentRuntime> runtime)
{
    if (!runtime || !runtime->services().contains<AppUi>()) {
        co_return;
    }
    AppServices &services = runtime->services();
    // Read once and passed on to the contact pages opened from here, so they share the language,
    // lifecycle and gate of this page.
    const MomentScreenContext screen = MomentScreenContext::of(services, context);
    AppUi *ui = &services.read<AppUi>();
    const std::weak_ptr<ContactMomentRuntime> weak = runtime;
    const wendl::Future<QVariant> closed = ui->open([=](QObject *parent) -> QObject * {
        const std::shared_ptr<ContactMomentRuntime> owner = weak.lock();
        if (!owner) {
            return nullptr;
        }
        auto page = std::make_shared<QPointer<QObject>>();
        MomentPeoplePageModel *model = nullptr;
        try {
            model = new MomentPeoplePageModel(
                owner, screen,
                [page, weak]() -> QCoro::Task<bool> {
                    // The captures are read before the wait and not after it. This closure is
                    // stored in the model, which may be destroyed while the composer is open.
                    const std::shared_ptr<ContactMomentRuntime> held = weak.lock();
                    if (!held) {
                        co_return false;
                    }
                    QCoro::Task<bool> composing = showMomentComposer(page->data(), held);
                    const bool shared = co_await std::move(composing);
                    co_return shared;
                },
                [weak, screen](QString peerId, QString label) {
                    if (const std::shared_ptr<ContactMomentRuntime> held = weak.lock()) {
                        openContactMoments(held, screen, std::move(peerId), std::move(label));
                    }
                },
                [ui](QString text) { ui->show(SnackBar{QString(), std::move(text)}); });
        } catch (...) {
            return nullptr;
        }
        QObject *built = qmlPageBuilder(QStringLiteral("qrc:/Wendloper/qml/pages/moments/MomentPeoplePage.qml"),
                                        QStringLiteral("The moments page"),
                                        {{QStringLiteral("model"), QVariant::fromValue<QObject *>(model)}})(parent);
        if (!built) {
            delete model;
            return nullptr;
        }
        *page = built;
        model->setParent(built);
        // Started once the page exists and owns the model, so the changes that loading emits reach
        // finished bindings.
        model->start();
        return built;
    });
    // The caller's task ends when the page is closed, not when it has been opened.
    co_await closed;
}

} // namespace wendloper
