/*
 * Runs the public room page: it keeps the rows and local choices last read from the current room
 * and offers them to the view as maps and change signals. Runtime, Bluetooth and paging changes
 * end in _changed, which drops what belonged to a previous room and lets a single refresh loop
 * read again. User gestures run as detached coroutines that carry a revocable action, set notice_
 * on most failures and then call _changed. Two counters tell old work from new: pageGeneration_
 * for running actions and surfaceGeneration_ for the guards behind taps. attach has to come before
 * any of this has an effect, and dispose ends it for good.
 */
#include "view/pages/bitchat/bitchat_room_page.h"

#include "controller/app_service_context.h"
#include "controller/bitchat_image_controller.h"
#include "controller/bitchat_voice_capture_controller.h"
#include "controller/bitchat_voice_preview_controller.h"
#include "media/attachment_file.h"
#include "model/attachment_purpose.h"
#include "platform/file_picker.h"
#include "platform/save_dialog.h"
#include "service/attachments/attachment_export.h"
#include "service/attachments/audio_recording_service.h"
#include "service/attachments/media_optimization_service.h"
#include "service/bitchat/bitchat_media_file_name.h"
#include "service/bitchat/bitchat_media_key.h"
#include "service/bitchat/bitchat_voice_output.h"
#include "service/bitchat/leased_bitchat_voice_input.h"
#include "service/messaging/message_repository.h"
#include "view/pages/bitchat/bitchat_image_page.h"
#include "view/pages/bitchat/bitchat_voice_capture_page.h"
#include "view/pages/bitchat/bitchat_voice_preview_page.h"
#include "l10n/generated/app_localizations.h"
#include "platform/application_state.h"
#include "platform/foreground_gate.h"
#include "platform/haptics.h"
#include "service/bitchat/bitchat_history_store.h"
#include "service/bitchat/bitchat_mode_runtime.h"
#include "service/bitchat/bitchat_public_room.h"
#include "service/core/app_services.h"
#include "service/core/logging_service.h"
#include "service/shell/app_ui.h"
#include "transport/bitchat/bitchat_discovery_runtime.h"
#include "view/pages/bitchat/bitchat_ports.h"
#include "view/pages/bitchat/bitchat_text_preview_page.h"
#include "view/pages/home/home_ports.h"
#include "view/pages/root/pages_log.h"
#include "view/pages/root/qml_page_builder.h"
#include "view/widgets/page_model.h"

#include "bitchat/bitchat_announcement.h"
#include "core/errors.h"
#include "core/time_source.h"
#include "features/social/social_profile_action.h"
#include "repository/sqlite_variant.h"

#include <QTimer>

#include <variant>

namespace wendloper {

namespace {

// Copies just these seven columns under their own names. The decision functions look values up by
// the same names, so a column dropped here would read there as an invalid QVariant; without
// message_type, for instance, a photo would be shown as text.
QVariantMap rowMap(const BitchatHistoryRow &row)
{
    static const char *const keys[] = {"sequence",   "persona",      "author", "nickname",
                                       "message_id", "message_type", "body"};
    QVariantMap map;
    for (const char *key : keys) {
        const QString name = QString::fromLatin1(key);
        map.insert(name, sqliteVariant(row.value(name)));
    }
    return map;
}

BitchatRoomBluetooth bluetoothOf(BleStatus status)
{
    switch (status) {
    case BleStatus::starting:
        return BitchatRoomBluetooth::starting;
    case BleStatus::off:
        return BitchatRoomBluetooth::off;
    case BleStatus::denied:
        return BitchatRoomBluetooth::denied;
    case BleStatus::unavailable:
        return BitchatRoomBluetooth::unavailable;
    // centralOnly counts as working like active, so neither of them raises a Bluetooth notice or a
    // retry on its own.
    case BleStatus::active:
    case BleStatus::centralOnly:
        break;
    }
    return BitchatRoomBluetooth::ready;
}

// Every gate of the mode runtime answers false on any failure; so do these reads.
template<typename Read>
bool asks(Read read)
{
    try {
        return read();
    } catch (...) {
        return false;
    }
}

void logFailure(const AppServices *services, const QString &text)
{
    // Without services or a registered LoggingService the text goes to the page log category, so a
    // failure leaves a trace either way.
    const std::shared_ptr<LoggingService> logging = services ? registeredOrNone<LoggingService>(*services) : nullptr;
    if (logging) {
        logging->logger().error(text);
    } else {
        qCWarning(lcPages).noquote() << text;
    }
}

} // namespace

// Opening does not throw to the caller: a null context does nothing, and a failure while finding
// the UI or building the page ends in the log.
void openBitchatRoom(QObject *context)
{
    if (!context) {
        return;
    }
    try {
        AppUi &ui = AppServiceContext::ui(context);
        const PageBuilder page =
            qmlPageBuilder(QString::fromLatin1(kBitchatRoomPageUrl), QStringLiteral("The Bitchat room page"), {});
        ui.open(page);
    } catch (...) {
        qCWarning(lcPages).noquote() << "The Bitchat room page did not open:"
                                     << wendl::describeException(std::current_exception());
    }
}

BitchatRoomPage::BitchatRoomPage(QObject *parent) : QObject(parent) {}

// dispose returns early when it has already run, so an explicit call before destruction does no
// harm. It is needed here because running coroutines may still hold actions of this page.
BitchatRoomPage::~BitchatRoomPage()
{
    dispose();
}

void BitchatRoomPage::begin()
{
    if (services_ || disposed_) {
        return;
    }
    PageModel::attach(this, lcPages, "Failed to attach the Bitchat room page to its services:",
                      [&](AppServices &services) {
                          // The texts are looked up from this object's place in the tree, with
                          // English as the fallback so that attach gets a usable set.
                          std::shared_ptr<const AppLocalizations> texts = AppLocalizations::of(this);
                          attach(services, registeredOrNone<BitchatDiscoveryRuntime>(services),
                                 texts ? texts : lookupAppLocalizations(u"en"));
                      });
}

void BitchatRoomPage::attach(AppServices &services, std::shared_ptr<BitchatDiscoveryRuntime> runtime,
                             std::shared_ptr<const AppLocalizations> texts)
{
    if (services_ || disposed_) {
        return;
    }
    services_ = &services;
    texts_ = std::move(texts);
    transport_ = registeredOrNone<BitchatPagesTransport>(services);
    lifecycle_ = registeredOrNone<ApplicationState>(services);
    gate_ = registeredOrNone<ForegroundGate>(services);
    ui_ = registeredOrNone<AppUi>(services);
    // Without an ApplicationState resumed_ is not set here, and surface() counts an unset value as
    // not paused.
    if (lifecycle_) {
        resumed_ = lifecycle_->resumed();
        lifecycleSubscription_ =
            connect(lifecycle_.get(), &ApplicationState::resumedChanged, this, [this] { lifecycleChanged(); });
    }
    if (transport_) {
        // The notifier is kept in a member because a Qt property subscription ends when its handle
        // is destroyed. dispose resets it for the same reason.
        bleSubscription_ = transport_->bindableBleStatus().addNotifier([this] { _changed(); });
    }
    runtime_ = std::move(runtime);
    listen();
    // _syncVoiceSurface ignores calls until ready_ is set. Setting it before _changed lets that
    // first call record the starting surface state.
    ready_ = true;
    _changed();
}

void BitchatRoomPage::listen()
{
    // The old connections go first, even when the new runtime is null. Otherwise a replaced
    // runtime would keep triggering refreshes of a page that no longer uses it.
    disconnect(runtimeSubscription_);
    disconnect(modeSubscription_);
    if (!runtime_) {
        return;
    }
    runtimeSubscription_ = connect(runtime_.get(), &AppLifecycle::changed, this, [this] { _changed(); });
    modeSubscription_ = connect(&runtime_->modeRuntime(), &AppLifecycle::changed, this, [this] { _changed(); });
}

void BitchatRoomPage::setRuntime(std::shared_ptr<BitchatDiscoveryRuntime> runtime)
{
    if (!services_ || disposed_ || runtime == runtime_) {
        return;
    }
    runtime_ = std::move(runtime);
    listen();
    // The generation moves even if the new runtime reports the same room, so actions begun under
    // the old runtime stop being current. The same runtime passed twice has returned above and
    // disturbs nothing.
    ++pageGeneration_;
    _changed();
}

const AppLocalizations &BitchatRoomPage::texts() const
{
    // The fallback is created once on first use and lives for the rest of the process, so the
    // returned reference stays valid even before attach has set texts_.
    static const std::shared_ptr<const AppLocalizations> english = lookupAppLocalizations(u"en");
    return texts_ ? *texts_ : *english;
}

// Tells whether the user can act on the page now: attached, not disposed, the current route, the
// application not paused and in the foreground. A missing ForegroundGate does not block. Gesture
// entry points ask this first, and actions ask it again when their validity is checked.
bool BitchatRoomPage::surface() const
{
    if (!services_ || disposed_ || !routeCurrent_) {
        return false;
    }
    if (resumed_ && !*resumed_) {
        return false;
    }
    return !gate_ || gate_->appHasForegroundFocus();
}

void BitchatRoomPage::_syncVoiceSurface()
{
    if (!ready_ || disposed_) {
        return;
    }
    const bool now = surface();
    // The counter moves on losing the surface and again on regaining it. A guard made at
    // generation 4 is therefore refused after the focus went away and came back, when the counter
    // stands at 6, although the page is visible again.
    if (now != lastSurface_) {
        lastSurface_ = now;
        ++surfaceGeneration_;
    }
}

void BitchatRoomPage::lifecycleChanged()
{
    if (!services_ || disposed_ || !lifecycle_) {
        return;
    }
    resumed_ = lifecycle_->resumed();
    _syncVoiceSurface();
    // A pause makes running actions stale permanently, since resuming does not restore the old
    // generation. Resuming itself leaves the generation alone.
    if (!*resumed_) {
        ++pageGeneration_;
    }
    notify();
}

void BitchatRoomPage::setRouteState(bool current)
{
    if (disposed_) {
        return;
    }
    routeCurrent_ = current;
    _syncVoiceSurface();
    notify();
}

void BitchatRoomPage::focusChanged()
{
    // Not a rebuild: guards built before the change stay stale until the next one.
    _syncVoiceSurface();
}

// Only remembers the position and emits nothing. The refresh loop reads these values to decide
// whether to stay at the end, and its delayed jump compares the offset again.
void BitchatRoomPage::scrolled(qreal offset, bool atEnd)
{
    hasPosition_ = true;
    offset_ = offset;
    atEnd_ = atEnd;
}

// Gives the shown room only while it still calls itself current. A room that throws on that
// question is treated as gone, so callers have one null case to handle.
std::shared_ptr<BitchatPublicRoom> BitchatRoomPage::currentRoom() const
{
    if (!shownRoom_ || !asks([&] { return shownRoom_->current(); })) {
        return nullptr;
    }
    return shownRoom_;
}

void BitchatRoomPage::_changed()
{
    if (!services_ || disposed_) {
        return;
    }
    _syncVoiceSurface();
    std::shared_ptr<BitchatPublicRoom> room = runtime_ ? runtime_->room() : nullptr;
    // A different room, or none, makes everything read from the old one meaningless: its cursors
    // would point into another history. The new generation also stales actions begun for the old
    // room. The draft is kept.
    if (room != shownRoom_) {
        ++pageGeneration_;
        shownRoom_ = std::move(room);
        rows_.clear();
        choices_.clear();
        choicesCursor_.clear();
        nextChoicesCursor_.reset();
        historyCursor_.reset();
        olderCursor_.reset();
        scrollToEnd_ = false;
    }
    std::erase_if(gestures_, [](const Action &action) { return action->retired(); });
    // The cards and notices are published before the read starts, so a room change empties the
    // page at once instead of when the new history arrives.
    notify();
    // Calls that come while the loop waits only set this flag, and the loop then takes another
    // round. Ten changes during one read thus cost one further round, and two loops do not run
    // side by side.
    refreshWanted_ = true;
    if (!looping_) {
        looping_ = true;
        wendl::runDetached(refreshLoop(), QStringLiteral("Bitchat room refresh"));
    }
}

QCoro::Task<> BitchatRoomPage::refreshLoop()
{
    // The page can be destroyed at any co_await below. After each one self is tested before a
    // member is touched, also on the path where the awaited call threw.
    const QPointer<BitchatRoomPage> self(this);
    while (true) {
        // The flag is cleared before the room and cursors are copied. A change after the copy sets
        // it again and gets its own round; clearing it later could lose that change.
        refreshWanted_ = false;
        const std::shared_ptr<BitchatPublicRoom> room = shownRoom_;
        const std::optional<std::int64_t> cursor = historyCursor_;
        const QString choicesCursor = choicesCursor_;
        // This leaves by break and not by co_return, because looping_ has to be cleared at the end
        // or _changed would not start another loop.
        if (!room || !asks([&] { return room->current(); })) {
            break;
        }
        bool failed = false;
        try {
            const BitchatRoomHistoryPage page = co_await room->page(cursor);
            if (!self || self->disposed_) {
                co_return;
            }
            // An answer counts only for the room and cursor it was asked for. If the user paged on
            // during the read, the rows are dropped, and the _changed call that came with the
            // paging has already asked for another round.
            if (shownRoom_ == room && room->current() && historyCursor_ == cursor) {
                // An unset cursor means the newest page. The request to scroll is used up by this
                // one refresh, whether or not the view is kept at the end.
                const bool keep = bitchatRoomKeepsEnd(!cursor, scrollToEnd_, hasPosition_, atEnd_);
                scrollToEnd_ = false;
                // Noted before the new rows are published, so the delayed check can tell whether
                // the view moved afterwards.
                const qreal noted = offset_;
                QVariantList rows;
                for (const BitchatHistoryRow &row : page.rows) {
                    rows.append(rowMap(row));
                }
                rows_ = rows;
                if (!keep) {
                    Q_EMIT endReleased();
                } else {
                    const std::weak_ptr<BitchatPublicRoom> weak = room;
                    // The jump waits for the next turn of the event loop, after the new rows have
                    // been published by notify. Having this as context cancels it when the page is
                    // destroyed, and the weak pointer does not prolong the room's life. With 840
                    // noted and 838 found, the user has scrolled and no jump is emitted.
                    QTimer::singleShot(0, this, [this, weak, noted] {
                        const std::shared_ptr<BitchatPublicRoom> held = weak.lock();
                        BitchatRoomJump jump;
                        jump.mounted = services_ && !disposed_;
                        jump.sameRoom = held && shownRoom_ == held;
                        jump.current = held && asks([&] { return held->current(); });
                        jump.newestPage = !historyCursor_;
                        jump.notedOffset = noted;
                        jump.offset = offset_;
                        if (bitchatRoomJumpsToEnd(jump)) {
                            Q_EMIT jumpToEnd();
                        }
                    });
                }
                // Without more rows there is no older page, so the cursor is emptied and the
                // button for it disappears.
                olderCursor_ = page.more ? page.sequence : std::nullopt;
                // A successful read withdraws only a notice that belongs to a failed load. The
                // notice of a failed send, with loadFailed_ false, survives the refresh that
                // follows it.
                if (loadFailed_) {
                    loadFailed_ = false;
                    notice_.reset();
                }
            }
        } catch (...) {
            failed = true;
        }
        if (!self || self->disposed_) {
            co_return;
        }
        // The choices are read only while their section is open, and also when the history read
        // failed, so one failure does not keep the other list from updating.
        if (choicesExpanded_) {
            try {
                const std::vector<BitchatLocalChoice> answer = co_await room->localChoices(choicesCursor);
                if (!self || self->disposed_) {
                    co_return;
                }
                // The section may have been closed or paged during the read, so both are compared
                // again along with the room.
                if (shownRoom_ == room && room->current() && choicesCursor_ == choicesCursor && choicesExpanded_) {
                    QVariantList records;
                    std::vector<QString> fingerprints;
                    for (const BitchatLocalChoice &choice : answer) {
                        records.append(QVariantMap{{QStringLiteral("blocked"), choice.blocked},
                                                   {QStringLiteral("fingerprint"), choice.fingerprint},
                                                   {QStringLiteral("nickname"), choice.nickname},
                                                   {QStringLiteral("pending"), choice.pending}});
                        fingerprints.push_back(choice.fingerprint);
                    }
                    choices_ = records;
                    // The cursor is taken from all records, including pending ones that
                    // localChoiceRows leaves out. 256 records with 3 pending show 253 rows and
                    // still lead to a next page.
                    nextChoicesCursor_ = bitchatNextChoicesCursor(fingerprints);
                }
            } catch (...) {
                failed = true;
            }
            if (!self || self->disposed_) {
                co_return;
            }
        }
        // Either read failing gives the same database notice and enables Retry. A failure in a
        // room that has since been replaced stays silent, because it says nothing about the room
        // now shown.
        if (failed && shownRoom_ == room && asks([&] { return room->current(); })) {
            loadFailed_ = true;
            notice_ = texts().error_database();
        }
        notify();
        if (!refreshWanted_) {
            break;
        }
    }
    // No suspension lies between the last test of refreshWanted_ and this line, so no request
    // slips between them. Once looping_ is false, _changed can start a new loop.
    if (self) {
        looping_ = false;
        notify();
    }
}

// Makes the token a room operation carries. It is valid while the page has the surface, the
// generation is unchanged and the runtime still has the same current room; with a radio given, the
// room must also still own that radio. The conditions are evaluated on demand: a token made at
// generation 7 fails after a pause raised it to 8. The room is held weakly, so the token does not
// keep it alive.
BitchatRoomPage::Action BitchatRoomPage::_action(const std::shared_ptr<BitchatPublicRoom> &room,
                                                 const std::shared_ptr<BitchatRoomRadio> &radio)
{
    const QPointer<BitchatRoomPage> self(this);
    const std::uint64_t generation = pageGeneration_;
    const std::weak_ptr<BitchatPublicRoom> weak = room;
    auto action = std::make_shared<wendl::SocialProfileAction>([self, generation, weak, radio] {
        if (!self || !self->surface() || self->pageGeneration_ != generation || !self->runtime_) {
            return false;
        }
        const std::shared_ptr<BitchatPublicRoom> held = weak.lock();
        if (!held || self->runtime_->room() != held || !held->current()) {
            return false;
        }
        return !radio || held->ownsRadio(radio);
    });
    // The list lets dispose retire actions whose coroutines are still running.
    gestures_.push_back(action);
    return action;
}

void BitchatRoomPage::finish(const Action &action)
{
    if (action) {
        action->retire();
    }
    std::erase(gestures_, action);
}

std::optional<QString> BitchatRoomPage::choiceFailure(const std::shared_ptr<BitchatPublicRoom> &room) const
{
    // If the room cannot say what is pending, nothing counts as pending and the failure gets its
    // own notice rather than going untold.
    const bool pending = room && asks([&] { return !room->pendingLocalChoices().empty(); });
    return bitchatRoomChoiceFailure(pending, texts());
}

void BitchatRoomPage::setChoicesExpanded(bool expanded)
{
    if (!surface() || expanded == choicesExpanded_) {
        return;
    }
    // Opening needs a read, since the loop skips the choices while the section is closed. Closing
    // only redraws, and the records already read remain in choices_.
    choicesExpanded_ = expanded;
    if (expanded) {
        _changed();
    } else {
        notify();
    }
}

void BitchatRoomPage::choose(const QString &key, const QString &entry)
{
    static const QStringList entries{QStringLiteral("hide"), QStringLiteral("report"), QStringLiteral("mute"),
                                     QStringLiteral("block")};
    // Only these four names pass. runChoice treats a name it does not recognise as mute, so an
    // unlisted entry must not reach it.
    if (!surface() || !entries.contains(entry)) {
        return;
    }
    const std::shared_ptr<BitchatPublicRoom> room = currentRoom();
    if (!room) {
        return;
    }
    for (const QVariant &value : std::as_const(rows_)) {
        const QVariantMap row = value.toMap();
        // The card is built again merely for its key, which does not depend on the two flags. A
        // key from a card that has since left rows_ finds nothing and the tap has no effect.
        if (bitchatRoomCard(row, false, false, texts()).value(QStringLiteral("key")).toString() != key) {
            continue;
        }
        // The user's own rows have no menu.
        if (bitchatRoomRowIsOwn(row)) {
            return;
        }
        wendl::runDetached(runChoice(room, row, entry), QStringLiteral("Bitchat room choice"));
        return;
    }
}

void BitchatRoomPage::restoreAuthor(const QString &author)
{
    if (!surface()) {
        return;
    }
    const std::shared_ptr<BitchatPublicRoom> room = currentRoom();
    if (!room) {
        return;
    }
    // The row has just the author, which is all the restore branch of runChoice uses; the message
    // id reads as empty there.
    wendl::runDetached(runChoice(room, QVariantMap{{QStringLiteral("author"), author}}, QStringLiteral("restore")),
                       QStringLiteral("Bitchat room choice"));
}

// Carries out hide, report, mute, block and restore. The arguments are taken by value because the
// coroutine outlives the call and rows_ may be replaced while it waits. The action is made before
// the first wait, so it belongs to the page state at the tap.
QCoro::Task<> BitchatRoomPage::runChoice(std::shared_ptr<BitchatPublicRoom> room, QVariantMap row, QString choice)
{
    const QPointer<BitchatRoomPage> self(this);
    const Action action = _action(room);
    notice_.reset();
    loadFailed_ = false;
    notify();
    const QString author = row.value(QStringLiteral("author")).toString();
    const QString messageId = row.value(QStringLiteral("message_id")).toString();
    bool hidden = false;
    std::exception_ptr failure;
    try {
        // Hide and report make the same call and both lead to the bar with Cancel. hidden is set
        // only after the call returned without throwing, so a failed hide offers no undo.
        if (choice == u"hide" || choice == u"report") {
            co_await room->hide(messageId, true, action);
            hidden = true;
        } else if (choice == u"restore") {
            co_await room->restoreAuthor(author, action);
        } else if (choice == u"block") {
            // Block and mute are separate arguments of one call. Each branch sets its own to true
            // and passes nullopt for the other.
            co_await room->choose(author, action, true, std::nullopt);
        } else {
            co_await room->choose(author, action, std::nullopt, true);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // The action is retired before the page is tested, which is possible because the coroutine
    // holds its own reference. Members such as gestures_ may be touched only after that test.
    action->retire();
    if (!self || disposed_) {
        co_return;
    }
    std::erase(gestures_, action);
    if (failure) {
        notice_ = choiceFailure(room);
    }
    if (hidden && ui_) {
        SnackBar bar{QString(), texts().communityReportQueued()};
        bar.untilDismissed = true;
        // The bar can outlast the page, so its callback tests self first. It keeps the room and
        // message id of the hide, and Cancel applies to those whatever the page shows by then.
        bar.action = SnackBarAction{texts().cancel(), [self, room, messageId] {
                                        if (self && !self->disposed_) {
                                            wendl::runDetached(self->runUndoHide(room, messageId),
                                                               QStringLiteral("Bitchat room undo hide"));
                                        }
                                    }};
        ui_->show(bar);
    }
    _changed();
}

QCoro::Task<> BitchatRoomPage::runUndoHide(std::shared_ptr<BitchatPublicRoom> room, QString messageId)
{
    const QPointer<BitchatRoomPage> self(this);
    // The undo takes a fresh action when Cancel is pressed, so it is bound to the page generation
    // of that moment and not to that of the hide.
    const Action action = _action(room);
    bool failed = false;
    try {
        co_await room->hide(messageId, false, action);
    } catch (...) {
        failed = true;
    }
    action->retire();
    if (!self || disposed_) {
        co_return;
    }
    std::erase(gestures_, action);
    if (failed) {
        notice_ = texts().connectionFailed();
    }
    _changed();
}

void BitchatRoomPage::restoreChoice(const QString &fingerprint)
{
    if (!surface()) {
        return;
    }
    const std::shared_ptr<BitchatPublicRoom> room = currentRoom();
    if (!room) {
        return;
    }
    wendl::runDetached(runRestoreChoice(room, fingerprint), QStringLiteral("Bitchat room restore choice"));
}

// Restores one local choice by its fingerprint, which the rows of localChoiceRows and
// pendingChoiceRows both carry. An old notice is cleared at the start. A failure gets a new one
// only if the room lists no pending choice, since view() then already shows a text for it.
QCoro::Task<> BitchatRoomPage::runRestoreChoice(std::shared_ptr<BitchatPublicRoom> room, QString fingerprint)
{
    const QPointer<BitchatRoomPage> self(this);
    notice_.reset();
    loadFailed_ = false;
    notify();
    const Action action = _action(room);
    bool failed = false;
    try {
        co_await room->restoreChoice(fingerprint, action);
    } catch (...) {
        failed = true;
    }
    action->retire();
    if (!self || disposed_) {
        co_return;
    }
    std::erase(gestures_, action);
    if (failed) {
        notice_ = choiceFailure(room);
    }
    _changed();
}

void BitchatRoomPage::previousPage()
{
    if (!surface() || !olderCursor_) {
        return;
    }
    // olderCursor_ changes only when the page has been read. Two quick presses with 120 stored
    // both ask for 120, so no page is skipped.
    historyCursor_ = olderCursor_;
    _changed();
}

void BitchatRoomPage::lastPage()
{
    if (!surface() || !historyCursor_) {
        return;
    }
    // An unset cursor stands for the newest page, so this leads back to the latest messages.
    historyCursor_.reset();
    _changed();
}

void BitchatRoomPage::firstChoicesPage()
{
    if (!surface() || choicesCursor_.isEmpty()) {
        return;
    }
    // The empty string stands for the first page of choices, and for that reason the button is
    // hidden while the cursor is empty.
    choicesCursor_.clear();
    _changed();
}

void BitchatRoomPage::nextChoicesPage()
{
    if (!surface() || !nextChoicesCursor_) {
        return;
    }
    choicesCursor_ = *nextChoicesCursor_;
    _changed();
}

// Leaves the notice and loadFailed_ in place. The refresh removes them when its read succeeds, so
// the notice does not flicker during a retry that fails again.
void BitchatRoomPage::retry()
{
    if (!surface() || !loadFailed_ || busy_) {
        return;
    }
    _changed();
}

void BitchatRoomPage::retryBluetooth()
{
    if (busy_ || !surface() || !runtime_ || !asks([&] { return runtime_->modeRuntime().canRead(); })) {
        return;
    }
    wendl::runDetached(runRetryBluetooth(), QStringLiteral("Bitchat Bluetooth retry"));
}

QCoro::Task<> BitchatRoomPage::runRetryBluetooth()
{
    const QPointer<BitchatRoomPage> self(this);
    // Local copies keep the runtime and the transport alive across the waits, even if setRuntime
    // replaces the one or the page is destroyed.
    const std::shared_ptr<BitchatDiscoveryRuntime> runtime = runtime_;
    const std::shared_ptr<BitchatPagesTransport> transport = transport_;
    busy_ = true;
    notice_.reset();
    notify();
    bool failed = false;
    try {
        // Raised inside the try block, so a missing transport ends in the same connection notice
        // as a failed start.
        if (!transport) {
            wendl::raise<wendl::StateError>("Transport unavailable");
        }
        co_await transport->startBluetooth();
        // Starting Bluetooth may already have brought the runtime back, so it is retried only if
        // it still reports a failure. The page must also still be in front of the user, since the
        // wait can be long enough to leave it.
        if (self && !disposed_ && surface() && runtime->failed() && runtime->modeRuntime().canRead()) {
            co_await runtime->retry();
        }
    } catch (...) {
        failed = true;
    }
    if (!self || disposed_) {
        co_return;
    }
    if (failed) {
        notice_ = texts().connectionFailed();
    }
    busy_ = false;
    _changed();
}

void BitchatRoomPage::setDraft(const QString &draft)
{
    // Equal text is ignored, so a field that answers draftChanged by writing the same text back
    // does not cause another signal.
    if (draft == draft_) {
        return;
    }
    draft_ = draft;
    Q_EMIT draftChanged();
}

void BitchatRoomPage::send()
{
    if (busy_ || !surface()) {
        return;
    }
    const std::shared_ptr<BitchatPublicRoom> room = currentRoom();
    if (!room || !asks([&] { return room->canWrite(); })) {
        return;
    }
    // The radio is fixed when Send is pressed. Later steps ask for this same radio, so a reconnect
    // in between stops the send instead of moving it to another radio.
    const std::shared_ptr<BitchatRoomRadio> radio = room->radioToken();
    if (!radio) {
        return;
    }
    const QString text = draft_;
    switch (checkBitchatRoomText(text)) {
    case BitchatRoomTextCheck::nothing:
        return;
    case BitchatRoomTextCheck::tooLong:
        notice_ = texts().areaTooLong();
        notify();
        return;
    case BitchatRoomTextCheck::send:
        break;
    }
    wendl::runDetached(runSend(room, radio, text), QStringLiteral("Bitchat room send"));
}

QCoro::Task<> BitchatRoomPage::runSend(std::shared_ptr<BitchatPublicRoom> room,
                                       std::shared_ptr<BitchatRoomRadio> radio, QString text)
{
    const QPointer<BitchatRoomPage> self(this);
    // A QCoro task runs at once up to its first suspension, so busy_ is set before send() returns
    // and a second press is refused.
    busy_ = true;
    notice_.reset();
    loadFailed_ = false;
    notify();
    Action action;
    std::exception_ptr failure;
    try {
        // The text is planned inside the try block, so an error from planning is turned into a
        // notice by bitchatRoomSendFailure and busy_ is still cleared below.
        const wendl::BitchatTextPlan plan = wendl::BitchatTextPlan::publicMessage(text);
        bool confirmed = true;
        const std::uint64_t generation = pageGeneration_;
        // A text that fits in one part goes out directly. From two parts on the user first sees
        // the preview and has to confirm it.
        if (plan.parts().size() >= 2) {
            const std::weak_ptr<BitchatPublicRoom> weak = room;
            // The check does not ask surface(), so the preview covering this page does not end it.
            // It does require the same page generation, runtime room and radio, and that writing
            // is still allowed.
            const auto check = [self, generation, weak, radio] {
                const std::shared_ptr<BitchatPublicRoom> held = weak.lock();
                return self && !self->disposed_ && self->pageGeneration_ == generation && self->runtime_ && held &&
                       self->runtime_->room() == held && held->ownsRadio(radio) && held->canWrite();
            };
            confirmed = co_await showBitchatTextPreview(self.data(), plan, check);
            // This has to come before the next condition: when the page is gone, confirmed becomes
            // false and surface() is not called on a destroyed object.
            confirmed = confirmed && self && !self->disposed_ && self->pageGeneration_ == generation;
        }
        if (confirmed && surface() && runtime_ && runtime_->room() == room && room->ownsRadio(radio)) {
            // The action is made only after the confirmation. A cancelled preview therefore leaves
            // it null, which is why it is tested before being retired below.
            action = _action(room, radio);
            co_await room->send(plan, action);
            if (self && !disposed_ && shownRoom_ == room) {
                // Text typed while the send was running is kept. If "hi" was sent and the draft
                // now reads "hi there", it stays untouched.
                if (draft_ == text) {
                    draft_.clear();
                    Q_EMIT draftChanged();
                }
                // The page goes back to the newest messages and asks for the end, so the refresh
                // started by _changed below can bring the sent text into view.
                historyCursor_.reset();
                scrollToEnd_ = true;
                if (const std::shared_ptr<Haptics> haptics = registeredOrNone<Haptics>(*services_)) {
                    haptics->selectionClick();
                }
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (action) {
        action->retire();
    }
    if (!self || disposed_) {
        co_return;
    }
    std::erase(gestures_, action);
    if (failure) {
        logFailure(services_, QStringLiteral("A Bitchat room send failed: ") + wendl::describeException(failure));
        notice_ = bitchatRoomSendFailure(failure, texts());
    }
    busy_ = false;
    _changed();
}

bool BitchatRoomPage::hasMicrophone() const
{
    // This asks only whether the recording service is registered; it says nothing about a device
    // or a permission.
    return services_ && services_->contains<AudioRecordingService>();
}

// Gives the view a number for the present state, which tap later needs to prove that the state
// still holds. The number stands for the surface generation, the room, its radio and whether
// writing is meant. If the radio cannot be read it stays null, and a writing tap with that guard
// is refused.
int BitchatRoomPage::guard(bool writing)
{
    Guard made;
    made.writing = writing;
    made.surfaceGeneration = surfaceGeneration_;
    made.room = shownRoom_;
    if (shownRoom_) {
        try {
            made.radio = shownRoom_->radioToken();
        } catch (...) {
        }
    }
    // Guards of an earlier surface generation would be refused by tap anyway, so they are removed
    // here and the list does not grow with each change of focus.
    std::erase_if(guards_, [&](const std::pair<int, Guard> &held) {
        return held.second.surfaceGeneration != surfaceGeneration_;
    });
    for (const auto &[id, held] : guards_) {
        // The same state returns the same number, so repeated calls do not add entries. Comparing
        // owner_before in both directions tests for the same ownership, which works for empty and
        // expired weak pointers too and locks neither room.
        if (held.writing == made.writing && held.radio == made.radio && !held.room.owner_before(made.room) &&
            !made.room.owner_before(held.room)) {
            return id;
        }
    }
    guards_.emplace_back(++nextGuard_, std::move(made));
    return nextGuard_;
}

void BitchatRoomPage::tap(int guard, const QString &flow, const QString &key)
{
    if (disposed_) {
        return;
    }
    // The focus may have changed without a signal to this page. Updating first lets the comparison
    // below see such a change.
    _syncVoiceSurface();
    const auto found = std::find_if(guards_.begin(), guards_.end(),
                                    [&](const std::pair<int, Guard> &held) { return held.first == guard; });
    if (found == guards_.end() || !surface() || found->second.surfaceGeneration != surfaceGeneration_) {
        return;
    }
    const Guard &held = found->second;
    const std::shared_ptr<BitchatPublicRoom> room = held.room.lock();
    // A guard whose room is freed, or that was made without one, locks to null and so passes only
    // while the page shows no room. The flows below then stop at their own check for a current
    // room.
    if (room != shownRoom_ || (!room && !held.room.expired())) {
        return;
    }
    // Only writing is tied to the radio. Opening a received item remains possible after the radio
    // has changed.
    if (held.writing && (!room || !held.radio || !asks([&] { return room->ownsRadio(held.radio); }))) {
        return;
    }
    if (flow == QLatin1String("photo")) {
        _chooseImage();
    } else if (flow == QLatin1String("voice")) {
        _recordVoice();
    } else if (flow == QLatin1String("openImage")) {
        _openMedia(key, true);
    } else if (flow == QLatin1String("openVoice")) {
        _openMedia(key, false);
    }
}

void BitchatRoomPage::_chooseImage()
{
    if (busy_ || !surface()) {
        return;
    }
    const std::shared_ptr<BitchatPublicRoom> room = currentRoom();
    // Sending a photo needs both the right to write and the use of images. A throw from either
    // question counts as no.
    if (!room || !asks([&] { return room->canWrite() && room->canUseImages(); })) {
        return;
    }
    std::shared_ptr<BitchatRoomRadio> radio = room->radioToken();
    if (!radio) {
        return;
    }
    wendl::runDetached(runChooseImage(room, std::move(radio)), QStringLiteral("Bitchat room photo"));
}

QCoro::Task<> BitchatRoomPage::runChooseImage(std::shared_ptr<BitchatPublicRoom> room,
                                              std::shared_ptr<BitchatRoomRadio> radio)
{
    const QPointer<BitchatRoomPage> self(this);
    const Action action = _action(room, radio);
    // The permission for images is captured with the tap and asked again at later steps, so it
    // covers this one use and not whatever is allowed afterwards.
    const std::function<bool()> purpose = room->captureImagePurpose();
    const QString fileName = createBitchatImageFileName();
    busy_ = true;
    notice_.reset();
    notify();
    const std::shared_ptr<BitchatDiscoveryRuntime> runtime = runtime_;
    const std::weak_ptr<BitchatPublicRoom> weak = room;
    // surface() is left out here as well, since the image page may cover this one while the gate
    // is asked. Replacing the runtime or the room, disposing the page or losing the image purpose
    // each closes the gate.
    const auto valid = [self, runtime, weak, purpose] {
        const std::shared_ptr<BitchatPublicRoom> held = weak.lock();
        return self && !self->disposed_ && self->runtime_ == runtime && held && runtime->room() == held && purpose();
    };
    BitchatImageFactory factory = [valid, weak, action, fileName, runtime](AppServices &services) {
        BitchatImageController::Inputs inputs;
        // A draft photo is not saved.
        inputs.saveCopy = [](wendl::BitchatImageClip, std::function<bool()>) -> QCoro::Task<bool> { co_return false; };
        inputs.gate = valid;
        // A missing picker and a cancelled choice both yield a null file, so neither is reported
        // as an error.
        FilePicker *picker = services.contains<FilePicker>() ? &services.read<FilePicker>() : nullptr;
        inputs.pick = [picker]() -> QCoro::Task<AttachmentFilePtr> {
            if (!picker) {
                co_return AttachmentFilePtr();
            }
            const std::optional<PickedFile> picked = co_await picker->pickImage();
            if (!picked) {
                co_return AttachmentFilePtr();
            }
            co_return std::make_shared<NamedPathFile>(picked->path, picked->name);
        };
        MediaOptimizationService *media = runtime->imageMedia();
        // This lambda is a plain function that passes the task on, not a coroutine. The error for
        // missing media is therefore thrown by the call itself and not when the task is awaited.
        inputs.preparer = [media](AttachmentFilePtr source) -> QCoro::Task<AttachmentFilePtr> {
            if (!media) {
                wendl::raise<wendl::StateError>("Original media preparation unavailable");
            }
            return media->prepareAttachment(std::move(source), true, true, AttachmentPurpose::bitchatImage);
        };
        inputs.fileName = fileName;
        inputs.readMaximumFrameBytes = [weak]() -> QCoro::Task<qint64> {
            const std::shared_ptr<BitchatPublicRoom> held = weak.lock();
            if (!held) {
                wendl::raise<wendl::StateError>("Original public room gone");
            }
            const qsizetype bytes = co_await held->readImageFrameBytes();
            co_return qint64(bytes);
        };
        // The photo is sent under the action made at the tap, and the controller's own action is
        // ignored. The room is held weakly, so a room that has gone raises an error here.
        inputs.admit = [weak, action](std::shared_ptr<PreparedBitchatImage> photo,
                                      BitchatImageController::Action) -> QCoro::Task<bool> {
            const std::shared_ptr<BitchatPublicRoom> held = weak.lock();
            if (!held) {
                wendl::raise<wendl::StateError>("Original public room gone");
            }
            co_await held->sendImage(std::move(photo), action);
            co_return true;
        };
        inputs.isPublic = true;
        return std::make_shared<BitchatImageController>(std::move(inputs),
                                                        services.read<MessageRepository>().historyGuards());
    };
    std::exception_ptr failure;
    try {
        const bool done = co_await showBitchatImage(self.data(), QString::fromUtf16(kBitchatRoomHeading),
                                                    runtime.get(), std::move(factory),
                                                    [action, purpose] { return action->current() && purpose(); });
        if (done && self && !disposed_) {
            historyCursor_.reset();
            scrollToEnd_ = true;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    action->retire();
    // There is no early return for a disposed page, unlike in the other flows, because a failure
    // must still reach the rethrow below.
    if (self && !disposed_) {
        std::erase(gestures_, action);
        busy_ = false;
        _changed();
    }
    // Not a notice: the application's error handling reports it.
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void BitchatRoomPage::_recordVoice()
{
    if (busy_ || !surface() || !hasMicrophone()) {
        return;
    }
    const std::shared_ptr<BitchatPublicRoom> room = currentRoom();
    if (!room || !asks([&] { return room->canWrite(); })) {
        return;
    }
    // The token is read before the flow starts, and both the action and the gate of the recording
    // depend on that one radio.
    std::shared_ptr<BitchatRoomRadio> radio = room->radioToken();
    if (!radio) {
        return;
    }
    wendl::runDetached(runRecordVoice(room, std::move(radio)), QStringLiteral("Bitchat room voice"));
}

QCoro::Task<> BitchatRoomPage::runRecordVoice(std::shared_ptr<BitchatPublicRoom> room,
                                              std::shared_ptr<BitchatRoomRadio> radio)
{
    const QPointer<BitchatRoomPage> self(this);
    const Action action = _action(room, radio);
    const QString fileName = createBitchatVoiceFileName();
    busy_ = true;
    notice_.reset();
    notify();
    const std::shared_ptr<BitchatDiscoveryRuntime> runtime = runtime_;
    const std::weak_ptr<BitchatPublicRoom> weak = room;
    BitchatVoiceCaptureFactory factory = [weak, action, fileName, runtime, radio](AppServices &services) {
        BitchatVoiceCaptureController::Inputs inputs;
        inputs.admit = [weak, action](std::shared_ptr<PreparedBitchatVoice> clip,
                                      BitchatVoiceCaptureController::Action) -> QCoro::Task<bool> {
            const std::shared_ptr<BitchatPublicRoom> held = weak.lock();
            if (!held) {
                wendl::raise<wendl::StateError>("Original public room gone");
            }
            co_await held->sendVoice(std::move(clip), action);
            co_return true;
        };
        // The gate does not touch the page object, so it can be asked whatever has become of the
        // page. Losing the radio or the right to write closes it during a recording, not only at
        // sending.
        inputs.gate = [weak, runtime, radio] {
            const std::shared_ptr<BitchatPublicRoom> held = weak.lock();
            return held && runtime->current() && runtime->room() == held && held->ownsRadio(radio) &&
                   held->canWrite();
        };
        inputs.readMaximumFrameBytes = [weak]() -> QCoro::Task<qint64> {
            const std::shared_ptr<BitchatPublicRoom> held = weak.lock();
            if (!held) {
                wendl::raise<wendl::StateError>("Original public room gone");
            }
            const qsizetype bytes = co_await held->readVoiceFrameBytes();
            co_return qint64(bytes);
        };
        inputs.privateLink = false;
        inputs.fileName = fileName;
        inputs.input = createBitchatVoiceInput(services, fileName);
        inputs.requestedBitRate = AudioRecordingService::fileSettings().bitRate;
        // Both callbacks share one output, so stop and close act on the same object, and it lives
        // as long as either callback is kept.
        const std::shared_ptr<NativeBitchatVoiceOutput> output = createBitchatVoiceOutput();
        inputs.stopOutput = [output] { return output->stop(); };
        inputs.closeOutput = [output] { return output->close(); };
        return std::make_shared<BitchatVoiceCaptureController>(std::move(inputs),
                                                               services.read<wendl::TimeSource>());
    };
    std::exception_ptr failure;
    try {
        const bool done = co_await showBitchatVoiceCapture(self.data(), QString::fromUtf16(kBitchatRoomHeading),
                                                           runtime.get(), std::move(factory),
                                                           [action] { return action->current(); }, true);
        // Only a completed recording moves the page to the newest messages. A cancelled one leaves
        // the user on the older page being read.
        if (done && self && !disposed_) {
            historyCursor_.reset();
            scrollToEnd_ = true;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    action->retire();
    // With the page gone there is nobody to show a notice to, so the failure is dropped here.
    // Otherwise it is logged in detail and shown as a general text.
    if (!self || disposed_) {
        co_return;
    }
    std::erase(gestures_, action);
    if (failure) {
        logFailure(services_, QStringLiteral("A Bitchat room voice message failed: ") +
                                  wendl::describeException(failure));
        notice_ = texts().error_generic();
    }
    busy_ = false;
    _changed();
}

void BitchatRoomPage::_openMedia(const QString &key, bool photo)
{
    if (busy_ || !surface()) {
        return;
    }
    const std::shared_ptr<BitchatPublicRoom> room = currentRoom();
    // Photos need permission to use images and voice messages do not. The right to write is not
    // asked, as opening only reads.
    if (!room || (photo && !asks([&] { return room->canUseImages(); }))) {
        return;
    }
    const BitchatRoomRowKind kind = photo ? BitchatRoomRowKind::photo : BitchatRoomRowKind::voice;
    for (const QVariant &value : rows_) {
        const QVariantMap row = value.toMap();
        const QString rowKey =
            QStringLiteral("bitchat-public-message:%1").arg(row.value(QStringLiteral("sequence")).toLongLong());
        // The kind has to match as well as the key, so a photo request for a row that holds a
        // voice message opens nothing.
        if (rowKey == key && bitchatRoomRowKind(row) == kind) {
            wendl::runDetached(runOpenMedia(room, row, photo), QStringLiteral("Bitchat room media"));
            return;
        }
    }
}

QCoro::Task<> BitchatRoomPage::runOpenMedia(std::shared_ptr<BitchatPublicRoom> room, QVariantMap row, bool photo)
{
    const QPointer<BitchatRoomPage> self(this);
    const QString author = row.value(QStringLiteral("author")).toString();
    const bool own = bitchatRoomRowIsOwn(row);
    const BitchatMediaKey key = BitchatMediaKey::publicItem(author, row.value(QStringLiteral("message_id")).toString(),
                                                            row.value(QStringLiteral("persona")).toString());
    const Action action = _action(room);
    const QString saveLabel = texts().saveFile();
    // For voice this function stays empty, and calling an empty std::function throws. The test of
    // photo in front of it below keeps it from being called.
    const std::function<bool()> read = photo ? room->captureImageRead() : std::function<bool()>();
    const std::shared_ptr<BitchatDiscoveryRuntime> runtime = runtime_;
    const std::weak_ptr<BitchatPublicRoom> weak = room;
    // Decides whether the item may still be shown, and is asked again while it is open. The page,
    // runtime and room must be unchanged, and a photo needs its image permission. Muting the
    // author in the meantime thus closes access to an item that could be opened a moment before.
    const std::function<bool()> data = [self, runtime, weak, read, photo, own, author] {
        if (photo && (!read() || !runtime->modeRuntime().canUseImages())) {
            return false;
        }
        const std::shared_ptr<BitchatPublicRoom> held = weak.lock();
        if (!self || self->disposed_ || self->runtime_ != runtime || !held || runtime->room() != held ||
            !held->current()) {
            return false;
        }
        // The user's own items skip the author checks, which concern what others have sent.
        if (own) {
            return true;
        }
        if (!held->publicAuthorAllowed(author)) {
            return false;
        }
        const std::shared_ptr<BitchatPeerModeration> choice = held->authorChoice(author);
        // An author without a recorded choice is allowed; only a recorded mute refuses.
        return !choice || !choice->muted();
    };
    // The room or the runtime may throw when asked. This form turns that into a refusal, for the
    // places where an exception would be out of place.
    const auto holds = [data] {
        try {
            return data();
        } catch (...) {
            return false;
        }
    };
    busy_ = true;
    notice_.reset();
    notify();
    const QString nickname = row.value(QStringLiteral("nickname")).toString();
    const auto allowed = [action, holds] { return action->current() && holds(); };
    std::exception_ptr failure;
    try {
        if (photo) {
            BitchatImageFactory factory = [data, weak, key, saveLabel](AppServices &services) {
                BitchatImageController::Inputs inputs;
                SaveDialog *dialog = services.contains<SaveDialog>() ? &services.read<SaveDialog>() : nullptr;
                inputs.saveCopy = [dialog, data, saveLabel](wendl::BitchatImageClip clip,
                                                           std::function<bool()> current) -> QCoro::Task<bool> {
                    if (!dialog) {
                        co_return false;
                    }
                    // The export has two conditions, the access rule of this item and the
                    // controller's own, and both must hold when saveExport asks.
                    const bool saved = co_await saveExport(*dialog, clip.content(), QStringLiteral("Wendloper-photo.jpg"),
                                                           saveLabel, [data, current] { return data() && current(); });
                    co_return saved;
                };
                inputs.gate = data;
                inputs.load = [weak, key](std::function<bool()> current)
                    -> QCoro::Task<std::optional<wendl::BitchatImageClip>> {
                    const std::shared_ptr<BitchatPublicRoom> held = weak.lock();
                    // A missing room or history store raises an error, while an item that is no
                    // longer stored returns an empty result, so the viewer can tell the two apart.
                    if (!held || !held->historyStore()) {
                        wendl::raise<wendl::StateError>("No original local history context");
                    }
                    const std::optional<BitchatStoredImage> stored =
                        co_await held->historyStore()->readImage(key, std::move(current));
                    std::optional<wendl::BitchatImageClip> clip;
                    if (stored) {
                        clip = stored->clip;
                    }
                    co_return clip;
                };
                return std::make_shared<BitchatImageController>(std::move(inputs),
                                                                services.read<MessageRepository>().historyGuards());
            };
            co_await showBitchatImage(self.data(), nickname, runtime.get(), std::move(factory), allowed);
        } else {
            BitchatVoicePreviewFactory factory = [data, weak, key, saveLabel](AppServices &services) {
                SaveDialog *dialog = services.contains<SaveDialog>() ? &services.read<SaveDialog>() : nullptr;
                BitchatVoicePreviewController::Save save = [dialog, data, saveLabel](
                                                               wendl::BitchatVoiceClip clip,
                                                               std::function<bool()> current) -> QCoro::Task<bool> {
                    if (!dialog) {
                        co_return false;
                    }
                    const bool saved = co_await saveExport(*dialog, clip.content(), QStringLiteral("Wendloper-voice.m4a"),
                                                           saveLabel, [data, current] { return data() && current(); });
                    co_return saved;
                };
                BitchatVoicePreviewController::Load load = [weak, key](std::function<bool()> current)
                    -> QCoro::Task<std::optional<wendl::BitchatVoiceClip>> {
                    const std::shared_ptr<BitchatPublicRoom> held = weak.lock();
                    if (!held || !held->historyStore()) {
                        wendl::raise<wendl::StateError>("No original local history context");
                    }
                    const std::optional<BitchatStoredVoice> stored =
                        co_await held->historyStore()->readVoice(key, std::move(current));
                    std::optional<wendl::BitchatVoiceClip> clip;
                    if (stored) {
                        clip = stored->clip;
                    }
                    co_return clip;
                };
                return std::make_shared<BitchatVoicePreviewController>(
                    std::move(save), services.read<MessageRepository>().historyGuards(), std::move(load),
                    createBitchatVoiceOutput(), data);
            };
            co_await showBitchatVoicePreview(self.data(), nickname, runtime.get(), std::move(factory), allowed);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    action->retire();
    if (!self || disposed_) {
        co_return;
    }
    std::erase(gestures_, action);
    // The failure is told only if the item could still be shown. When access was withdrawn during
    // loading, for example by a mute, the page stays quiet and merely stops being busy.
    if (failure && holds()) {
        logFailure(services_, QStringLiteral("A Bitchat room media item failed to open: ") +
                                  wendl::describeException(failure));
        notice_ = texts().error_generic();
    }
    busy_ = false;
    _changed();
}

void BitchatRoomPage::dispose()
{
    if (disposed_) {
        return;
    }
    // Set first, so that calls arriving during the teardown return early. Coroutines that are
    // still waiting see it after their wait and stop.
    disposed_ = true;
    ++pageGeneration_;
    disconnect(runtimeSubscription_);
    disconnect(modeSubscription_);
    disconnect(lifecycleSubscription_);
    bleSubscription_.reset();
    // Emptying the list would not be enough: running coroutines hold their own references to these
    // actions, so each has to be retired explicitly.
    for (const Action &action : gestures_) {
        action->retire();
    }
    gestures_.clear();
}

BitchatRoomShown BitchatRoomPage::decided() const
{
    BitchatRoomInputs in;
    // The room is asked again for being current, so one that has ended counts as missing even
    // before a change signal replaces shownRoom_.
    const std::shared_ptr<BitchatPublicRoom> room = currentRoom();
    in.hasRoom = room != nullptr;
    in.canWrite = room && asks([&] { return room->canWrite(); });
    // Without a runtime both values stay false. The page then shows the connection text and offers
    // no Bluetooth retry.
    if (runtime_) {
        in.canBeVisible = asks([&] { return runtime_->modeRuntime().canBeVisible(); });
        in.runtimeFailed = runtime_->failed();
    }
    // With no transport there is no status to blame, so Bluetooth counts as ready and the notice
    // names another cause.
    in.bluetooth = transport_ ? bluetoothOf(transport_->bindableBleStatus().value()) : BitchatRoomBluetooth::ready;
    in.hasRows = !rows_.isEmpty();
    in.loadFailed = loadFailed_;
    in.notice = notice_;
    in.busy = busy_;
    in.olderCursor = olderCursor_.has_value();
    in.historyCursor = historyCursor_.has_value();
    in.choicesCursorSet = !choicesCursor_.isEmpty();
    in.nextChoicesCursor = nextChoicesCursor_.has_value();
    return decideBitchatRoom(in, texts());
}

QVariantMap BitchatRoomPage::view() const
{
    const AppLocalizations &t = texts();
    const BitchatRoomShown shown = decided();
    const std::shared_ptr<BitchatPublicRoom> room = currentRoom();
    // A pending choice shows its own text and also makes the composer scroll with the page instead
    // of being pinned.
    const bool pending = room && asks([&] { return !room->pendingLocalChoices().empty(); });
    return {
        {QStringLiteral("title"), t.bitchatRoomTitle()},
        {QStringLiteral("heading"), QString::fromUtf16(kBitchatRoomHeading)},
        {QStringLiteral("details"), t.bitchatDetails()},
        {QStringLiteral("choicesTitle"), t.bitchatLocalChoicesTitle()},
        {QStringLiteral("choicesExpanded"), choicesExpanded_},
        {QStringLiteral("firstChoicesPage"), shown.firstChoicesPage},
        {QStringLiteral("nextChoicesPage"), shown.nextChoicesPage},
        {QStringLiteral("pendingText"), pending ? t.bitchatLocalChoiceFailure() : QString()},
        {QStringLiteral("previousPage"), shown.previousPage},
        {QStringLiteral("lastPage"), shown.lastPage},
        {QStringLiteral("empty"), shown.empty},
        {QStringLiteral("notice"), shown.notice},
        {QStringLiteral("retry"), shown.retry},
        {QStringLiteral("retryEnabled"), shown.retryEnabled},
        {QStringLiteral("retryLabel"), t.retryAction()},
        {QStringLiteral("connectionNotice"), shown.connectionNotice},
        {QStringLiteral("bluetoothRetry"), shown.bluetoothRetry},
        {QStringLiteral("bluetoothRetryEnabled"), shown.bluetoothRetryEnabled},
        {QStringLiteral("bluetoothRetryLabel"), t.bleRetry()},
        {QStringLiteral("composer"), shown.composer},
        {QStringLiteral("composerScrolls"), pending},
        {QStringLiteral("composerHint"), t.messageInputHint()},
        {QStringLiteral("photoButton"),
         shown.composer && room && asks([&] { return room->canWrite() && room->canUseImages(); })},
        {QStringLiteral("photoTip"), t.socialProfileChoosePhoto()},
        {QStringLiteral("voiceAction"), shown.composer && room && asks([&] { return room->canWrite(); }) &&
                                            hasMicrophone()},
        {QStringLiteral("busy"), busy_},
        {QStringLiteral("previousPageLabel"), t.previousPage()},
        {QStringLiteral("lastPageLabel"), t.lastPage()},
        {QStringLiteral("firstPageLabel"), t.firstPage()},
        {QStringLiteral("nextPageLabel"), t.nextPage()},
        {QStringLiteral("moreLabel"), t.moreOptions()},
    };
}

void BitchatRoomPage::notify()
{
    // The cards are made again only when what they show changed: a new list rebuilds every card.
    QVariantList made = cards();
    // The lists are compared by value. When busy_ flips, a history of text rows gives equal cards
    // and no signal, while a voice row changes its openEnabled and does cause one.
    if (made != cards_) {
        cards_ = std::move(made);
        Q_EMIT cardsChanged();
    }
    Q_EMIT changed();
}

QVariantList BitchatRoomPage::cards() const
{
    const std::shared_ptr<BitchatPublicRoom> room = currentRoom();
    // Asked once for the whole list, so all photo cards of one build agree on whether they can be
    // opened.
    const bool images = room && asks([&] { return room->canUseImages(); });
    QVariantList cards;
    for (const QVariant &row : rows_) {
        cards.append(bitchatRoomCard(row.toMap(), images, busy_, texts()));
    }
    return cards;
}

QVariantList BitchatRoomPage::localChoiceRows() const
{
    // The rows carry the fingerprint under that name, which is the value restoreChoice expects
    // back.
    return bitchatRoomPeopleRows(choices_, QStringLiteral("fingerprint"), texts());
}

QVariantList BitchatRoomPage::pendingChoiceRows() const
{
    QVariantList rows;
    const std::shared_ptr<BitchatPublicRoom> room = currentRoom();
    if (!room) {
        return rows;
    }
    std::vector<BitchatPendingChoice> pending;
    // Asked of the room directly and not of the refresh loop, so the list is up to date even while
    // the choices section is closed. A failure leaves it empty.
    try {
        pending = room->pendingLocalChoices();
    } catch (...) {
    }
    for (const BitchatPendingChoice &choice : pending) {
        rows.append(QVariantMap{{QStringLiteral("fingerprint"), choice.fingerprint},
                                {QStringLiteral("nickname"), choice.nickname},
                                {QStringLiteral("label"), texts().retryAction()}});
    }
    return rows;
}

QVariantList BitchatRoomPage::hiddenPeopleRows() const
{
    QVariantList records;
    const std::shared_ptr<BitchatPublicRoom> room = currentRoom();
    if (!room) {
        return records;
    }
    std::vector<BitchatHiddenPerson> people;
    try {
        people = room->hiddenPeople();
    } catch (...) {
    }
    for (const BitchatHiddenPerson &person : people) {
        // The records get the same field names as those in choices_, so one function builds both
        // lists. Here the author is the restore key, as restoreAuthor expects.
        records.append(QVariantMap{{QStringLiteral("author"), person.author},
                                   {QStringLiteral("blocked"), person.blocked},
                                   {QStringLiteral("nickname"), person.nickname},
                                   {QStringLiteral("pending"), person.pending}});
    }
    return bitchatRoomPeopleRows(records, QStringLiteral("author"), texts());
}

} // namespace wendloper
