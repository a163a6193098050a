/*
 * Runs the private chat page: reads the runtime through port_, loads the thread's rows and gives
 * QML a view map, a card model, an actions sheet and a request handle. News arrives in _changed,
 * which renews the read capture, follows the conversation, publishes through notify and starts
 * loadLoop. _perform frames operations such as sending and moderation and ends in _changed again.
 * Work that suspends remembers generation_ and gives up once it has moved. readEpoch_ plays that
 * part for marking lines read, which _scheduleRead and _markVisible do from what is on screen.
 */
#include "view/pages/bitchat/bitchat_private_page.h"

#include "l10n/generated/app_localizations.h"
#include "platform/application_state.h"
#include "platform/foreground_gate.h"
#include "platform/haptics.h"
#include "service/core/app_services.h"
#include "controller/app_service_context.h"
#include "controller/bitchat_image_controller.h"
#include "controller/bitchat_voice_capture_controller.h"
#include "controller/bitchat_voice_preview_controller.h"
#include "platform/save_dialog.h"
#include "service/attachments/attachment_export.h"
#include "media/attachment_file.h"
#include "model/attachment_purpose.h"
#include "platform/file_picker.h"
#include "service/attachments/audio_recording_service.h"
#include "service/attachments/media_optimization_service.h"
#include "service/bitchat/bitchat_media_file_name.h"
#include "service/bitchat/bitchat_voice_output.h"
#include "service/bitchat/leased_bitchat_voice_input.h"
#include "service/messaging/message_repository.h"
#include "view/pages/bitchat/bitchat_image_page.h"
#include "view/pages/bitchat/bitchat_voice_capture_page.h"
#include "view/pages/bitchat/bitchat_voice_preview_page.h"
#include "core/time_source.h"
#include "service/shell/app_ui.h"
#include "view/pages/bitchat/bitchat_text_preview_page.h"
#include "view/pages/home/home_ports.h"
#include "view/pages/root/pages_log.h"
#include "view/pages/root/qml_page_builder.h"
#include "view/widgets/bitchat/bitchat_private_line.h"
#include "view/widgets/bitchat/bitchat_request_view.h"
#include "view/widgets/bitchat/bitchat_text_lines.h"
#include "view/widgets/page_model.h"
#include "view/widgets/toolkit_menu_labels.h"
#include "l10n/app_locale.h"

#include "bitchat/bitchat_announcement.h"
#include "core/errors.h"
#include "features/social/social_profile_action.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

namespace wendloper {

namespace {

// A guard's answer; a guard that fails answers false.
bool asks(const std::function<bool()> &guard)
{
    try {
        // An empty function answers false as well, so a page that has no read capture yet counts
        // as not allowed to read.
        return guard && guard();
    } catch (...) {
        return false;
    }
}

// QML hands over plain strings, where an empty one stands for an unknown persona or noise.
std::optional<QString> optionalText(const QString &text)
{
    return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
}

} // namespace

// The length must match exactly and upper case is refused, not folded: for two digits "ab" passes,
// "AB" and "abc" do not.
bool isBitchatLowerHex(const QString &text, int digits)
{
    if (text.size() != digits) {
        return false;
    }
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        if (!((unit >= u'0' && unit <= u'9') || (unit >= u'a' && unit <= u'f'))) {
            return false;
        }
    }
    return true;
}

// An empty builder is the refusal, and openBitchatPrivate then opens nothing. persona and noise
// are checked only when present. When absent they reach QML as empty strings, which the setters
// turn back into none.
PageBuilder bitchatPrivatePageBuilder(const BitchatPrivateOpening &opening)
{
    if (!isBitchatLowerHex(opening.peerId, 16) || (opening.persona && !isBitchatLowerHex(*opening.persona, 16)) ||
        (opening.noise && !isBitchatLowerHex(*opening.noise, 64))) {
        return {};
    }
    const QVariantMap properties{
        {QStringLiteral("peerId"), opening.peerId},
        {QStringLiteral("nickname"), opening.nickname},
        {QStringLiteral("persona"), opening.persona.value_or(QString())},
        {QStringLiteral("noise"), opening.noise.value_or(QString())},
    };
    return qmlPageBuilder(QString::fromLatin1(kBitchatPrivatePageUrl), QStringLiteral("The Bitchat private page"),
                          properties);
}

void openBitchatPrivate(QObject *context, const BitchatPrivateOpening &opening)
{
    PageBuilder builder = bitchatPrivatePageBuilder(opening);
    if (!context || !builder) {
        return;
    }
    // A failure to open ends in the log, so the exception does not reach the list or page that
    // asked.
    try {
        AppServiceContext::ui(context).open(std::move(builder));
    } catch (...) {
        qCWarning(lcPages).noquote() << "The Bitchat private page did not open:"
                                     << wendl::describeException(std::current_exception());
    }
}

BitchatPrivatePage::BitchatPrivatePage(QObject *parent)
    : QObject(parent), cards_(new BitchatPrivateCardModel(this))
{
}

BitchatPrivatePage::~BitchatPrivatePage()
{
    dispose();
}

// May be called again: once the page is attached or disposed, nothing happens. Without localized
// texts for this object the English ones are used.
void BitchatPrivatePage::begin()
{
    if (services_ || disposed_) {
        return;
    }
    PageModel::attach(this, lcPages, "Failed to attach the Bitchat private page to its services:",
                      [&](AppServices &services) {
                          std::shared_ptr<const AppLocalizations> texts = AppLocalizations::of(this);
                          attach(services, registeredOrNone<BitchatPrivatePort>(services),
                                 texts ? texts : lookupAppLocalizations(u"en"));
                      });
}

// services_ doubles as the mark of an attached page, so a second call returns. The listeners are
// connected before the first _changed, so no report falls between the first reading and the
// listening. The application state, the foreground gate, the ui and the port may each be absent:
// the tests on the first two then pass, and the work for the others is left out.
void BitchatPrivatePage::attach(AppServices &services, std::shared_ptr<BitchatPrivatePort> port,
                                std::shared_ptr<const AppLocalizations> texts)
{
    if (services_ || disposed_) {
        return;
    }
    services_ = &services;
    texts_ = std::move(texts);
    port_ = std::move(port);
    lifecycle_ = registeredOrNone<ApplicationState>(services);
    gate_ = registeredOrNone<ForegroundGate>(services);
    ui_ = registeredOrNone<AppUi>(services);
    if (ui_) {
        // When something stops covering the page, lines may come into view without any card
        // changing. A new epoch lets their rows be tried again, and notify has nothing to publish.
        occlusionSubscription_ = connect(ui_.get(), &AppUi::occlusionRevisionChanged, this, [this] {
            if (!disposed_) {
                ++readEpoch_;
                _scheduleRead();
            }
        });
    }
    if (lifecycle_) {
        resumed_ = lifecycle_->resumed();
        lifecycleSubscription_ =
            connect(lifecycle_.get(), &ApplicationState::resumedChanged, this, [this] { lifecycleChanged(); });
    }
    if (port_) {
        portSubscription_ = port_->listen(this, [this] { reported(); });
    }
    // The inputs keep what the page was opened with, while persona_ and noise_ may later be filled
    // in from the conversation. Inputs set before this point had no effect on the thread until
    // now.
    persona_ = inputPersona_;
    noise_ = inputNoise_;
    started_ = true;
    _changed();
}

// Runs once, whether called directly or by the destructor. disposed_ is set and the generation
// moved first, so suspended work finds itself out of date. What ui_ holds under this page's
// address is taken back: the registered view here, and the covered area in dropFeedback.
void BitchatPrivatePage::dispose()
{
    if (disposed_) {
        return;
    }
    disposed_ = true;
    ++generation_;
    if (ui_) {
        ui_->clearBitchatView(this);
    }
    disconnect(portSubscription_);
    disconnect(lifecycleSubscription_);
    disconnect(occlusionSubscription_);
    dropFeedback();
}

// A setter can reach notify before attach has set the texts, so English ones stand in, looked up
// once and kept.
const AppLocalizations &BitchatPrivatePage::texts() const
{
    static const std::shared_ptr<const AppLocalizations> english = lookupAppLocalizations(u"en");
    return texts_ ? *texts_ : *english;
}

void BitchatPrivatePage::notify()
{
    notify(snapshot());
}

// changed is emitted here, and only when the view, the sheet, the request handle or the cards
// differ from the last time. All of them are built from the one snapshot passed in, so they cannot
// contradict each other. ensureRequest goes first because the decision and the handle it settles
// are part of what is compared.
void BitchatPrivatePage::notify(const BitchatPrivateSnapshot &read)
{
    const std::vector<BitchatPrivateRow> shown = shownRows(read.account);
    ensureRequest(read, shown);
    // The same inputs again make the same cards.
    CardInputs inputs{shown, read.canUseImages, busy()};
    bool cardsMoved = false;
    if (cardInputs_ != inputs) {
        cardsMoved = cards_->setCards(cards(read, shown));
        cardInputs_ = std::move(inputs);
    }
    Shown now{view(read, shown), sheet(read, shown), requestHandle_.data()};
    if (shown_ != now || cardsMoved) {
        shown_ = std::move(now);
        Q_EMIT changed();
        // The new content has to be drawn before its lines can be judged, so the pass waits for a
        // frame.
        _scheduleRead();
    } else if (readEpoch_ != readEpochScheduled_) {
        // Nothing is drawn differently, but the epoch moved since the last scheduling, so rows
        // that were tried before may be tried again.
        _scheduleRead();
    }
}

// Folds a burst of reports into one pass: the first sets the flag and a zero timer, and the others
// return until it fires. The flag is cleared before _changed, so a report made during that pass
// gets a pass of its own. The timer belongs to this object and does not fire after its end.
void BitchatPrivatePage::reported()
{
    if (reportPending_ || disposed_) {
        return;
    }
    reportPending_ = true;
    QTimer::singleShot(0, this, [this] {
        reportPending_ = false;
        _changed();
    });
}

// Keeps the handle in step with request_. When request_ was reset elsewhere, the old handle goes
// through deleteLater, as it may be in use at that moment. A new request is made when the table
// asks for the request view. It then stays, with the nickname and body it was made with, until the
// conversation or the inputs change.
void BitchatPrivatePage::ensureRequest(const BitchatPrivateSnapshot &read, const std::vector<BitchatPrivateRow> &shown)
{
    if (!request_ && requestHandle_) {
        requestHandle_->deleteLater();
        requestHandle_.clear();
    }
    if (request_ || !conversation_ || disposed_) {
        return;
    }
    const std::optional<BitchatPrivateRow> first = bitchatPrivateFirstIncoming(shown);
    if (!first || !decided(read, shown).requestView) {
        return;
    }
    const QPointer<BitchatPrivatePage> self(this);
    // Kept as a shared pointer and not as a bare address, so the object lives as long as the
    // closure and a later conversation cannot take its address and pass for it.
    const std::shared_ptr<const void> conversation = conversation_;
    auto request = std::make_shared<BitchatIncomingRequest>();
    request->nickname = nickname_.isEmpty() ? QStringLiteral("Bitchat") : nickname_;
    request->body = first->body;
    request->check = [self, conversation] {
        if (!self || self->disposed_ || self->conversation_ != conversation) {
            return false;
        }
        const BitchatPrivateSnapshot now = self->snapshot();
        return now.conversation == conversation && now.conversationCurrent;
    };
    request->choose = [self](BitchatRequestChoice choice, std::function<bool()> live) {
        if (!self) {
            return wendl::Future<bool>::ready(false);
        }
        return self->requestChoice(int(choice), std::move(live));
    };
    request_ = request;
    requestHandle_ = new BitchatRequestHandle(request, this);
}

void BitchatPrivatePage::setPeerId(const QString &peerId)
{
    if (peerId == peerId_) {
        return;
    }
    peerId_ = peerId;
    inputsMoved();
}

// Only titles use the nickname, so the thread stays loaded. A new peer, persona or noise goes
// through inputsMoved, which drops it.
void BitchatPrivatePage::setNickname(const QString &nickname)
{
    if (nickname == nickname_) {
        return;
    }
    nickname_ = nickname;
    Q_EMIT inputsChanged();
    notify();
}

// Compared with the earlier input and not with persona_, which may have been filled from the
// conversation: setting the same input again must not throw the thread away. setNoise does the
// same.
void BitchatPrivatePage::setPersona(const QString &persona)
{
    if (optionalText(persona) == inputPersona_) {
        return;
    }
    inputPersona_ = optionalText(persona);
    inputsMoved();
}

void BitchatPrivatePage::setNoise(const QString &noise)
{
    if (optionalText(noise) == inputNoise_) {
        return;
    }
    inputNoise_ = optionalText(noise);
    inputsMoved();
}

void BitchatPrivatePage::inputsMoved()
{
    Q_EMIT inputsChanged();
    if (!started_ || disposed_) {
        return;
    }
    // Another peer or thread: nothing of the old one holds.
    ++generation_;
    persona_ = inputPersona_;
    noise_ = inputNoise_;
    conversation_.reset();
    request_.reset();
    rows_.clear();
    forgetContentIds();
    lineKeyRows_.clear();
    loaded_ = false;
    // A capture that refuses makes the _changed below take a new one from the port, and on that
    // way it also clears the moderation, which is not reset here.
    readCapture_ = [] { return false; };
    older_.reset();
    before_.reset();
    _changed();
}

void BitchatPrivatePage::setDraft(const QString &draft)
{
    if (draft == draft_) {
        return;
    }
    draft_ = draft;
    Q_EMIT draftChanged();
}

// Whether the user has this page in front of them now: attached, its route current, the
// application resumed and focused. A missing application state or gate counts as yes. The answer
// can change during any wait, so actions ask it again after one and not only at their start.
bool BitchatPrivatePage::surface() const
{
    if (!services_ || disposed_ || !routeCurrent_) {
        return false;
    }
    if (resumed_ && !*resumed_) {
        return false;
    }
    return !gate_ || gate_->appHasForegroundFocus();
}

bool BitchatPrivatePage::readCaptureHolds() const
{
    return asks(readCapture_);
}

void BitchatPrivatePage::_syncNotificationView()
{
    _syncNotificationView(snapshot());
}

// Tells ui_ which thread is on screen, or takes that back when the thread is unknown, covered or
// no longer readable. stillShown works on its own copies of persona, noise and capture, so an old
// registration answers false as soon as the page shows another thread or leaves the surface.
void BitchatPrivatePage::_syncNotificationView(const BitchatPrivateSnapshot &read)
{
    if (!ui_ || disposed_) {
        return;
    }
    if (!persona_ || !noise_ || !surface() || !readCaptureHolds()) {
        ui_->clearBitchatView(this);
        return;
    }
    const QPointer<BitchatPrivatePage> self(this);
    const QString persona = *persona_;
    const QString noise = *noise_;
    const std::function<bool()> capture = readCapture_;
    BitchatView view;
    view.owner = read.account;
    view.persona = persona;
    view.peerKey = noise;
    view.stillShown = [self, persona, noise, capture] {
        return self && self->surface() && asks(capture) && self->persona_ == persona && self->noise_ == noise;
    };
    ui_->setBitchatView(this, std::move(view));
}

// A missing port, a disposed page and a failed read all give a default snapshot instead of an
// exception. Each call reads anew, so two calls can differ; methods that compare or show several
// fields take one snapshot and pass it on.
BitchatPrivateSnapshot BitchatPrivatePage::snapshot() const
{
    if (!port_ || disposed_) {
        return {};
    }
    try {
        return port_->read(peerId_);
    } catch (...) {
        return {};
    }
}

// The port reads by peer, and what it finds may belong to another persona or noise than this
// thread. Such a conversation is not this page's. A persona_ or noise_ that is still unknown
// matches any value, and _changed then takes over the conversation's own.
bool BitchatPrivatePage::conversationShown(const BitchatPrivateSnapshot &read) const
{
    if (!read.conversation) {
        return false;
    }
    if (persona_ && *persona_ != read.conversationPersona) {
        return false;
    }
    return !noise_ || *noise_ == read.conversationNoise;
}

// True for a thread of a persona that is not the active one, also when none is active. The table
// then withholds the composer and offers a new conversation. With persona_ unknown the answer is
// no.
bool BitchatPrivatePage::historical(const BitchatPrivateSnapshot &read) const
{
    return persona_ && (!read.activePersona || *read.activePersona != *persona_);
}

// Losing the route moves the generation on, which ends suspended work. The page's own text preview
// is the exception: its confirmation compares the generation and would be refused if the preview
// itself had moved it. Coming back starts a new read epoch instead.
void BitchatPrivatePage::setRouteState(bool current)
{
    if (disposed_ || current == routeCurrent_) {
        return;
    }
    const bool was = routeCurrent_;
    routeCurrent_ = current;
    if (was && !current && !previewToken_) {
        ++generation_;
    }
    if (!was && current) {
        ++readEpoch_;
    }
    _changed();
}

// Focus is part of surface(), so the registered view, the enabled flags and the reading of lines
// all depend on it. The last call is made in any case, because notify schedules nothing when
// neither the content nor the epoch changed.
void BitchatPrivatePage::focusChanged()
{
    const BitchatPrivateSnapshot read = snapshot();
    _syncNotificationView(read);
    notify(read);
    _scheduleRead();
}

// Scrolling changes no card. Moving the epoch is what lets a row that was refused at its old place
// be tried at the new one.
void BitchatPrivatePage::scrolled()
{
    ++readEpoch_;
    _scheduleRead();
}

// Leaving the foreground moves the generation on and withdraws the registered view, but loads
// nothing. Coming back goes through _changed, which also fetches what arrived meanwhile.
void BitchatPrivatePage::lifecycleChanged()
{
    if (!services_ || disposed_ || !lifecycle_) {
        return;
    }
    resumed_ = lifecycle_->resumed();
    if (!*resumed_) {
        ++generation_;
        _syncNotificationView();
        notify();
        return;
    }
    ++readEpoch_;
    _changed();
}

// The order matters: renew the capture, take the snapshot, settle the conversation, register the
// view, publish, load. The capture comes first because rows read under one that has lapsed must be
// gone before anything is published. A load that is already running is not started twice;
// reloadRequested_ sends it round once more.
void BitchatPrivatePage::_changed()
{
    if (!services_ || disposed_) {
        return;
    }
    if (!readCaptureHolds()) {
        ++generation_;
        // The new capture may refuse as well, for instance without a port. The rows then stay
        // empty, and loadLoop stops at its guard.
        readCapture_ = port_ ? port_->captureRead() : std::function<bool()>([] { return false; });
        rows_.clear();
        forgetContentIds();
        lineKeyRows_.clear();
        moderation_.reset();
        loaded_ = false;
    }
    const BitchatPrivateSnapshot read = snapshot();
    const std::shared_ptr<const void> shown = conversationShown(read) ? read.conversation : nullptr;
    // Compared by identity, so a conversation made anew with the same peer counts as another one,
    // and the old request and read attempts do not apply to it. rows_ stays until the reload
    // replaces it, while loaded_ being false keeps the composer away.
    if (shown != conversation_) {
        ++generation_;
        conversation_ = shown;
        request_.reset();
        readAttempts_.clear();
        loaded_ = false;
        ++readEpoch_;
    }
    if (conversation_) {
        // A page opened without persona or noise takes them from the first conversation it finds.
        // From then on conversationShown holds later conversations against them.
        if (!persona_) {
            persona_ = read.conversationPersona;
        }
        if (!noise_) {
            noise_ = read.conversationNoise;
        }
    }
    _syncNotificationView(read);
    notify(read);
    reloadRequested_ = true;
    if (!loading_) {
        loading_ = true;
        wendl::runDetached(loadLoop(), QStringLiteral("Bitchat private load"));
    }
}

// Goes round until a pass ends with no new request. Each pass copies persona, noise, capture,
// generation and cursor before it suspends, and its result counts only while current() holds. A
// change during the wait thus drops the result, and the next pass reads with the new values.
// loading_ stays set until the loop has ended, so _changed does not start a second one.
QCoro::Task<> BitchatPrivatePage::loadLoop()
{
    const QPointer<BitchatPrivatePage> self(this);
    while (self && !disposed_ && port_) {
        // Cleared before the values are copied: a request that comes during the wait sets it again
        // and is not lost.
        reloadRequested_ = false;
        const std::optional<QString> persona = persona_;
        const std::optional<QString> noise = noise_;
        const std::function<bool()> guard = readCapture_;
        const std::uint64_t n = generation_;
        const std::optional<std::int64_t> before = before_;
        // Without persona and noise there is no thread to ask for. The _changed that fills them in
        // starts a new loop.
        if (!persona || !noise || !asks(guard)) {
            break;
        }
        const auto current = [self, n, guard] {
            return self && bitchatPrivatePassCurrent({!self->disposed_, self->generation_, n, asks(guard)});
        };
        try {
            const std::vector<BitchatPrivateRow> rows = co_await port_->threadPage(before, current, *persona, *noise);
            std::optional<BitchatPrivateModeration> moderation;
            // The wait for the rows may have outlived the pass, so it is tested before the second
            // call to the port, and once more before the results are stored.
            if (current()) {
                const BitchatPrivateSnapshot read = snapshot();
                if (bitchatPrivateReadsModeration(read.runtimeCurrent, read.canRead, read.roomCurrent)) {
                    moderation = co_await port_->moderation(*noise);
                }
            }
            // Nothing arrived: the page stays as it is built.
            const bool same = loaded_ && !loadFailed_ && rows == rows_ && moderation == moderation_;
            if (current() && !same) {
                rows_ = rows;
                forgetContentIds();
                moderation_ = moderation;
                loaded_ = true;
                older_ = bitchatPrivateOlderCursor(rows);
                loadFailed_ = false;
                lineKeyRows_ = bitchatPrivateSequences(rows);
                notify();
            }
        } catch (...) {
            // An outdated pass fails silently, since its thread is no longer the one on screen.
            // Otherwise the rows already shown stay, and loadFailed_ brings up the notice.
            if (current()) {
                loadFailed_ = true;
                qCWarning(lcPages).noquote() << "A Bitchat private page load failed:"
                                             << wendl::describeException(std::current_exception());
                notify();
            }
        }
        if (!self || !reloadRequested_) {
            break;
        }
    }
    if (self) {
        loading_ = false;
        // No frame is asked for here: if the load changed something, notify has already asked for
        // one.
        _scheduleRead(false);
    }
}

// Packs the conditions of the start into a check that can be asked at any later moment: the same
// generation and capture, and still on the surface. sending adds a runtime that runs and may be
// visible. withConversation adds that the conversation is the same object, and current, in the
// port's reading and on this page. Without either flag no snapshot is needed.
BitchatPrivatePage::Action BitchatPrivatePage::_action(bool withConversation, bool sending)
{
    const QPointer<BitchatPrivatePage> self(this);
    const std::uint64_t generation = generation_;
    const std::function<bool()> capture = readCapture_;
    const std::shared_ptr<const void> conversation = withConversation ? conversation_ : nullptr;
    return std::make_shared<wendl::SocialProfileAction>([self, generation, capture, conversation, sending,
                                                         withConversation] {
        if (!self || !self->surface() || self->generation_ != generation || !asks(capture)) {
            return false;
        }
        if (!sending && !withConversation) {
            return true;
        }
        const BitchatPrivateSnapshot read = self->snapshot();
        if (sending && !(read.running && read.canBeVisible)) {
            return false;
        }
        return !withConversation ||
               (conversation && read.conversation == conversation && read.conversationCurrent &&
                self->conversation_ == conversation);
    });
}

bool BitchatPrivatePage::canPerform() const
{
    return !busy() && surface() && readCaptureHolds();
}

// Frames one operation: sets the token, clears the old notice, runs it and retires the action
// whether it succeeded or not. A refused start returns quietly and an exception turns into a
// notice, so the caller cannot learn from here whether the work was done. sendBody compares
// admissionMark for that, requestBody reads the moderation back and the hide action keeps a flag
// of its own.
QCoro::Task<> BitchatPrivatePage::_perform(Operation operation, bool withConversation, bool sending)
{
    if (!canPerform()) {
        co_return;
    }
    const QPointer<BitchatPrivatePage> self(this);
    const Action action = _action(withConversation, sending);
    // A fresh object for each run. The end clears actionToken_ only if it is still this one, so a
    // late finish cannot release the token of a later run.
    const std::shared_ptr<const void> token = std::make_shared<int>(0);
    actionToken_ = token;
    notice_.reset();
    notify();
    try {
        co_await operation(action);
        if (self && services_) {
            if (const std::shared_ptr<Haptics> haptics = registeredOrNone<Haptics>(*services_)) {
                haptics->selectionClick();
            }
        }
    } catch (...) {
        // Once the capture has lapsed, the failure belongs to a thread that is no longer shown, so
        // no notice is set for it.
        if (self && !disposed_ && readCaptureHolds()) {
            qCWarning(lcPages).noquote() << "A Bitchat private operation failed:"
                                         << wendl::describeException(std::current_exception());
            notice_ = texts().error_connection();
            notify();
        }
    }
    action->retire();
    if (self && !disposed_ && actionToken_ == token) {
        actionToken_.reset();
        _changed();
    }
}

void BitchatPrivatePage::performDetached(Operation operation, bool withConversation, bool sending, const char *what)
{
    // _perform asks the same again; asking here avoids starting a task that would return at once.
    if (!canPerform()) {
        return;
    }
    wendl::runDetached(_perform(std::move(operation), withConversation, sending), QString::fromLatin1(what));
}

void BitchatPrivatePage::send()
{
    if (!conversation_ || busy() || !surface() || draft_.trimmed().isEmpty()) {
        return;
    }
    // The coroutine gets its own copy of the draft, because typing can go on while it waits. At
    // the end the composer is emptied only if it still holds that same text.
    wendl::runDetached(sendBody(draft_), QStringLiteral("Bitchat private send"));
}

// Goes from the quick refusals to the waits: a free outbox, the size, the plan, a preview for a
// text of several parts, and then the send itself. What must not change on the way, such as the
// conversation and the generation, is copied early and compared after the waits.
QCoro::Task<> BitchatPrivatePage::sendBody(QString text)
{
    const QPointer<BitchatPrivatePage> self(this);
    const BitchatPrivateSnapshot read = snapshot();
    if (!read.hasOutbox || read.textDraft) {
        co_return;
    }
    if (checkBitchatPrivateText(text) == BitchatPrivateTextCheck::tooLong) {
        notice_ = texts().messageTooLong();
        notify();
        co_return;
    }
    const std::shared_ptr<const void> conversation = conversation_;
    try {
        // Planning can refuse the text by throwing. The outer catch then picks the notice through
        // bitchatPrivateSendFailure.
        const wendl::BitchatTextPlan plan = wendl::BitchatTextPlan::privateMessage(text);
        const std::uint64_t n = generation_;
        if (plan.parts().size() > 1) {
            const std::shared_ptr<const void> token = std::make_shared<int>(0);
            // While this is set, setRouteState leaves the generation alone, so the preview may
            // cover the page without ending the send. The check leaves out surface(), since the
            // page need not be in front while its preview is.
            previewToken_ = token;
            const auto check = [self, token, n, conversation] {
                if (!self || self->disposed_ || self->previewToken_ != token || self->generation_ != n) {
                    return false;
                }
                const BitchatPrivateSnapshot now = self->snapshot();
                return now.conversation == conversation && now.conversationCurrent &&
                       self->conversation_ == conversation && now.canBeVisible;
            };
            bool confirmed = false;
            try {
                // A preview that fails counts as not confirmed, and the draft stays in the
                // composer.
                confirmed = co_await showBitchatTextPreview(self.data(), plan, check);
            } catch (...) {
            }
            if (self && previewToken_ == token) {
                previewToken_.reset();
            }
            if (!confirmed || !self || disposed_ || generation_ != n) {
                co_return;
            }
        }
        // Taken after the preview and directly before the operation. A different mark afterwards
        // is the sign that the message was admitted, which _perform itself does not report.
        const std::shared_ptr<const void> mark = snapshot().admissionMark;
        const QString peer = peerId_;
        co_await _perform(
            [self, plan, peer](Action action) -> QCoro::Task<> {
                if (!self) {
                    co_return;
                }
                const BitchatPrivateSnapshot now = self->snapshot();
                // The first text in a conversation that nobody has decided accepts it before it is
                // sent. A new snapshot is used, as a request or a decision may have come during
                // the preview. rows_ holds hidden rows too, so hiding an incoming message does not
                // turn the next send into an acceptance.
                if (now.consent == BitchatPrivateConsent::undecided && !now.requested &&
                    !bitchatPrivateFirstIncoming(self->rows_)) {
                    const bool accepted =
                        co_await self->decideBody(true, [action] { return action && action->current(); });
                    if (!accepted) {
                        throw wendl::StateError(QStringLiteral("Original choice retired"));
                    }
                }
                if (!self) {
                    co_return;
                }
                co_await self->port_->send(peer, plan, action);
            },
            true, true);
        if (!self || disposed_) {
            co_return;
        }
        const BitchatPrivateSnapshot after = snapshot();
        if (after.conversation == conversation && conversation_ == conversation && after.conversationCurrent &&
            after.admissionMark != mark && draft_ == text) {
            setDraft(QString());
            // Back to the newest page, as the sent message is not on an older one.
            before_.reset();
            _changed();
            QTimer::singleShot(0, this, [this] { Q_EMIT scrollToEnd(); });
        }
    } catch (...) {
        if (self && !disposed_) {
            notice_ = bitchatPrivateSendFailure(std::current_exception(), texts());
            notify();
        }
    }
}

// Returns true or throws; there is no false. The StateError for a lapsed choice becomes a notice
// under _perform, and requestBody passes it on to its caller. valid goes with the decision to the
// port, so that surface, generation, the caller's check, capture and conversation can be tested
// again after a wait.
QCoro::Task<bool> BitchatPrivatePage::decideBody(bool accept, std::function<bool()> check)
{
    const QPointer<BitchatPrivatePage> self(this);
    if (!conversation_ || !surface() || !asks(check)) {
        throw wendl::StateError(QStringLiteral("Original choice retired"));
    }
    const std::uint64_t n = generation_;
    const std::shared_ptr<const void> conversation = conversation_;
    const BitchatPrivateSnapshot read = snapshot();
    // A refusal takes the peer's notices back before the decision is written, so they do not wait
    // for the write.
    if (!accept) {
        port_->withdrawNotices(read.conversationNoise);
    }
    const auto valid = [self, n, check, conversation] {
        if (!self || !self->surface() || self->generation_ != n || !asks(check) || !self->readCaptureHolds()) {
            return false;
        }
        const BitchatPrivateSnapshot now = self->snapshot();
        return self->conversation_ == conversation && now.conversation == conversation && now.conversationCurrent;
    };
    co_await port_->decide(peerId_, accept, valid);
    co_return true;
}

wendl::Future<bool> BitchatPrivatePage::requestChoice(int choice, std::function<bool()> live)
{
    return wendl::share(requestBody(choice, std::move(live)));
}

// Answers whether the choice took hold. deciding_ keeps the request view up while the choice is
// being written, as the table shows that view for as long as it is set. Accepting and refusing
// call decideBody directly, and the answer is true when no choice is left pending afterwards.
// Blocking goes through _perform as a moderation.
QCoro::Task<bool> BitchatPrivatePage::requestBody(int choice, std::function<bool()> live)
{
    const QPointer<BitchatPrivatePage> self(this);
    if (busy() || !surface() || !asks(live)) {
        co_return false;
    }
    deciding_ = true;
    notify();
    bool answer = false;
    std::exception_ptr failure;
    try {
        if (choice == int(BitchatRequestChoice::block)) {
            co_await _perform(
                [self](Action action) -> QCoro::Task<> {
                    if (self && self->noise_) {
                        co_await self->port_->moderate(*self->noise_, true, std::nullopt, action);
                    }
                },
                false, false);
            if (self && noise_) {
                // _perform does not tell whether the block went through, so the moderation is read
                // back and its state is the answer.
                const std::optional<BitchatPrivateModeration> moderation = co_await port_->moderation(*noise_);
                answer = moderation && moderation->blocked;
            }
        } else {
            co_await decideBody(choice == int(BitchatRequestChoice::accept), live);
            answer = self && !snapshot().pendingChoice;
        }
    } catch (...) {
        // Held until deciding_ is cleared and _changed has run, then thrown on to whoever made the
        // choice.
        failure = std::current_exception();
    }
    if (self && !disposed_) {
        deciding_ = false;
        _changed();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return answer;
}

// Asks the table again and not only the button, whose state may be older than the page's. No
// conversation exists yet, so the operation runs without one, but it counts as sending and needs a
// visible runtime.
void BitchatPrivatePage::startConversation()
{
    const BitchatPrivateShown shown = decided();
    if (!shown.start || !shown.startEnabled) {
        return;
    }
    const QPointer<BitchatPrivatePage> self(this);
    const QString peer = peerId_;
    performDetached(
        [self, peer](Action action) -> QCoro::Task<> {
            if (self) {
                co_await self->port_->start(peer, action);
            }
        },
        false, true, "Bitchat private start");
}

// Needs the conversation to stay the same but is not a sending operation, so this page does not
// hold it back while the runtime is invisible. The table is asked again here as well.
void BitchatPrivatePage::acceptAgain()
{
    const BitchatPrivateShown shown = decided();
    if (!shown.acceptAgain || !shown.acceptAgainEnabled) {
        return;
    }
    const QPointer<BitchatPrivatePage> self(this);
    performDetached(
        [self](Action action) -> QCoro::Task<> {
            if (self) {
                co_await self->decideBody(true, [action] { return action->current(); });
            }
        },
        true, false, "Bitchat private accept");
}

// Repeats the choice that the snapshot still carries, be it accept or refuse, instead of asking
// the user anew. With nothing pending it does nothing.
void BitchatPrivatePage::retryDecision()
{
    const std::optional<bool> pending = snapshot().pendingChoice;
    if (!pending || !decided().decisionRetry) {
        return;
    }
    const QPointer<BitchatPrivatePage> self(this);
    const bool accept = *pending;
    performDetached(
        [self, accept](Action action) -> QCoro::Task<> {
            if (self) {
                co_await self->decideBody(accept, [action] { return action->current(); });
            }
        },
        true, false, "Bitchat private decision retry");
}

// An empty argument names no change: toggleBlocked fills only the first, toggleMuted only the
// second, and retryModeration passes neither, for a change that is still pending. A noise that is
// missing when the operation runs is thrown, so that _perform shows its notice.
void BitchatPrivatePage::moderate(std::optional<bool> blocked, std::optional<bool> muted)
{
    const QPointer<BitchatPrivatePage> self(this);
    performDetached(
        [self, blocked, muted](Action action) -> QCoro::Task<> {
            if (!self || !self->noise_) {
                throw wendl::StateError(QStringLiteral("Original local choice unavailable"));
            }
            co_await self->port_->moderate(*self->noise_, blocked, muted, action);
        },
        false, false, "Bitchat private moderation");
}

void BitchatPrivatePage::toggleBlocked()
{
    // As long as no moderation has been read the peer counts as not blocked, so this asks to
    // block. That matches the label the table shows then.
    moderate(!(moderation_ && moderation_->blocked), std::nullopt);
}

void BitchatPrivatePage::toggleMuted()
{
    moderate(std::nullopt, !(moderation_ && moderation_->muted));
}

void BitchatPrivatePage::retryModeration()
{
    if (!moderation_ || !moderation_->pending) {
        return;
    }
    moderate(std::nullopt, std::nullopt);
}

namespace {

// The names by which QML refers to a draft. For any other string there is no kind, and the callers
// do nothing.
std::optional<BitchatPrivateDraftKind> draftKind(const QString &kind)
{
    if (kind == u"text") {
        return BitchatPrivateDraftKind::text;
    }
    if (kind == u"voice") {
        return BitchatPrivateDraftKind::voice;
    }
    if (kind == u"photo") {
        return BitchatPrivateDraftKind::image;
    }
    return std::nullopt;
}

} // namespace

// Tells only that a recording service is registered. Whether it can record at the moment is not
// asked.
bool BitchatPrivatePage::hasMicrophone() const
{
    return services_ && services_->contains<AudioRecordingService>();
}

// builtIn is held against the generation, the same value the view map carries as mediaBuild. A tap
// from a button drawn before the page moved on is dropped.
void BitchatPrivatePage::mediaTap(const QString &flow, int builtIn)
{
    if (disposed_ || builtIn != int(generation_)) {
        return;
    }
    if (flow == u"photo") {
        _chooseImage();
    } else if (flow == u"voice") {
        _recordVoice();
    }
}

// Fixes what belongs to this tap before anything waits: peer, title, purpose and file name. The
// factory runs later, when the image page is built, so its closures share the port and reach this
// page only through a weak pointer. The operation runs as a sending one, bound to the
// conversation.
void BitchatPrivatePage::_chooseImage()
{
    const BitchatPrivateShown shown = decided();
    if (!conversation_ || !port_ || !shown.photoButton || !shown.photoEnabled || !canPerform()) {
        return;
    }
    const QPointer<BitchatPrivatePage> self(this);
    const std::shared_ptr<BitchatPrivatePort> port = port_;
    const QString peer = peerId_;
    const QString title = nickname_.isEmpty() ? QStringLiteral("Bitchat") : nickname_;
    std::function<bool()> purpose;
    // If the port cannot capture the purpose, the tap ends here without a notice.
    try {
        purpose = port->captureMediaPurpose(peer, true);
    } catch (...) {
        return;
    }
    const QString fileName = createBitchatImageFileName();
    const std::function<bool()> valid = [self, purpose] { return self && !self->disposed_ && asks(purpose); };
    Operation operation = [self, port, peer, title, purpose, valid, fileName](Action action) -> QCoro::Task<> {
        BitchatImageFactory factory = [port, peer, action, valid, fileName](AppServices &services) {
            BitchatImageController::Inputs inputs;
            // A draft photo is not saved.
            inputs.saveCopy = [](wendl::BitchatImageClip, std::function<bool()>) -> QCoro::Task<bool> {
                co_return false;
            };
            inputs.gate = valid;
            // A missing picker and a cancelled choice look the same to the controller: no file.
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
            MediaOptimizationService *media = port->imageMedia();
            inputs.preparer = [media](AttachmentFilePtr source) -> QCoro::Task<AttachmentFilePtr> {
                // By now a file has been chosen, so a missing service is an error and not an empty
                // result.
                if (!media) {
                    wendl::raise<wendl::StateError>("Original media preparation unavailable");
                }
                return media->prepareAttachment(std::move(source), true, true, AttachmentPurpose::bitchatImage);
            };
            inputs.fileName = fileName;
            inputs.readMaximumFrameBytes = [port, peer]() -> QCoro::Task<qint64> {
                const std::int64_t bytes = co_await port->mediaFrameBytes(peer, true);
                co_return qint64(bytes);
            };
            inputs.admit = [port, peer, action](std::shared_ptr<PreparedBitchatImage> photo,
                                                BitchatImageController::Action) -> QCoro::Task<bool> {
                // Sent under the action of _perform and not the one the controller passes along,
                // so the sending stays tied to this page's generation and conversation.
                co_await port->sendImage(peer, std::move(photo), action);
                co_return true;
            };
            inputs.isPublic = false;
            return std::make_shared<BitchatImageController>(std::move(inputs),
                                                            services.read<MessageRepository>().historyGuards());
        };
        co_await showBitchatImage(self.data(), title, port->mediaRuntime(), std::move(factory),
                                  [action, valid] { return action->current() && valid(); });
    };
    performDetached(std::move(operation), true, true, "Bitchat private photo");
}

// Takes the same steps as _chooseImage. The purpose and the frame size are asked with false, for
// voice, and the controller gets what a recording needs: an input, a bit rate and ways to stop and
// close the output.
void BitchatPrivatePage::_recordVoice()
{
    const BitchatPrivateShown shown = decided();
    if (!conversation_ || !port_ || !shown.recordVoice || !canPerform()) {
        return;
    }
    const QPointer<BitchatPrivatePage> self(this);
    const std::shared_ptr<BitchatPrivatePort> port = port_;
    const QString peer = peerId_;
    const QString title = nickname_.isEmpty() ? QStringLiteral("Bitchat") : nickname_;
    std::function<bool()> purpose;
    try {
        purpose = port->captureMediaPurpose(peer, false);
    } catch (...) {
        return;
    }
    const QString fileName = createBitchatVoiceFileName();
    const std::function<bool()> valid = [self, purpose] { return self && !self->disposed_ && asks(purpose); };
    Operation operation = [self, port, peer, title, valid, fileName](Action action) -> QCoro::Task<> {
        BitchatVoiceCaptureFactory factory = [port, peer, action, valid, fileName](AppServices &services) {
            BitchatVoiceCaptureController::Inputs inputs;
            inputs.admit = [port, peer, action](std::shared_ptr<PreparedBitchatVoice> clip,
                                                BitchatVoiceCaptureController::Action) -> QCoro::Task<bool> {
                co_await port->sendVoice(peer, std::move(clip), action);
                co_return true;
            };
            inputs.gate = valid;
            inputs.readMaximumFrameBytes = [port, peer]() -> QCoro::Task<qint64> {
                const std::int64_t bytes = co_await port->mediaFrameBytes(peer, false);
                co_return qint64(bytes);
            };
            inputs.privateLink = true;
            inputs.fileName = fileName;
            inputs.input = createBitchatVoiceInput(services, fileName);
            inputs.requestedBitRate = AudioRecordingService::fileSettings().bitRate;
            // Both closures below share this one output, which lives for as long as the controller
            // keeps them.
            const std::shared_ptr<NativeBitchatVoiceOutput> output = createBitchatVoiceOutput();
            inputs.stopOutput = [output] { return output->stop(); };
            inputs.closeOutput = [output] { return output->close(); };
            return std::make_shared<BitchatVoiceCaptureController>(std::move(inputs),
                                                                   services.read<wendl::TimeSource>());
        };
        co_await showBitchatVoiceCapture(self.data(), title, port->mediaRuntime(), std::move(factory),
                                         [action, valid] { return action->current() && valid(); }, false);
    };
    performDetached(std::move(operation), true, true, "Bitchat private voice");
}

// Looks the row up among the shown ones, so a card whose row has been hidden or has left the page
// since it was drawn opens nothing.
void BitchatPrivatePage::openMedia(qlonglong sequence)
{
    if (disposed_) {
        return;
    }
    for (const BitchatPrivateRow &row : shownRows()) {
        if (row.sequence != sequence) {
            continue;
        }
        switch (bitchatPrivateRowKind(row)) {
        case BitchatRoomRowKind::photo:
            _openImage(row);
            break;
        case BitchatRoomRowKind::voice:
            _openVoice(row);
            break;
        case BitchatRoomRowKind::text:
            break;
        }
        return;
    }
}

void BitchatPrivatePage::_openImage(const BitchatPrivateRow &row)
{
    // openStored reads the values of persona_ and noise_ without a test, so both must be known
    // here. The same goes for _openVoice.
    if (!port_ || !asks([&] { return snapshot().canUseImages; }) || !canPerform() || !persona_ || !noise_) {
        return;
    }
    wendl::runDetached(openStored(row, true), QStringLiteral("Bitchat private photo"));
}

void BitchatPrivatePage::_openVoice(const BitchatPrivateRow &row)
{
    if (!port_ || !canPerform() || !persona_ || !noise_) {
        return;
    }
    wendl::runDetached(openStored(row, false), QStringLiteral("Bitchat private voice message"));
}

// Takes the row by value, as rows_ may be replaced while the item is open. It sets the token and
// the notice itself and does not go through _perform: nothing is sent, so no action is made, and
// surfaceHeld and data stand in for its check.
QCoro::Task<> BitchatPrivatePage::openStored(BitchatPrivateRow row, bool photo)
{
    const QPointer<BitchatPrivatePage> self(this);
    const std::shared_ptr<BitchatPrivatePort> port = port_;
    const std::function<bool()> capture = readCapture_;
    const std::shared_ptr<const void> conversation = conversation_;
    const QString peer = peerId_;
    const QString messageId = row.messageId;
    const bool outgoing = row.outgoing;
    const QString persona = *persona_;
    const QString noise = *noise_;
    const QString contentId = contentIdOf(row);
    const std::uint64_t n = generation_;
    // Only a received item in a known conversation has a revision. Without one no onDisplayed is
    // set, and looking at the photo marks nothing as read.
    const std::shared_ptr<const void> revision =
        !outgoing && conversation ? port->receivedMediaRevision(peer, messageId, photo) : nullptr;
    const QString saveLabel = texts().saveFile();
    const QString title = nickname_.isEmpty() ? QStringLiteral("Bitchat") : nickname_;
    const std::shared_ptr<ForegroundGate> gate = gate_;
    // The page that opened it is still this page's build on the surface.
    const auto surfaceHeld = [self, n] { return self && !self->disposed_ && self->generation_ == n && self->surface(); };
    // The stored item may still be shown: same runtime data, persona and peer, not blocked, not hidden.
    const std::function<bool()> data = [self, port, capture, persona, noise, contentId, photo] {
        try {
            if (!self || self->disposed_ || self->port_ != port || !asks(capture) || self->persona_ != persona ||
                self->noise_ != noise) {
                return false;
            }
            if (photo && !self->snapshot().canUseImages) {
                return false;
            }
            if (self->moderation_ && self->moderation_->blocked) {
                return false;
            }
            return !port->isHidden(contentId);
        } catch (...) {
            // If the hidden state cannot be asked, the item counts as hidden.
            return false;
        }
    };
    // Saving a copy needs focus on top of data. It is kept apart so that a loss of focus alone
    // does not fail the gate of an item already on view.
    const auto focused = [gate] { return !gate || gate->appHasForegroundFocus(); };
    actionToken_ = std::make_shared<int>(0);
    notice_.reset();
    notify();
    std::exception_ptr failure;
    try {
        if (photo) {
            BitchatImageFactory factory = [self, port, data, focused, saveLabel, messageId, noise, outgoing, persona,
                                           peer, conversation, revision](AppServices &services) {
                BitchatImageController::Inputs inputs;
                SaveDialog *dialog = services.contains<SaveDialog>() ? &services.read<SaveDialog>() : nullptr;
                inputs.saveCopy = [dialog, data, focused, saveLabel](wendl::BitchatImageClip clip,
                                                                     std::function<bool()> current) -> QCoro::Task<bool> {
                    if (!dialog) {
                        co_return false;
                    }
                    co_return co_await saveExport(*dialog, clip.content(), QStringLiteral("Wendloper-photo.jpg"),
                                                  saveLabel, [data, focused, current] {
                                                      return data() && current() && focused();
                                                  });
                };
                inputs.gate = data;
                inputs.load = [port, messageId, noise, outgoing, persona](std::function<bool()> current)
                    -> QCoro::Task<std::optional<wendl::BitchatImageClip>> {
                    co_return co_await port->storedImage(messageId, noise, outgoing, persona, std::move(current));
                };
                if (revision) {
                    inputs.onDisplayed = [self, port, data, peer, messageId, conversation,
                                          revision](std::function<bool()> current) -> QCoro::Task<> {
                        // Displaying a photo marks it read only while the port still reports the
                        // revision taken at opening, so a message that has changed since is not
                        // marked by this showing. The same test goes with the call, to be asked
                        // again there.
                        const auto seen = [self, port, data, current, peer, messageId, conversation, revision] {
                            return self && data() && current() && self->conversation_ == conversation &&
                                   port->receivedMediaRevision(peer, messageId, true) == revision;
                        };
                        if (seen()) {
                            co_await port->readImage(peer, messageId, seen);
                        }
                    };
                }
                inputs.isPublic = false;
                return std::make_shared<BitchatImageController>(std::move(inputs),
                                                                services.read<MessageRepository>().historyGuards());
            };
            co_await showBitchatImage(self.data(), title, port->mediaRuntime(), std::move(factory),
                                      [surfaceHeld, data] { return surfaceHeld() && data(); });
        } else {
            BitchatVoicePreviewFactory factory = [port, data, focused, saveLabel, messageId, noise, outgoing,
                                                  persona](AppServices &services) {
                SaveDialog *dialog = services.contains<SaveDialog>() ? &services.read<SaveDialog>() : nullptr;
                BitchatVoicePreviewController::Save save = [dialog, data, focused, saveLabel](
                                                               wendl::BitchatVoiceClip clip,
                                                               std::function<bool()> current) -> QCoro::Task<bool> {
                    if (!dialog) {
                        co_return false;
                    }
                    co_return co_await saveExport(*dialog, clip.content(), QStringLiteral("Wendloper-voice.m4a"),
                                                  saveLabel, [data, focused, current] {
                                                      return data() && current() && focused();
                                                  });
                };
                BitchatVoicePreviewController::Load load = [port, messageId, noise, outgoing, persona](
                                                               std::function<bool()> current)
                    -> QCoro::Task<std::optional<wendl::BitchatVoiceClip>> {
                    co_return co_await port->storedVoice(messageId, noise, outgoing, persona, std::move(current));
                };
                // Playing a clip does not mark it read.
                return std::make_shared<BitchatVoicePreviewController>(
                    std::move(save), services.read<MessageRepository>().historyGuards(), std::move(load),
                    createBitchatVoiceOutput(), data);
            };
            co_await showBitchatVoicePreview(self.data(), title, port->mediaRuntime(), std::move(factory),
                                             [surfaceHeld, data] { return surfaceHeld() && data(); });
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || disposed_) {
        co_return;
    }
    // An item that was blocked or hidden meanwhile may no longer be shown, and its failure is then
    // neither logged nor put up as a notice.
    if (failure && data()) {
        qCWarning(lcPages).noquote() << "A Bitchat private media item failed to open:"
                                     << wendl::describeException(failure);
        notice_ = texts().error_generic();
    }
    actionToken_.reset();
    _changed();
}

void BitchatPrivatePage::retryDraft(const QString &kind)
{
    if (const std::optional<BitchatPrivateDraftKind> which = draftKind(kind)) {
        if (conversation_ && canPerform()) {
            wendl::runDetached(draftBody(*which, true), QStringLiteral("Bitchat private draft"));
        }
    }
}

void BitchatPrivatePage::cancelDraft(const QString &kind)
{
    if (const std::optional<BitchatPrivateDraftKind> which = draftKind(kind)) {
        if (conversation_ && canPerform()) {
            wendl::runDetached(draftBody(*which, false), QStringLiteral("Bitchat private draft"));
        }
    }
}

// retry doubles as the sending flag, so sending a draft again needs a visible runtime while
// cancelling does not. A cancelled text returns to the composer if the port no longer holds it,
// the conversation is the same and nothing new has been typed. If admissionMark moved, something
// was admitted and the composer is emptied.
QCoro::Task<> BitchatPrivatePage::draftBody(BitchatPrivateDraftKind kind, bool retry)
{
    const QPointer<BitchatPrivatePage> self(this);
    const BitchatPrivateSnapshot read = snapshot();
    if (!read.hasOutbox) {
        co_return;
    }
    const std::shared_ptr<const void> conversation = conversation_;
    const std::shared_ptr<const void> mark = read.admissionMark;
    const std::optional<QString> text = read.textDraft;
    const QString peer = peerId_;
    co_await _perform(
        [self, peer, kind, retry](Action action) -> QCoro::Task<> {
            if (self) {
                co_await self->port_->draft(peer, kind, retry, action);
            }
        },
        true, retry);
    if (!self || disposed_) {
        co_return;
    }
    const BitchatPrivateSnapshot after = snapshot();
    if (kind == BitchatPrivateDraftKind::text && !retry && conversation_ == conversation &&
        after.conversation == conversation && after.conversationCurrent && !after.textDraft && text &&
        draft_.isEmpty()) {
        setDraft(*text);
    }
    if (after.admissionMark != mark) {
        setDraft(QString());
    }
}

// older_ belongs to the page on screen and is replaced by the next load, so each call goes one
// page further back. A thread of 600 rows allows two steps, through pages of 256, 256 and 88 rows;
// the short one offers no further step. An empty before_ stands for the newest page, to which
// lastPage returns.
void BitchatPrivatePage::previousPage()
{
    if (!surface() || !older_) {
        return;
    }
    before_ = older_;
    _changed();
}

void BitchatPrivatePage::lastPage()
{
    if (!surface() || !before_) {
        return;
    }
    before_.reset();
    _changed();
}

// Starts a new epoch along with the reload, so rows whose reading was refused in this one are
// tried again too.
void BitchatPrivatePage::retry()
{
    if (!surface()) {
        return;
    }
    ++readEpoch_;
    _changed();
}

// Leaves the persona out, so the new page is not bound to the historical one and can take it from
// the conversation it finds. The noise is passed on because the peer is the same.
void BitchatPrivatePage::openNew(QObject *context)
{
    const BitchatPrivateShown shown = decided();
    if (!shown.newConversation || !shown.newEnabled) {
        return;
    }
    openBitchatPrivate(context, BitchatPrivateOpening{peerId_, nickname_, std::nullopt, noise_});
}

BitchatPrivateShown BitchatPrivatePage::decided() const
{
    const BitchatPrivateSnapshot read = snapshot();
    return decided(read, shownRows(read.account));
}

BitchatPrivateShown BitchatPrivatePage::decided(const BitchatPrivateSnapshot &read,
                                                const std::vector<BitchatPrivateRow> &shown) const
{
    // Between a change in the port and the next _changed, the snapshot can hold another
    // conversation than the page follows. Its consent, drafts and pending choice are then left
    // out, and the consent stays at none.
    const bool shownConversation = conversation_ && read.conversation == conversation_;
    BitchatPrivateInputs in;
    in.identityKnown = persona_ && noise_;
    in.noiseKnown = noise_.has_value();
    in.historical = historical(read);
    in.loaded = loaded_;
    in.loadFailed = loadFailed_;
    in.notice = notice_;
    in.busy = busy();
    in.hasRecorder = hasMicrophone();
    in.surface = surface();
    in.readCapture = readCaptureHolds();
    in.running = read.running;
    in.canBeVisible = read.canBeVisible;
    in.canUseImages = read.canUseImages;
    if (shownConversation) {
        in.consent = read.consent;
        in.conversationCurrent = read.conversationCurrent;
        in.requested = read.requested;
        in.pendingChoice = read.pendingChoice;
        in.hasOutbox = read.hasOutbox;
        in.textDraft = read.textDraft.has_value();
        in.voiceDraft = read.voiceDraft;
        in.imageDraft = read.imageDraft;
    }
    in.deciding = deciding_;
    in.incomingShown = bitchatPrivateFirstIncoming(shown).has_value();
    in.incomingRow = bitchatPrivateFirstIncoming(rows_).has_value();
    in.hasModeration = moderation_.has_value();
    in.blocked = moderation_ && moderation_->blocked;
    in.muted = moderation_ && moderation_->muted;
    in.moderationPending = moderation_ && moderation_->pending;
    in.connecting = read.connecting;
    in.startFailed = read.startFailed;
    in.older = older_.has_value();
    in.before = before_.has_value();
    return decideBitchatPrivate(in, texts());
}

QVariantMap BitchatPrivatePage::view() const
{
    const BitchatPrivateSnapshot read = snapshot();
    return view(read, shownRows(read.account));
}

// Gathers what QML binds to besides the cards and the sheet, labels included. notify compares the
// whole map with the last one, so a value that differs on each call would emit changed each time.
// mediaBuild is part of it, so a new generation alone is a change.
QVariantMap BitchatPrivatePage::view(const BitchatPrivateSnapshot &read, const std::vector<BitchatPrivateRow> &rows) const
{
    const BitchatPrivateShown shown = decided(read, rows);
    QVariantMap view{
        {QStringLiteral("title"), nickname_.isEmpty() ? QStringLiteral("Bitchat") : nickname_},
        {QStringLiteral("heading"), QString::fromUtf16(kBitchatPrivateHeading) + texts().unverifiedContact()},
        {QStringLiteral("requestView"), shown.requestView},
        {QStringLiteral("moderationButtons"), shown.moderationButtons},
        {QStringLiteral("moderationEnabled"), shown.moderationEnabled},
        {QStringLiteral("blockLabel"), shown.blockLabel},
        {QStringLiteral("muteLabel"), shown.muteLabel},
        {QStringLiteral("visibilityNotice"), shown.visibilityNotice},
        {QStringLiteral("notice"), shown.notice},
        {QStringLiteral("moderationRetry"), shown.moderationRetry},
        {QStringLiteral("decisionRetry"), shown.decisionRetry},
        {QStringLiteral("retryEnabled"), shown.retryEnabled},
        {QStringLiteral("previousPage"), shown.previousPage},
        {QStringLiteral("lastPage"), shown.lastPage},
        {QStringLiteral("voiceDraft"), shown.voiceDraft},
        {QStringLiteral("imageDraft"), shown.imageDraft},
        {QStringLiteral("textDraft"), shown.textDraft},
        {QStringLiteral("textDraftLines"),
         shown.textDraft ? bitchatTextLinesForQml(read.textDraft.value_or(QString())) : QVariantList()},
        {QStringLiteral("draftEnabled"), shown.draftEnabled},
        {QStringLiteral("start"), shown.start},
        {QStringLiteral("startLabel"), shown.startLabel},
        {QStringLiteral("startEnabled"), shown.startEnabled},
        {QStringLiteral("startError"), shown.startError},
        {QStringLiteral("newConversation"), shown.newConversation},
        {QStringLiteral("newEnabled"), shown.newEnabled},
        {QStringLiteral("acceptAgain"), shown.acceptAgain},
        {QStringLiteral("acceptAgainEnabled"), shown.acceptAgainEnabled},
        {QStringLiteral("composer"), shown.composer},
        {QStringLiteral("composerEnabled"), shown.composerEnabled},
        {QStringLiteral("photoButton"), shown.photoButton},
        {QStringLiteral("photoEnabled"), shown.photoEnabled},
        {QStringLiteral("recordVoice"), shown.recordVoice},
        {QStringLiteral("mediaBuild"), int(generation_)},
        {QStringLiteral("busy"), busy()},
        {QStringLiteral("noticeTitle"), texts().bitchatTextNotice()},
        {QStringLiteral("externalNotice"), texts().bitchatExternalNotice()},
        {QStringLiteral("retryLabel"), texts().retryAction()},
        {QStringLiteral("choiceFailure"), texts().bitchatLocalChoiceFailure()},
        {QStringLiteral("previousPageLabel"), texts().previousPage()},
        {QStringLiteral("lastPageLabel"), texts().lastPage()},
        {QStringLiteral("voiceLabel"), texts().voiceMessageLabel()},
        {QStringLiteral("photoLabel"), texts().socialProfilePhoto()},
        {QStringLiteral("pendingLabel"), texts().messagePendingLabel()},
        {QStringLiteral("draftError"), texts().error_generic()},
        {QStringLiteral("retrySendingLabel"), texts().retryMessageAction()},
        {QStringLiteral("cancelLabel"), texts().cancel()},
        {QStringLiteral("newLabel"), texts().newConversation()},
        {QStringLiteral("startConversationLabel"), texts().startConversation()},
        {QStringLiteral("composerHint"), texts().messageInputHint()},
        {QStringLiteral("photoTip"), texts().socialProfileChoosePhoto()},
        {QStringLiteral("actionsLabel"), texts().messageActions()},
        {QStringLiteral("connectionText"), texts().error_connection()},
    };
    return view;
}

std::vector<BitchatPrivateCard> BitchatPrivatePage::cards(const BitchatPrivateSnapshot &read,
                                                          const std::vector<BitchatPrivateRow> &shown) const
{
    std::vector<BitchatPrivateCard> cards;
    cards.reserve(shown.size());
    const bool busyNow = busy();
    for (const BitchatPrivateRow &row : shown) {
        cards.push_back(bitchatPrivateCard(row, read.canUseImages, busyNow, texts()));
    }
    return cards;
}

QString BitchatPrivatePage::contentIdOf(const BitchatPrivateRow &row) const
{
    return contentIdOf(row, snapshot().account);
}

// The id comes from the account, persona, noise, direction and message id. The first three are the
// key of the cache in rowContentIds, and the other two come with the row.
QString BitchatPrivatePage::contentIdOf(const BitchatPrivateRow &row, const QString &account) const
{
    if (!port_ || !persona_ || !noise_) {
        return {};
    }
    return port_->contentId(account, *persona_, *noise_, row.outgoing, row.messageId);
}

std::vector<BitchatPrivateRow> BitchatPrivatePage::shownRows() const
{
    return shownRows(snapshot().account);
}

// The ids are cached, but whether one is hidden is asked on each call, so hiding takes effect at
// the next notify. A row is also left out when the port fails to answer.
std::vector<BitchatPrivateRow> BitchatPrivatePage::shownRows(const QString &account) const
{
    std::vector<BitchatPrivateRow> shown;
    if (!port_ || !persona_ || !noise_) {
        return shown;
    }
    const std::vector<std::optional<QString>> &ids = rowContentIds(account);
    shown.reserve(rows_.size());
    for (std::size_t at = 0; at < rows_.size(); ++at) {
        const std::optional<QString> &id = ids[at];
        if (!id || !asks([&] { return !port_->isHidden(*id); })) {
            continue;
        }
        shown.push_back(rows_[at]);
    }
    return shown;
}

// persona_ and noise_ must be set, which shownRows tests first. The ids match rows_ by position,
// and the cache is tested by account, persona, noise and the number of rows. Replacing 256 rows by
// 256 others would not be noticed, so code that changes rows_ must call forgetContentIds.
const std::vector<std::optional<QString>> &BitchatPrivatePage::rowContentIds(const QString &account) const
{
    const ContentIdsFor made{account, *persona_, *noise_};
    if (contentIdsFor_ == made && rowContentIds_.size() == rows_.size()) {
        return rowContentIds_;
    }
    rowContentIds_.clear();
    rowContentIds_.reserve(rows_.size());
    for (const BitchatPrivateRow &row : rows_) {
        std::optional<QString> id;
        try {
            id = contentIdOf(row, account);
        } catch (...) {
            // A row whose id cannot be made is not shown, as a hidden one.
        }
        rowContentIds_.push_back(std::move(id));
    }
    contentIdsFor_ = made;
    return rowContentIds_;
}

void BitchatPrivatePage::forgetContentIds()
{
    rowContentIds_.clear();
    contentIdsFor_.reset();
}

bool BitchatPrivatePage::sheetCheck() const
{
    if (!sheet_) {
        return false;
    }
    return sheetCheck(shownRows());
}

// The sheet holds while the thread is what it was at opening and its row is still shown, wherever
// it now stands in the list. The body is compared too, so that a choice does not act on another
// text than the one the user saw. Once failed is set the answer stays no.
bool BitchatPrivatePage::sheetCheck(const std::vector<BitchatPrivateRow> &shown) const
{
    if (!sheet_ || sheet_->failed || disposed_ || !asks(sheet_->capture) || persona_ != sheet_->persona ||
        noise_ != sheet_->noise || conversation_ != sheet_->conversation) {
        return false;
    }
    const BitchatPrivateRow &opened = sheet_->row;
    return std::any_of(shown.begin(), shown.end(), [&](const BitchatPrivateRow &row) {
        return row.sequence == opened.sequence && row.messageId == opened.messageId &&
               row.outgoing == opened.outgoing && row.body == opened.body;
    });
}

// sheetToken_ marks an open sheet, so a second one is not opened over it. The sheet keeps copies
// of the row and of the state it depends on, so a reload may replace rows_ beneath it. A sequence
// that is not among the shown rows opens nothing.
void BitchatPrivatePage::openActions(qlonglong sequence)
{
    if (busy() || !surface() || !readCaptureHolds() || sheetToken_) {
        return;
    }
    for (const BitchatPrivateRow &row : shownRows()) {
        if (row.sequence != sequence) {
            continue;
        }
        Sheet opened;
        opened.row = row;
        opened.generation = generation_;
        opened.capture = readCapture_;
        opened.persona = persona_;
        opened.noise = noise_;
        opened.conversation = conversation_;
        sheet_ = std::move(opened);
        sheetToken_ = std::make_shared<int>(0);
        notify();
        return;
    }
}

QVariantMap BitchatPrivatePage::sheet() const
{
    if (!sheet_ || !sheetToken_) {
        return {{QStringLiteral("open"), false}};
    }
    const BitchatPrivateSnapshot read = snapshot();
    return sheet(read, shownRows(read.account));
}

QVariantMap BitchatPrivatePage::sheet(const BitchatPrivateSnapshot &read, const std::vector<BitchatPrivateRow> &shown) const
{
    if (!sheet_ || !sheetToken_) {
        return {{QStringLiteral("open"), false}};
    }
    const QString copy = ToolkitMenuLabels::of(AppLocale::parse(texts().localeName()).value_or(AppLocale(u"en"))).copy;
    const QVariantList entries = bitchatPrivateActions(
        sheet_->row, read.consent == BitchatPrivateConsent::accepted && conversation_ == read.conversation,
        noise_.has_value(), moderation_ && moderation_->blocked, texts(), copy);
    // A sheet that has lost its row or the surface stays open, disabled and with an error text,
    // until it is closed.
    const bool enabled = !sheet_->taps.chosen() && surface() && sheetCheck(shown);
    return {
        {QStringLiteral("open"), true},
        {QStringLiteral("title"), nickname_.isEmpty() ? QStringLiteral("Bitchat") : nickname_},
        {QStringLiteral("entries"), sheet_->taps.shown(entries)},
        {QStringLiteral("confirming"), sheet_->taps.confirming()},
        {QStringLiteral("confirmText"), sheet_->taps.confirming() ? texts().blockUserConfirm() : QString()},
        {QStringLiteral("enabled"), enabled},
        {QStringLiteral("errorText"), enabled ? QString() : texts().error_connection()},
        {QStringLiteral("cancelLabel"), texts().cancel()},
        {QStringLiteral("generation"), int(sheet_->taps.generation())},
    };
}

// A tile is made at its first tap and kept, so a second tap finds it done and is ignored. A tap
// built in an older generation for which no tile exists is dropped before it can make one.
void BitchatPrivatePage::sheetTap(const QString &id, int builtIn)
{
    if (!sheet_ || !sheetToken_) {
        return;
    }
    Sheet &open = *sheet_;
    auto found = std::find_if(open.tiles.begin(), open.tiles.end(), [&](const BitchatPrivateSheetTaps::Tile &tile) {
        return tile.id == id && tile.builtIn == std::uint64_t(builtIn);
    });
    if (found == open.tiles.end()) {
        if (std::uint64_t(builtIn) != open.taps.generation()) {
            return;
        }
        open.tiles.push_back(open.taps.tile(id));
        found = open.tiles.end() - 1;
    }
    const bool check = sheetCheck();
    // A single failed check is remembered, and sheetCheck refuses from then on even if the row
    // comes back. Cancel still passes in taps.
    if (!check) {
        open.failed = true;
    }
    const BitchatPrivateSheetTaps::Answer answer = open.taps.tap(*found, surface(), check);
    if (answer == BitchatPrivateSheetTaps::Answer::confirm) {
        notify();
        return;
    }
    if (answer != BitchatPrivateSheetTaps::Answer::chosen) {
        notify();
        return;
    }
    // The choice runs a frame after the sheet closed, while the page is still where it was.
    const std::shared_ptr<const void> token = sheetToken_;
    const std::optional<QString> chosen = id == u"cancel" ? std::nullopt : std::optional<QString>(id);
    const std::uint64_t generation = generation_;
    const BitchatPrivateRow row = open.row;
    notify();
    QTimer::singleShot(0, this, [self = QPointer<BitchatPrivatePage>(this), token, chosen, generation, row] {
        if (!self || self->disposed_) {
            return;
        }
        // Worked out before the reset below, because sheetCheck needs sheet_ to be there. The
        // token is compared since this sheet may have been closed, and another opened, in the
        // meantime.
        const bool run = chosen && self->sheetToken_ == token && self->sheetCheck() &&
                         self->generation_ == generation && self->surface();
        if (self->sheetToken_ == token) {
            self->sheetToken_.reset();
            self->sheet_.reset();
        }
        ++self->readEpoch_;
        self->notify();
        if (run) {
            self->messageAction(row, *chosen);
        }
    });
}

void BitchatPrivatePage::closeSheet()
{
    if (!sheetToken_) {
        return;
    }
    sheetToken_.reset();
    sheet_.reset();
    // No line is marked read while a sheet is open, so the rows get a new try now.
    ++readEpoch_;
    notify();
}

namespace {
QQuickItem *findLine(QQuickItem *item, const QString &name);
}

// Shows the bar and then looks up its drawn item, to register the area it covers: lines beneath it
// must not count as seen. The area of an earlier bar is dropped first. If no visible item is
// found, the bar is shown but nothing is registered.
void BitchatPrivatePage::showFeedback(const SnackBar &bar)
{
    if (!ui_) {
        return;
    }
    dropFeedback();
    ui_->show(bar);
    auto *viewport = qobject_cast<QQuickItem *>(viewport_.data());
    QQuickWindow *window = viewport ? viewport->window() : nullptr;
    QQuickItem *root = window ? window->contentItem() : nullptr;
    // Starts from the content item's parent where it has one, so that items beside the content
    // item are searched too.
    QQuickItem *shown = root ? findLine(root->parentItem() ? root->parentItem() : root, QStringLiteral("snackBar")) : nullptr;
    if (!shown || !shown->isVisible()) {
        return;
    }
    feedbackBar_ = shown;
    const QPointer<QQuickItem> held = shown;
    // Worked out each time it is asked, in the global coordinates that globalBox uses as well, and
    // none once the bar is hidden or gone.
    ui_->addBitchatOcclusion(this, [held]() -> std::optional<QRectF> {
        if (!held || !held->isVisible() || !held->window()) {
            return std::nullopt;
        }
        return QRectF(held->mapToGlobal(QPointF(0, 0)), held->size());
    });
    // Gone or replaced by another page's: the area covers nothing any more.
    feedbackSubscription_ = connect(shown, &QQuickItem::visibleChanged, this, [this] {
        if (!feedbackBar_ || !feedbackBar_->isVisible()) {
            dropFeedback();
        }
    });
}

void BitchatPrivatePage::dropFeedback()
{
    disconnect(feedbackSubscription_);
    if (feedbackBar_ && ui_) {
        ui_->removeBitchatOcclusion(this);
    }
    feedbackBar_.clear();
}

void BitchatPrivatePage::setViewport(QObject *viewport)
{
    viewport_ = viewport;
    ++readEpoch_;
    _scheduleRead();
}

// Keeps at most one pass pending. Calls that find one only note the epoch and the wish for a
// frame, which the pending pass then sees. The epoch is noted before the early return, so notify
// takes it as dealt with. The wish for a frame stays until a pass has run, and without a window to
// wait for the pass runs from a zero timer.
void BitchatPrivatePage::_scheduleRead(bool afterFrame)
{
    readEpochScheduled_ = readEpoch_;
    framePending_ = framePending_ || afterFrame;
    if (readScheduled_ || disposed_ || !services_) {
        return;
    }
    readScheduled_ = true;
    // After the next frame, when the thread is laid out as it is shown. Without a change since,
    // the frame on screen is the one to read, and asking for another would draw it again.
    auto *viewport = qobject_cast<QQuickItem *>(viewport_.data());
    QQuickWindow *window = framePending_ && viewport ? viewport->window() : nullptr;
    // waited is fixed when the pass is scheduled. If a later call wished for a frame while this
    // pass was pending without one, the pass schedules itself again and does not judge lines that
    // are not drawn yet.
    const auto run = [self = QPointer<BitchatPrivatePage>(this), waited = window != nullptr] {
        if (!self) {
            return;
        }
        self->readScheduled_ = false;
        auto *shown = qobject_cast<QQuickItem *>(self->viewport_.data());
        if (self->framePending_ && !waited && shown && shown->window()) {
            // Rebuilt meanwhile: its frame first.
            self->_scheduleRead();
            return;
        }
        self->framePending_ = false;
        self->_markVisible();
    };
    if (window) {
        // Shared with the slot so that it can disconnect itself after one frame. frameSwapped may
        // be emitted on the render thread, and the queued connection brings the slot to this
        // object's thread. update() asks for the frame, which an idle window would not draw.
        auto connection = std::make_shared<QMetaObject::Connection>();
        *connection = connect(window, &QQuickWindow::frameSwapped, this, [connection, run] {
            QObject::disconnect(*connection);
            run();
        }, Qt::QueuedConnection);
        window->update();
        return;
    }
    QTimer::singleShot(0, this, run);
}

namespace {

// Goes depth first, so an item answers before its children and the first of several equal names
// wins. A line whose delegate is not built is not found.
QQuickItem *findLine(QQuickItem *item, const QString &name)
{
    if (!item) {
        return nullptr;
    }
    if (item->objectName() == name) {
        return item;
    }
    const QList<QQuickItem *> children = item->childItems();
    for (QQuickItem *child : children) {
        if (QQuickItem *found = findLine(child, name)) {
            return found;
        }
    }
    return nullptr;
}

// None for an item that is hidden, has no size or is in no window, so that it cannot pass for one
// in view. Global coordinates make the viewport comparable with areas such as the snack bar's.
std::optional<QRectF> globalBox(const QQuickItem *item)
{
    if (!item || !item->window() || item->width() <= 0 || item->height() <= 0 || !item->isVisible()) {
        return std::nullopt;
    }
    return QRectF(item->mapToGlobal(QPointF(0, 0)), item->size());
}

} // namespace

// False as soon as something is missing: the viewport's box, a drawn item with this key or the
// expected type. What counts as painted is left to BitchatPrivateLine, which gets the viewport's
// box and a test for whether anything covers the text.
bool BitchatPrivatePage::_painted(const QString &key) const
{
    auto *viewport = qobject_cast<QQuickItem *>(viewport_.data());
    const std::optional<QRectF> bounds = globalBox(viewport);
    QQuickItem *line = bounds ? findLine(viewport, key) : nullptr;
    if (!line) {
        return false;
    }
    // Positioners place their children when polished: settle the line's place first.
    QList<QQuickItem *> chain;
    for (QQuickItem *at = line; at && at != viewport; at = at->parentItem()) {
        // Prepending puts the outermost item first. Polishing a parent can move its children, so
        // the other order could leave the line with an outdated place.
        chain.prepend(at);
    }
    for (QQuickItem *at : chain) {
        at->ensurePolished();
    }
    auto *laidOut = qobject_cast<BitchatPrivateLine *>(line);
    if (!laidOut) {
        return false;
    }
    return laidOut->painted(*bounds, [this](const QRectF &inside) { return !ui_ || ui_->isBitchatTextUncovered(inside); });
}

// Asks the port to mark incoming text as read once at least one of its lines is painted, and only
// on the surface, without an open sheet and in an accepted conversation. It walks rows_ and not
// the shown rows: a hidden row has no card, so no line of it is found. Media rows have no keys and
// are passed over.
void BitchatPrivatePage::_markVisible()
{
    if (!surface() || sheetToken_ || !conversation_ || !port_) {
        return;
    }
    const BitchatPrivateSnapshot read = snapshot();
    if (read.conversation != conversation_ || read.consent != BitchatPrivateConsent::accepted) {
        return;
    }
    const std::uint64_t n = generation_;
    const std::uint64_t e = readEpoch_;
    const QPointer<BitchatPrivatePage> self(this);
    const std::shared_ptr<const void> conversation = conversation_;
    for (const BitchatPrivateRow &row : std::as_const(rows_)) {
        if (row.outgoing) {
            continue;
        }
        const QString id = row.messageId;
        const QStringList keys = bitchatPrivateLineKeys(row);
        const std::shared_ptr<const void> revision = keys.isEmpty() ? nullptr : port_->receivedRevision(peerId_, id);
        if (!revision) {
            continue;
        }
        const auto anyPainted = [self, keys] {
            return self && std::any_of(keys.begin(), keys.end(), [&](const QString &key) { return self->_painted(key); });
        };
        if (!anyPainted() || reading_.count(id)) {
            continue;
        }
        const auto attempted = readAttempts_.find(id);
        // One attempt per message, revision and epoch. Otherwise each pass would repeat a refused
        // request; a scroll, a return to the page or a new revision allows another.
        if (attempted != readAttempts_.end() && attempted->second.first == revision && attempted->second.second == e) {
            continue;
        }
        readAttempts_[id] = {revision, e};
        reading_.insert(id);
        const QString peer = peerId_;
        // Goes to the port along with the request, so it can be asked again after a wait. It looks
        // for the painted line anew and does not reuse the answer from above.
        const auto visible = [self, n, conversation, peer, id, revision, anyPainted] {
            return self && !self->disposed_ && self->surface() && !self->sheetToken_ && self->generation_ == n &&
                   self->conversation_ == conversation && self->port_->receivedRevision(peer, id) == revision &&
                   anyPainted();
        };
        // Starts out as a settled refusal, so if the port throws, onSettled below still runs and
        // takes the id out of reading_.
        wendl::Future<BitchatPrivateReadAnswer> done =
            wendl::Future<BitchatPrivateReadAnswer>::ready(BitchatPrivateReadAnswer::refused);
        try {
            done = port_->read(peer, id, visible);
        } catch (...) {
        }
        done.onSettled([self, id, revision, e, done] {
            if (!self) {
                return;
            }
            self->reading_.erase(id);
            // A busy answer is no attempt: the next pass asks again.
            if (!done.hasError() && done.result() == BitchatPrivateReadAnswer::busy) {
                const auto attempt = self->readAttempts_.find(id);
                // Erases only the attempt this request made; one recorded since with another
                // revision or epoch stays.
                if (attempt != self->readAttempts_.end() && attempt->second.first == revision &&
                    attempt->second.second == e) {
                    self->readAttempts_.erase(attempt);
                }
                self->_scheduleRead();
            }
        });
    }
}

// Runs after the sheet has closed, so the surface and the capture are tested once more. An id that
// is not known here does nothing.
void BitchatPrivatePage::messageAction(const BitchatPrivateRow &row, const QString &id)
{
    if (!surface() || !readCaptureHolds()) {
        return;
    }
    const QPointer<BitchatPrivatePage> self(this);
    if (id == u"copy") {
        const std::uint64_t generation = generation_;
        if (QClipboard *clipboard = QGuiApplication::clipboard()) {
            clipboard->setText(row.body);
        }
        if (ui_ && generation_ == generation && surface()) {
            showFeedback(SnackBar{QString(), texts().messageCopied()});
        }
        return;
    }
    if (id == u"block" || id == u"unblock") {
        moderate(id == u"block", std::nullopt);
        return;
    }
    if (id == u"retry") {
        if (!conversation_ || !snapshot().hasOutbox) {
            return;
        }
        // Copied out because row is a reference that need not live as long as the operation.
        const QString peer = peerId_;
        const int type = row.messageType;
        const QString messageId = row.messageId;
        performDetached(
            [self, peer, type, messageId](Action action) -> QCoro::Task<> {
                if (self) {
                    co_await self->port_->retryMessage(peer, type, messageId, action);
                }
            },
            true, true, "Bitchat private retry");
        return;
    }
    if ((id == u"hide" || id == u"report") && persona_ && noise_) {
        const QString contentId = contentIdOf(row);
        const std::uint64_t generation = generation_;
        const auto hidden = std::make_shared<bool>(false);
        // The task gets its values as parameters and captures nothing. Parameters are copied into
        // the coroutine's frame, while captures would stay in the lambda object, which is gone
        // after this statement. hidden is shared with the inner operation and tells whether the
        // port carried out the hiding, since _perform does not pass a failure on.
        wendl::runDetached(
            [](QPointer<BitchatPrivatePage> self, QString contentId, std::uint64_t generation,
               std::shared_ptr<bool> hidden) -> QCoro::Task<> {
                co_await self->_perform(
                    [self, contentId, hidden](Action action) -> QCoro::Task<> {
                        if (self && action->claim()) {
                            co_await self->port_->hide(contentId, true);
                            *hidden = true;
                        }
                    },
                    false, false);
                if (!self || self->disposed_ || !*hidden || self->generation_ != generation || !self->surface() ||
                    !self->ui_) {
                    co_return;
                }
                SnackBar bar{QString(), self->texts().communityReportQueued()};
                // The bar stays because its action is the way to take the hiding back. That works
                // only while the generation is the one the hiding started in, so after a change of
                // thread or route the button does nothing.
                bar.untilDismissed = true;
                bar.action = SnackBarAction{self->texts().cancel(), [self, contentId, generation] {
                                                if (!self || !self->surface() || self->generation_ != generation) {
                                                    return;
                                                }
                                                self->performDetached(
                                                    [self, contentId](Action action) -> QCoro::Task<> {
                                                        if (self && action->claim()) {
                                                            co_await self->port_->hide(contentId, false);
                                                        }
                                                    },
                                                    false, false, "Bitchat private undo hide");
                                            }};
                self->showFeedback(bar);
                self->_changed();
            }(self, contentId, generation, hidden),
            QStringLiteral("Bitchat private hide"));
    }
}

} // namespace wendloper
