/*
 * Runs the page that writes a moment, picks its recipients and publishes it, and opens that page
 * for a caller. Text, plan and progress live in the model, while the runtime knows whether a
 * publication is pending; getters combine both on each read. Sharing and retrying go through one
 * coroutine that holds the busy flag, sorts out the result and closes the page on success.
 * Coroutines can outlive the page, so each checks a shared flag after its wait before touching the
 * model.
 */
#include "view/pages/moments/moment_compose.h"

#include "service/moments/contact_moments.h"
#include "service/moments/moment_audience.h"
#include "view/pages/moments/moment_audience_picker.h"
#include "service/social/sociable_feature_runtime.h"
#include "view/pages/moments/moment_text_draft_view.h"
#include "view/pages/root/qml_page_builder.h"

#include "l10n/generated/app_localizations.h"
#include "service/core/app_services.h"
#include "service/moments/moment_database_store.h"
#include "service/shell/app_ui.h"

#include "core/async.h"

#include <QPointer>

namespace wendloper {

namespace {

// False in both ways a page can end: the flag is gone because the model was destroyed, or it is
// false because the page was closed first.
bool live(const std::weak_ptr<bool> &alive)
{
    const std::shared_ptr<bool> held = alive.lock();
    return held && *held;
}

} // namespace

MomentComposePageModel::MomentComposePageModel(std::shared_ptr<ContactMomentRuntime> runtime,
                                               MomentScreenContext screen, Chooser choose,
                                               std::function<void(bool)> close, QObject *parent)
    : QObject(parent), owner_(std::move(runtime)),
      state_(new MomentScreenState([owner = owner_.get()] { return owner->current(); }, std::move(screen), this)),
      screen_(state_->screen()), choose_(std::move(choose)), close_(std::move(close))
{
    // Getters cache nothing, so a change in the screen, the runtime, the sociable runtime or its
    // mode only has to be passed on as a redraw.
    connect(state_, &MomentScreenState::changed, this, &MomentComposePageModel::changed);
    connect(owner_.get(), &AppLifecycle::changed, this, &MomentComposePageModel::changed);
    connect(&owner_->sociable(), &AppLifecycle::changed, this, &MomentComposePageModel::changed);
    connect(&owner_->sociable().mode(), &SociableModeService::changed, this, &MomentComposePageModel::changed);
}

MomentComposePageModel::~MomentComposePageModel()
{
    closePage();
}

void MomentComposePageModel::start()
{
    wendl::runDetached(load(), QStringLiteral("Load the moment composer"));
}

QCoro::Task<> MomentComposePageModel::load()
{
    // Copied into the coroutine's frame, because after the wait the model, and `alive_` with it,
    // may no longer exist.
    const std::weak_ptr<bool> alive = alive_;
    bool failed = false;
    try {
        co_await owner_->ready();
    } catch (...) {
        failed = true;
    }
    if (!live(alive)) {
        co_return;
    }
    // Loading ends on failure too; the page then shows the error, and the retry button is no
    // longer held back by `loading_`.
    loading_ = false;
    if (failed) {
        error_ = screen_.texts->storageUnavailableBody();
    }
    Q_EMIT changed();
}

QString MomentComposePageModel::title() const
{
    return screen_.texts->momentComposeTitle();
}

// A pending publication disables composing, and so does a finished one: a page publishes at most
// one moment.
bool MomentComposePageModel::enabled() const
{
    return state_->foreground() && owner_->sociable().band().has_value() && !owner_->pending() && !published_;
}

QString MomentComposePageModel::hint() const
{
    if (published_) {
        return screen_.texts->notificationActionSaved();
    }
    // With nothing pending, the hint asks for the mode; with something pending, changing the mode
    // would not enable the page, so the storage text is shown instead.
    if (!owner_->pending()) {
        return screen_.texts->momentModeRequired(screen_.texts->sociableModeTitle());
    }
    return screen_.texts->storageUnavailableBody();
}

QStringList MomentComposePageModel::recipients() const
{
    QStringList names;
    // A plan that is no longer current counts as no recipients, which the status line and the
    // share button then see as well.
    if (plan_ && plan_->current()) {
        for (const MomentAudienceChoicePtr &choice : plan_->choices()) {
            names.append(choice->label());
        }
    }
    return names;
}

void MomentComposePageModel::setText(const QString &text)
{
    if (text_ != text) {
        text_ = text;
        Q_EMIT changed();
    }
}

bool MomentComposePageModel::interactive() const
{
    return enabled() && !busy_ && !owner_->busy();
}

QString MomentComposePageModel::status() const
{
    const QStringList names = recipients();
    // Only the first recipient's name is passed on. The inputs must match those in `shareEnabled`,
    // or the status line and the button could disagree.
    return decideMomentTextDraft({text_, enabled(), busy_ || owner_->busy(), hint(),
                                  names.isEmpty() ? std::nullopt : std::optional<QString>(names.first())},
                                 *screen_.texts)
        .status;
}

bool MomentComposePageModel::shareEnabled() const
{
    const QStringList names = recipients();
    return decideMomentTextDraft({text_, enabled(), busy_ || owner_->busy(), hint(),
                                  names.isEmpty() ? std::nullopt : std::optional<QString>(names.first())},
                                 *screen_.texts)
        .shareEnabled;
}

bool MomentComposePageModel::retryShown() const
{
    // An empty pending state compares unequal here, so the button appears only for a pending
    // publication, not for another kind of pending work.
    return state_->account() && !loading_ && owner_->pending() == MomentPendingKind::publication && !published_;
}

bool MomentComposePageModel::retryEnabled() const
{
    // Does not build on `enabled()`, which is false whenever something is pending, the very case
    // in which retrying is offered.
    return state_->foreground() && !busy_ && !owner_->busy();
}

void MomentComposePageModel::chooseAudience(int generation)
{
    // `choosing_` stays set while the picker is open, so a second tap cannot open another one.
    if (!state_->gesture(generation) || busy_ || choosing_ || owner_->busy() || owner_->pending() || published_) {
        return;
    }
    wendl::runDetached(runChoose(generation), QStringLiteral("Choose moment recipients"));
}

QCoro::Task<> MomentComposePageModel::runChoose(int)
{
    const std::weak_ptr<bool> alive = alive_;
    choosing_ = true;
    std::shared_ptr<MomentAudiencePlan> plan;
    try {
        plan = co_await choose_();
    } catch (...) {
        // A picker that fails is treated like one the user left without confirming.
        plan.reset();
    }
    // The page ended while the picker was open, so no one is left to own the plan; it is closed
    // here and no member is touched.
    if (!live(alive)) {
        if (plan) {
            co_await plan->onClose();
        }
        co_return;
    }
    choosing_ = false;
    if (!state_->foreground()) {
        // A plan that comes back to a page without the foreground is not taken.
        if (plan) {
            wendl::runDetached(plan->onClose(), QStringLiteral("Close a moment audience plan"));
        }
        Q_EMIT changed();
        co_return;
    }
    // Coming back without a plan keeps the earlier recipients and any error on show.
    if (plan) {
        takePlan(std::move(plan));
        error_.reset();
    }
    Q_EMIT changed();
}

void MomentComposePageModel::takePlan(std::shared_ptr<MomentAudiencePlan> plan)
{
    dropPlan();
    plan_ = std::move(plan);
    // The connection is kept so that exactly this plan's listener can be removed when the plan is
    // replaced.
    planListener_ = connect(plan_.get(), &AppLifecycle::changed, this, &MomentComposePageModel::changed);
}

// Stops listening before closing, so the old plan's own changes no longer redraw the page. Without
// a plan this does nothing.
void MomentComposePageModel::dropPlan()
{
    disconnect(planListener_);
    if (plan_) {
        wendl::runDetached(plan_->onClose(), QStringLiteral("Close a moment audience plan"));
        plan_.reset();
    }
}

void MomentComposePageModel::share(int generation)
{
    if (!state_->gesture(generation) || busy_ || published_ || !plan_ || !plan_->current()) {
        return;
    }
    // The button's state may be older than this tap, so the text and the share conditions are
    // tested again before anything is sent.
    const std::optional<MomentDraftText> draft = prepareMomentDraft(text_);
    if (!draft || !shareEnabled()) {
        return;
    }
    // The operation holds the runtime, the plan and the text itself, so it reads nothing from the
    // page while it waits.
    const std::shared_ptr<ContactMomentRuntime> runtime = owner_;
    const std::shared_ptr<MomentAudiencePlan> plan = plan_;
    const QString body = draft->text();
    wendl::runDetached(perform(
                           [runtime, plan, body](SocialProfileActionPtr action) -> QCoro::Task<bool> {
                               QCoro::Task<bool> publishing = runtime->publish(std::move(action), plan, body);
                               co_return co_await std::move(publishing);
                           },
                           false),
                       QStringLiteral("Share a moment"));
}

void MomentComposePageModel::retry(int generation)
{
    // Only a pending publication can be settled, so the tap is dropped if it was settled in the
    // meantime.
    if (!state_->gesture(generation) || busy_ || owner_->pending() != MomentPendingKind::publication) {
        return;
    }
    const std::shared_ptr<ContactMomentRuntime> runtime = owner_;
    wendl::runDetached(perform(
                           [runtime](SocialProfileActionPtr action) -> QCoro::Task<bool> {
                               QCoro::Task<bool> settling = runtime->reconcilePublication(std::move(action));
                               co_return co_await std::move(settling);
                           },
                           true),
                       QStringLiteral("Settle a moment publication"));
}

// Common course of sharing (`recovery` false) and retrying (true). `operation` is taken by value
// because its coroutine uses the captures in the closure, which therefore has to stay in this
// frame until the wait is over.
QCoro::Task<> MomentComposePageModel::perform(std::function<QCoro::Task<bool>(SocialProfileActionPtr)> operation,
                                              bool recovery)
{
    const std::weak_ptr<bool> alive = alive_;
    // Noted before the wait, since settling may change what is pending. 0 means nothing was
    // pending and never counts as a match.
    const std::uint64_t noted = recovery ? owner_->pendingId() : 0;
    const SocialProfileActionPtr action = state_->action();
    busy_ = true;
    error_.reset();
    Q_EMIT changed();
    bool result = false;
    std::exception_ptr failure;
    try {
        result = co_await operation(action);
    } catch (...) {
        failure = std::current_exception();
    }
    // After the page has ended only the local action is retired; the members below must not be
    // touched.
    if (!live(alive)) {
        action->retire();
        co_return;
    }
    bool closing = false;
    if (!failure) {
        // A retry counts as this page's success only if it settled the publication this page left
        // uncertain. If sharing left id 7 uncertain, a retry that noted 7 marks the page
        // published; one that noted 5 settles that older publication, and the composer stays open
        // for its own text.
        if (state_->account() && result && (!recovery || (noted != 0 && noted == ownUncertain_))) {
            published_ = true;
            // The moment is marked published even if the action has lapsed, so it cannot be shared
            // again; only the click and the closing are left out.
            if (action->current()) {
                screen_.click();
                closing = true;
            }
        } else if (action->current() && !result) {
            error_ = screen_.texts->storageUnavailableBody();
        }
    } else {
        bool uncertain = false;
        try {
            std::rethrow_exception(failure);
        } catch (const MomentPublicationUncertain &) {
            uncertain = true;
        } catch (...) {
        }
        // An uncertain share may still have gone out, so its pending id is kept for a later retry
        // to compare. Other failures leave no id behind.
        if (state_->account() && !recovery && uncertain) {
            ownUncertain_ = owner_->pendingId();
        }
        if (action->current()) {
            error_ = screen_.texts->storageUnavailableBody();
        }
    }
    // The action is released and the busy flag cleared before `close_`, which comes last because
    // it can end the page.
    state_->release(action);
    busy_ = false;
    Q_EMIT changed();
    if (closing && close_) {
        close_(true);
    }
}

void MomentComposePageModel::closePage()
{
    if (state_->closed()) {
        return;
    }
    // Clearing the flag right after the state closes makes coroutines still waiting leave without
    // touching the model. The destructor calls this too, and the check above makes the second call
    // do nothing.
    state_->close();
    *alive_ = false;
    dropPlan();
    disconnect(owner_.get(), nullptr, this, nullptr);
    disconnect(&owner_->sociable(), nullptr, this, nullptr);
    disconnect(&owner_->sociable().mode(), nullptr, this, nullptr);
}

QCoro::Task<bool> showMomentComposer(QObject *context, std::shared_ptr<ContactMomentRuntime> runtime)
{
    if (!runtime || !runtime->services().contains<AppUi>()) {
        co_return false;
    }
    AppServices &services = runtime->services();
    const MomentScreenContext screen = MomentScreenContext::of(services, context);
    // Outlasts the page and its model; it turns true only through the close callback, so going
    // back returns false.
    auto shared = std::make_shared<bool>(false);
    const std::weak_ptr<ContactMomentRuntime> weak = runtime;
    const QPointer<QObject> opener = context;
    const wendl::Future<QVariant> closed = services.read<AppUi>().open([=](QObject *parent) -> QObject * {
        const std::shared_ptr<ContactMomentRuntime> owner = weak.lock();
        if (!owner) {
            return nullptr;
        }
        auto page = std::make_shared<QPointer<QObject>>();
        const std::shared_ptr<SociableFeatureRuntime> sociable =
            owner->services().contains<SociableFeatureRuntime>()
                ? owner->services().readShared<SociableFeatureRuntime>()
                : nullptr;
        auto *model = new MomentComposePageModel(
            owner, screen,
            [page, sociable]() -> QCoro::Task<std::shared_ptr<MomentAudiencePlan>> {
                // Checked at each tap, not when the page was built, because the sociable runtime
                // can lapse while the composer is open.
                if (!sociable || !sociable->current()) {
                    co_return std::shared_ptr<MomentAudiencePlan>();
                }
                QCoro::Task<std::shared_ptr<MomentAudiencePlan>> picking =
                    showMomentAudiencePicker(page->data(), sociable);
                std::shared_ptr<MomentAudiencePlan> plan = co_await std::move(picking);
                co_return plan;
            },
            [page, shared](bool result) {
                *shared = result;
                // The holder is filled after the page is built and reads null once the page is
                // destroyed, so a late result closes nothing.
                if (*page) {
                    QMetaObject::invokeMethod(page->data(), "close");
                }
            });
        QObject *built = qmlPageBuilder(QStringLiteral("qrc:/Wendloper/qml/pages/moments/MomentComposePage.qml"),
                                        QStringLiteral("The moment composer"),
                                        {{QStringLiteral("model"), QVariant::fromValue<QObject *>(model)}})(parent);
        if (!built) {
            // No parent owns the model yet, so a failed build deletes it here.
            delete model;
            return nullptr;
        }
        *page = built;
        model->setParent(built);
        // Loading starts only once the page exists and owns the model.
        model->start();
        return built;
    });
    co_await closed;
    const bool result = *shared;
    co_return result;
}

} // namespace wendloper
