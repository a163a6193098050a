/*
 * Drives the Bitchat on/off choice, its nickname editor and the information variant of the same
 * choice. State flows one way: changes in the runtime, the mode service, the lifecycle or the page
 * emit changed, and view() then gathers fresh inputs and lets a pure function decide everything
 * shown. User actions start detached coroutines on the mode service. Each of them carries the
 * generation it began in, and leaving the page or the foreground raises that number, so late
 * results no longer touch the page's state.
 */
#include "view/widgets/bitchat/bitchat_choice.h"

#include "l10n/generated/app_localizations.h"
#include "platform/application_state.h"
#include "platform/foreground_gate.h"
#include "platform/haptics.h"
#include "service/account/login_controller.h"
#include "service/bitchat/bitchat_mode_runtime.h"
#include "service/core/app_services.h"
#include "view/widgets/widgets_log.h"
#include "view/widgets/nickname_text_helper.h"
#include "view/widgets/page_model.h"

#include "core/async.h"
#include "features/social/nickname_rules.h"

#include <QPointer>

namespace wendloper {

namespace {

// Gives null for a service that is not registered, which lets callers treat it as optional.
template<typename T>
std::shared_ptr<T> registered(const AppServices &services)
{
    return services.contains<T>() ? services.readShared<T>() : nullptr;
}

} // namespace

// Used both for checking while typing and for saving, so the name that was checked is the one that
// gets stored.
QString bitchatChoiceName(const QString &typed)
{
    return wendl::sanitizeNickname(typed, std::nullopt);
}

bool validBitchatChoiceName(const QString &cleaned)
{
    // The limit counts UTF-8 bytes, not characters: ten letters "ä" take 20 bytes.
    return !cleaned.isEmpty() && cleaned.toUtf8().size() <= BitchatModeService::kMaxNicknameBytes;
}

// Works on its arguments alone and asks no service, so each state of the page can be reproduced
// from a set of inputs. The flags computed first depend on one another in this order.
BitchatChoiceView decideBitchatChoice(const BitchatChoiceInputs &in, const AppLocalizations &t)
{
    BitchatChoiceView v;
    // A choice stays pending after its storing failed, so pending alone does not mean that saving
    // is still going on.
    const bool saving = in.pending && !in.serviceFailure;
    // A pending choice wins over the stored one: stored on with pending off counts as off.
    const bool shownChoice = in.pending ? in.pendingEnabled : in.storedEnabled;
    v.busy = in.loading || in.reading || saving;
    v.failed = in.serviceFailure || in.failureMarked;
    // Set while switching off is under way or has failed, not when the choice is simply off and at
    // rest.
    v.turningOff = in.loaded && !shownChoice && (in.reading || saving || v.failed);
    v.readFailed = !in.loaded && v.failed;
    v.interactive = in.current && in.loaded && !v.busy;
    // The information variant is shown while the information is still pending. Turning off or a
    // failed first read keeps it up beyond that, so that progress, failure and retry stay visible.
    v.shown = in.shownRuntime && (!in.information || in.informationPending || v.turningOff || v.readFailed);
    // A fresh view is returned so that flags already set above, such as busy, do not reach a page
    // that shows nothing.
    if (!v.shown) {
        return BitchatChoiceView();
    }
    const QString seenAs = in.visible ? t.bitchatVisibleNotice() : t.bitchatInvisibleNotice();
    if (!in.information) {
        v.subtitle = !in.discoverable && in.enabled ? t.bitchatInvisibleNotice() : t.bitchatTextNotice();
        // During a read, a save or a failure the switch shows the choice itself, otherwise the
        // mode in force. With stored on and pending off, it shows off while the save is still
        // running.
        v.switchChecked = in.loaded && (in.reading || saving || v.failed ? shownChoice : in.enabled);
        v.switchEnabled = v.interactive;
        // The name row and the editor exclude each other, and neither appears before the stored
        // choice is known.
        if (in.loaded && !in.editing) {
            v.nameRowShown = true;
            v.nameText = isolatedNickname(in.nickname);
            v.nameRowEnabled = v.interactive;
        } else if (in.loaded) {
            v.editorShown = true;
            v.fieldEnabled = v.interactive;
            const QString cleaned = bitchatChoiceName(in.typedName);
            const bool valid = validBitchatChoiceName(cleaned);
            if (!valid) {
                // A cleaned name that is not empty can only have failed by its length.
                v.nameError = cleaned.isEmpty() ? t.nickname_cannot_be_empty() : t.bitchatNameShorter();
            }
            v.applyEnabled = v.interactive && valid;
            v.cancelEnabled = v.interactive;
        }
    } else if (!v.turningOff && !v.readFailed) {
        v.paragraphs = {t.bitchatExternalNotice(), seenAs, t.bitchatTextNotice()};
    }
    v.progress = v.busy;
    // A first read shows progress without the saving text, since nothing is loaded yet.
    v.savingShown = v.busy && in.loaded && (in.reading || saving);
    if (v.failed) {
        v.failureText = v.turningOff ? t.bitchatOffFailure() : t.storageUnavailableBody();
    }
    // Retry is held back while a new attempt runs, and stays visible but disabled when the page is
    // not current.
    v.retryShown = v.failed && !v.busy;
    v.retryEnabled = v.retryShown && in.current;
    // After a failure the retry takes the place of the choice buttons.
    v.choiceButtonsShown = in.information && !v.turningOff && !v.readFailed && !v.failed;
    v.choiceButtonsEnabled = v.choiceButtonsShown && v.interactive;
    if (!in.information) {
        v.learnMore.append(t.bitchatExternalNotice());
        if (in.enabled) {
            v.learnMore.append(seenAs);
        }
    }
    v.learnMore.append(t.bitchatDetails());
    return v;
}

BitchatChoice::BitchatChoice(bool information, QObject *parent) : QObject(parent), information_(information) {}

BitchatChoice::~BitchatChoice()
{
    dispose();
}

void BitchatChoice::begin()
{
    // May be called more than once; a choice that is attached or disposed is left as it is.
    if (attached_ || disposed_) {
        return;
    }
    PageModel::attach(this, lcWidgets, "Failed to attach the Bitchat choice to its services:",
                      [&](AppServices &services) {
                          std::shared_ptr<const AppLocalizations> texts = AppLocalizations::of(this);
                          attach(services, texts ? texts : lookupAppLocalizations(u"en"));
                      });
}

void BitchatChoice::attach(AppServices &services, std::shared_ptr<const AppLocalizations> texts)
{
    if (attached_ || disposed_) {
        return;
    }
    attached_ = true;
    texts_ = std::move(texts);
    runtime_ = registered<BitchatModeRuntime>(services);
    login_ = registered<LoginController>(services);
    // Kept as a plain pointer because current() looks up the foreground gate at each call. The
    // services must therefore outlive the use of this object.
    services_ = &services;
    haptics_ = registered<Haptics>(services);
    lifecycle_ = registered<ApplicationState>(services);
    // Without an ApplicationState, resumed_ stays empty and the lifecycle sets no condition.
    if (lifecycle_) {
        resumed_ = lifecycle_->resumed();
        lifecycleSubscription_ =
            connect(lifecycle_.get(), &ApplicationState::resumedChanged, this, [this] { lifecycleChanged(); });
    }
    // Without a runtime there is nothing to read, so loading ends here; the view then decides to
    // show nothing.
    if (!runtime_) {
        loading_ = false;
        rebuild();
        return;
    }
    // The runtime and its mode service signal separately, and the view depends on both.
    runtimeSubscription_ = connect(runtime_.get(), &AppLifecycle::changed, this, [this] { rebuild(); });
    modeSubscription_ = connect(&runtime_->mode(), &AppLifecycle::changed, this, [this] { rebuild(); });
    load(false);
    rebuild();
}

// Retires running actions and silences the object: afterwards current() is false and rebuild()
// emits nothing. A second call, such as the destructor's after an explicit one, does nothing.
void BitchatChoice::dispose()
{
    if (disposed_) {
        return;
    }
    retire();
    disposed_ = true;
    disconnect(runtimeSubscription_);
    disconnect(modeSubscription_);
    disconnect(lifecycleSubscription_);
}

void BitchatChoice::rebuild()
{
    if (!disposed_) {
        Q_EMIT changed();
    }
}

void BitchatChoice::setActive(bool active)
{
    if (active == active_) {
        return;
    }
    active_ = active;
    // Actions begun before the page became inactive stay retired when it becomes active again,
    // because the generation does not go back.
    if (!active) {
        retire();
    }
    rebuild();
}

void BitchatChoice::setRouteCurrent(bool current)
{
    if (current == routeCurrent_) {
        return;
    }
    routeCurrent_ = current;
    if (!current) {
        retire();
    }
    rebuild();
}

void BitchatChoice::setTypedName(const QString &text)
{
    if (text == typedName_) {
        return;
    }
    typedName_ = text;
    rebuild();
}

void BitchatChoice::lifecycleChanged()
{
    resumed_ = lifecycle_->resumed();
    // Leaving the foreground retires running actions just as leaving the page does.
    if (!*resumed_) {
        retire();
    }
    rebuild();
}

// Raising the generation makes the condition given to each running action false and lets its
// coroutine skip its outcome. The actions are also retired directly, and the set is emptied.
void BitchatChoice::retire()
{
    ++generation_;
    for (const SocialProfileActionPtr &action : actions_) {
        action->retire();
    }
    actions_.clear();
}

// The precondition for every user action: the page is active and on top, the runtime is current
// and eligible, and the application is in front.
bool BitchatChoice::current() const
{
    if (disposed_ || !attached_ || !active_ || !routeCurrent_ || !runtime_) {
        return false;
    }
    // If one of these checks throws, the page counts as not current.
    try {
        if (!runtime_->current() || !runtime_->eligible()) {
            return false;
        }
        if (resumed_ && !*resumed_) {
            return false;
        }
        // The gate as registered now: the window's focus is read at each use.
        const std::shared_ptr<ForegroundGate> gate = registered<ForegroundGate>(*services_);
        // Without a registered gate, focus does not restrict anything.
        return !gate || gate->appHasForegroundFocus();
    } catch (...) {
        return false;
    }
}

bool BitchatChoice::failed() const
{
    if (!runtime_) {
        return false;
    }
    const BitchatModeService &mode = runtime_->mode();
    // The mark holds the choice token from the moment of a failure. Once the service's token
    // differs, the mark no longer matches and the failure disappears without being cleared.
    return mode.lastFailure() != nullptr || (failureMark_ && *failureMark_ == mode.choiceToken());
}

// Reads all inputs anew at each call, so no decided view is kept that could become stale.
BitchatChoiceView BitchatChoice::decided() const
{
    BitchatChoiceInputs in;
    in.information = information_;
    in.loading = loading_;
    in.current = current();
    in.editing = editing_;
    in.typedName = typedName_;
    if (runtime_ && !disposed_) {
        try {
            BitchatModeService &mode = runtime_->mode();
            in.shownRuntime = runtime_->current() && runtime_->eligible();
            in.loaded = mode.known();
            in.reading = mode.loadInFlight();
            in.pending = mode.pendingChoice() != nullptr;
            in.pendingEnabled = in.pending && mode.pendingChoice()->enabled;
            in.storedEnabled = mode.storedChoice() && mode.storedChoice()->enabled;
            in.serviceFailure = mode.lastFailure() != nullptr;
            in.failureMarked = failureMark_ && *failureMark_ == mode.choiceToken();
            in.enabled = mode.enabled();
            in.informationPending = mode.informationPending();
            in.visible = runtime_->canBeVisible();
            // Without a login controller the user counts as discoverable.
            in.discoverable = !login_ || login_->discoverable();
            in.nickname = runtime_->nickname();
        } catch (...) {
            // An exception may leave the inputs half filled. Clearing this one flag makes the
            // decision an empty view, whatever the others hold.
            in.shownRuntime = false;
        }
    }
    return decideBitchatChoice(in, texts_ ? *texts_ : *lookupAppLocalizations(u"en"));
}

QVariantMap BitchatChoice::view() const
{
    const BitchatChoiceView v = decided();
    return {
        {QStringLiteral("shown"), v.shown},
        {QStringLiteral("busy"), v.busy},
        {QStringLiteral("failed"), v.failed},
        {QStringLiteral("interactive"), v.interactive},
        {QStringLiteral("subtitle"), v.subtitle},
        {QStringLiteral("switchChecked"), v.switchChecked},
        {QStringLiteral("switchEnabled"), v.switchEnabled},
        {QStringLiteral("nameRowShown"), v.nameRowShown},
        {QStringLiteral("nameText"), v.nameText},
        {QStringLiteral("nameRowEnabled"), v.nameRowEnabled},
        {QStringLiteral("editorShown"), v.editorShown},
        {QStringLiteral("fieldEnabled"), v.fieldEnabled},
        {QStringLiteral("nameError"), v.nameError},
        {QStringLiteral("applyEnabled"), v.applyEnabled},
        {QStringLiteral("cancelEnabled"), v.cancelEnabled},
        {QStringLiteral("paragraphs"), v.paragraphs},
        {QStringLiteral("progress"), v.progress},
        {QStringLiteral("savingShown"), v.savingShown},
        {QStringLiteral("failureText"), v.failureText},
        {QStringLiteral("retryShown"), v.retryShown},
        {QStringLiteral("retryEnabled"), v.retryEnabled},
        {QStringLiteral("choiceButtonsShown"), v.choiceButtonsShown},
        {QStringLiteral("choiceButtonsEnabled"), v.choiceButtonsEnabled},
        {QStringLiteral("learnMore"), v.learnMore},
    };
}

void BitchatChoice::load(bool retrying)
{
    // The coroutine gets its data as parameters, not captures: the lambda object is destroyed at
    // the end of this statement, while parameters are copied into the coroutine's frame. The
    // shared runtime pointer keeps the runtime alive until the read ends.
    wendl::runDetached(
        [](QPointer<BitchatChoice> self, std::shared_ptr<BitchatModeRuntime> runtime, bool retrying) -> QCoro::Task<> {
            bool ok = true;
            try {
                BitchatModeService &mode = runtime->mode();
                const wendl::Future<void> reading = retrying ? mode.retryRead() : mode.ready();
                co_await reading;
            } catch (...) {
                ok = false;
            }
            // The page may have been destroyed or disposed during the wait.
            if (!self || self->disposed_) {
                co_return;
            }
            if (ok) {
                self->failureMark_.reset();
            } else {
                // Marks the failure for the choice as it stands now, even if the service itself
                // reports none.
                self->failureMark_ = runtime->mode().choiceToken();
            }
            self->loading_ = false;
            self->rebuild();
        }(this, runtime_, retrying),
        QStringLiteral("Bitchat choice read"));
}

// A pending choice blocks a new one only until the service reports its failure; after that a new
// choice or a retry may start.
bool BitchatChoice::canStart() const
{
    if (!current() || loading_) {
        return false;
    }
    BitchatModeService &mode = runtime_->mode();
    return mode.known() && !mode.loadInFlight() && (!mode.pendingChoice() || mode.lastFailure());
}

// A value stores the mode as on or off; an empty optional acknowledges the information instead.
void BitchatChoice::save(std::optional<bool> enabled)
{
    if (!canStart()) {
        return;
    }
    // Taken before anything starts, so that a later retire() can be told apart by the number.
    const int generation = generation_;
    const QPointer<BitchatChoice> self(this);
    // The action's condition holds only while this object lives, is current and is still in the
    // same generation. If the page is at generation 3 and is left, the number becomes 4 and the
    // condition stays false even after a return.
    auto action = std::make_shared<SocialProfileAction>(
        [self, generation] { return self && self->current() && self->generation_ == generation; });
    actions_.insert(action);
    failureMark_.reset();
    rebuild();
    wendl::runDetached(
        [](QPointer<BitchatChoice> self, std::shared_ptr<BitchatModeRuntime> runtime, std::optional<bool> enabled,
           SocialProfileActionPtr action, int generation) -> QCoro::Task<> {
            bool ok = true;
            try {
                BitchatModeService &mode = runtime->mode();
                const wendl::Future<bool> saving =
                    enabled ? mode.setEnabled(*enabled, action) : mode.acknowledgeInformation(action);
                co_await saving;
            } catch (...) {
                ok = false;
            }
            // In a later generation the result gives neither a haptic click nor a failure mark, as
            // the page it belonged to has been left.
            if (self && self->generation_ == generation) {
                if (ok && self->current() && self->haptics_) {
                    self->haptics_->selectionClick();
                } else if (!ok && !self->disposed_) {
                    self->failureMark_ = runtime->mode().choiceToken();
                }
            }
            // Done whatever the generation. Erasing is harmless if retire() has already emptied
            // the set.
            action->retire();
            if (self) {
                self->actions_.erase(action);
                self->rebuild();
            }
        }(self, runtime_, enabled, action, generation),
        QStringLiteral("Bitchat choice change"));
}

void BitchatChoice::saveName(std::optional<QString> retryValue)
{
    // A retried name is taken as it was pending, without looking at the editor, but it must still
    // pass the length check below.
    const QString name = retryValue ? *retryValue : bitchatChoiceName(typedName_);
    if (!canStart() || !validBitchatChoiceName(name)) {
        return;
    }
    const int generation = generation_;
    const QPointer<BitchatChoice> self(this);
    auto action = std::make_shared<SocialProfileAction>(
        [self, generation] { return self && self->current() && self->generation_ == generation; });
    actions_.insert(action);
    failureMark_.reset();
    rebuild();
    wendl::runDetached(
        [](QPointer<BitchatChoice> self, std::shared_ptr<BitchatModeRuntime> runtime, QString name,
           SocialProfileActionPtr action, int generation) -> QCoro::Task<> {
            // Three outcomes are kept apart: true means the name was stored, false that it was not
            // but without an error, and empty that the call threw.
            std::optional<bool> on;
            try {
                const wendl::Future<bool> saving = runtime->mode().setNickname(name, action);
                on = co_await saving;
            } catch (...) {
                on.reset();
            }
            if (self && self->generation_ == generation) {
                // The editor closes only after a stored name on a page that is still current.
                // After false it stays open with no mark, and after an exception it stays open
                // with the failure marked.
                if (on && *on && self->current()) {
                    self->editing_ = false;
                    if (self->haptics_) {
                        self->haptics_->selectionClick();
                    }
                } else if (!on && !self->disposed_) {
                    self->failureMark_ = runtime->mode().choiceToken();
                }
            }
            action->retire();
            if (self) {
                self->actions_.erase(action);
                self->rebuild();
            }
        }(self, runtime_, name, action, generation),
        QStringLiteral("Bitchat name change"));
}

void BitchatChoice::toggle(bool enabled)
{
    save(enabled);
}

void BitchatChoice::acknowledge()
{
    save(std::nullopt);
}

void BitchatChoice::turnOff()
{
    save(false);
}

void BitchatChoice::editName()
{
    if (information_ || !decided().interactive) {
        return;
    }
    const BitchatModeService::ChoicePtr pending = runtime_->mode().pendingChoice();
    // A rename that is still pending, for example one whose storing failed, returns to the editor
    // so that it need not be typed again; otherwise the current nickname is the starting text.
    typedName_ = pending && pending->renames && pending->nickname ? *pending->nickname : runtime_->nickname();
    editing_ = true;
    rebuild();
}

void BitchatChoice::applyName()
{
    if (!information_ && editing_) {
        saveName(std::nullopt);
    }
}

void BitchatChoice::cancelName()
{
    if (!current()) {
        return;
    }
    const BitchatModeService::ChoicePtr pending = runtime_->mode().pendingChoice();
    // Only a failed rename needs this. Closing the editor alone would leave it pending and the
    // failure on display.
    if (pending && pending->renames && runtime_->mode().lastFailure()) {
        // The failed name is dropped: the on/off state is stored again with the stored name.
        save(pending->enabled);
    }
    // save() may already have signalled a change while the editor was still open, so the view is
    // rebuilt once more after closing it.
    editing_ = false;
    rebuild();
}

// Repeats whatever failed: a rename, the acknowledgement, the on/off choice or, if nothing has
// been read yet, the reading itself.
void BitchatChoice::retry()
{
    if (!current() || loading_) {
        return;
    }
    BitchatModeService &mode = runtime_->mode();
    const BitchatModeService::ChoicePtr pending = mode.pendingChoice();
    // A pending choice without a failure is still being stored and must not be started twice.
    if (mode.loadInFlight() || (pending && !mode.lastFailure())) {
        return;
    }
    if (mode.known()) {
        // The rename is tested first because a plain on/off save would lose the new name. Next
        // comes an acknowledgement still owed while the mode is on. What remains is the on/off
        // value: with pending off and stored on, off is saved again.
        if (pending && pending->renames && pending->nickname) {
            saveName(*pending->nickname);
        } else if (mode.enabled() && !mode.storedChoice()->informationSeen) {
            save(std::nullopt);
        } else {
            save(pending ? pending->enabled : mode.storedChoice()->enabled);
        }
        return;
    }
    // Set before the read starts, so that the view is busy and canStart() refuses other choices
    // until load() clears it.
    loading_ = true;
    failureMark_.reset();
    rebuild();
    load(true);
}

} // namespace wendloper
