/*
 * Backs the page for ticking a moment's recipients and opens that page. Each getter recomputes its
 * answer from the selection, the screen state and the search fields, so one `changed` signal is
 * enough to redraw everything. Ticks go to the selection, and confirming turns it into a plan,
 * marks the model done and asks the page to close. The opener listens for that same signal, takes
 * the plan while the model still exists and returns it after the page has closed.
 */
#include "view/pages/moments/moment_audience_picker.h"

#include "service/moments/moment_audience.h"
#include "service/social/sociable_feature_runtime.h"
#include "view/pages/moments/moment_audience_picker_view.h"
#include "view/pages/root/qml_page_builder.h"

#include "l10n/generated/app_localizations.h"
#include "service/core/app_services.h"
#include "service/shell/app_ui.h"

#include "core/async.h"

#include <QPointer>

namespace wendloper {

// One evaluation of the page. The indexes in `view.visible` point into exactly these `items`, so
// the two must come from the same call.
struct MomentAudiencePickerPageModel::Look {
    std::vector<MomentAudienceItem> items;
    MomentAudiencePickerLook view;
    bool enabled = false;
};

// `screen` is moved into the state object and `screen_` is then bound to what that object returns,
// so `state_` has to be initialised before `screen_`; the declaration order in the class decides
// this.
MomentAudiencePickerPageModel::MomentAudiencePickerPageModel(std::shared_ptr<SociableFeatureRuntime> runtime,
                                                             MomentScreenContext screen, std::function<void()> close,
                                                             QObject *parent)
    : QObject(parent), owner_(runtime),
      state_(new MomentScreenState([this] { return selection_ && selection_->current(); }, std::move(screen), this)),
      screen_(state_->screen()), close_(std::move(close)), selection_(std::make_shared<MomentAudienceSelection>(runtime))
{
    connect(state_, &MomentScreenState::retired, this, &MomentAudiencePickerPageModel::giveUp);
    connect(state_, &MomentScreenState::changed, this, &MomentAudiencePickerPageModel::changed);
    connect(selection_.get(), &AppLifecycle::changed, this, &MomentAudiencePickerPageModel::changed);
}

MomentAudiencePickerPageModel::~MomentAudiencePickerPageModel()
{
    // `state_` is a child object and is deleted later, in the QObject destructor, so it can still
    // be used here.
    closePage();
}

bool MomentAudiencePickerPageModel::selectionCurrent() const
{
    return state_->account();
}

// Gate for toggling and confirming: after a confirmed plan nothing more is accepted, even if the
// page is still visible while it closes.
bool MomentAudiencePickerPageModel::gesture()
{
    return !done_ && state_->gesture(state_->generation());
}

// Runs when the screen state retires. Closing is a coroutine and a slot cannot wait for it, so it
// runs detached; a selection already closed is left alone.
void MomentAudiencePickerPageModel::giveUp()
{
    if (selection_ && !selection_->closed()) {
        wendl::runDetached(selection_->onClose(), QStringLiteral("Close a moment audience selection"));
    }
}

MomentAudiencePickerPageModel::Look MomentAudiencePickerPageModel::look() const
{
    Look look;
    look.enabled = state_->foreground();
    // Without a current selection the items stay empty, but the heading, notice and button state
    // are still decided below.
    if (selectionCurrent()) {
        for (const MomentAudienceChoicePtr &choice : selection_->candidates()) {
            bool chosen = false;
            for (const MomentAudienceChoicePtr &held : selection_->chosen()) {
                // Matched by audience, not by pointer, and a held choice counts only while it is
                // current, so a lapsed one shows as not ticked.
                if (held->audience() == choice->audience() && held->current()) {
                    chosen = true;
                }
            }
            look.items.push_back({choice->audience(), choice->label(),
                                  choice->audience().kind() == wendl::MomentAudience::Kind::group, chosen});
        }
    }
    look.view = decideMomentAudiencePicker({look.items, look.enabled, searchOpen_, searchText_}, *screen_.texts);
    return look;
}

QString MomentAudiencePickerPageModel::heading() const
{
    return look().view.heading;
}

QString MomentAudiencePickerPageModel::notice() const
{
    return look().view.notice;
}

QVariantList MomentAudiencePickerPageModel::items() const
{
    const Look shown = look();
    QVariantList rows;
    for (const int index : shown.view.visible) {
        const MomentAudienceItem &item = shown.items[index];
        rows.append(QVariantMap{{QStringLiteral("key"), momentAudienceKey(item.audience)},
                                {QStringLiteral("id"), item.audience.id()},
                                {QStringLiteral("name"), item.name},
                                {QStringLiteral("group"), item.group},
                                {QStringLiteral("chosen"), item.chosen}});
    }
    return rows;
}

bool MomentAudiencePickerPageModel::enabled() const
{
    return look().enabled;
}

bool MomentAudiencePickerPageModel::confirmEnabled() const
{
    return look().view.confirmEnabled;
}

QString MomentAudiencePickerPageModel::confirmHint() const
{
    return look().view.confirmHint;
}

void MomentAudiencePickerPageModel::toggle(const QString &key)
{
    if (!gesture()) {
        return;
    }
    // The row is found again by its key, since QML holds only text. A candidate that is no longer
    // current is not toggled and gives no click, yet the signal below still redraws the list.
    for (const MomentAudienceChoicePtr &choice : selection_->candidates()) {
        if (momentAudienceKey(choice->audience()) == key) {
            if (choice->current()) {
                selection_->toggle(choice);
                screen_.click();
            }
            break;
        }
    }
    Q_EMIT changed();
}

void MomentAudiencePickerPageModel::confirm()
{
    if (!gesture()) {
        return;
    }
    std::shared_ptr<MomentAudiencePlan> plan = selection_->confirm();
    // The selection gave no plan, so the page stays open and is redrawn for another try.
    if (!plan) {
        Q_EMIT changed();
        return;
    }
    // `done_` and `plan_` must be set before the signal, because the opener takes the plan from
    // inside its handler. Closing comes last, when the plan has already been handed over.
    done_ = true;
    plan_ = std::move(plan);
    screen_.click();
    Q_EMIT changed();
    if (close_) {
        close_();
    }
}

void MomentAudiencePickerPageModel::setSearchOpen(bool open)
{
    // Opening the search needs an enabled page, closing it does not. Closing also clears the text,
    // so the next search starts with the full list.
    if (open && !enabled()) {
        return;
    }
    searchOpen_ = open;
    if (!open) {
        searchText_.clear();
    }
    Q_EMIT changed();
}

void MomentAudiencePickerPageModel::setSearchText(const QString &text)
{
    if (searchText_ != text) {
        searchText_ = text;
        Q_EMIT changed();
    }
}

void MomentAudiencePickerPageModel::closePage()
{
    // Called from QML and again by the destructor, so a second call has to do nothing.
    if (state_->closed()) {
        return;
    }
    state_->close();
    disconnect(selection_.get(), nullptr, this, nullptr);
    Q_EMIT changed();
}

QCoro::Task<std::shared_ptr<MomentAudiencePlan>> showMomentAudiencePicker(
    QObject *context, std::shared_ptr<SociableFeatureRuntime> runtime)
{
    if (!runtime || !runtime->services().contains<AppUi>()) {
        co_return std::shared_ptr<MomentAudiencePlan>();
    }
    AppServices &services = runtime->services();
    const MomentScreenContext screen = MomentScreenContext::of(services, context);
    // Shared by the page's handler and this coroutine, so the plan outlasts the page and its
    // model.
    auto plan = std::make_shared<std::shared_ptr<MomentAudiencePlan>>();
    // The builder holds the runtime weakly; if it is gone when the page is built, no page is made.
    const std::weak_ptr<SociableFeatureRuntime> weak = runtime;
    const wendl::Future<QVariant> closed = services.read<AppUi>().open([=](QObject *parent) -> QObject * {
        const std::shared_ptr<SociableFeatureRuntime> owner = weak.lock();
        if (!owner) {
            return nullptr;
        }
        // The model needs a close callback before its page exists, so the callback gets this
        // holder, filled once the page is built. It reads null again if the page is destroyed.
        auto page = std::make_shared<QPointer<QObject>>();
        MomentAudiencePickerPageModel *model = nullptr;
        // The selection refuses a runtime that is not the installed one by throwing; here that
        // becomes no page.
        try {
            model = new MomentAudiencePickerPageModel(owner, screen, [page] {
                if (*page) {
                    QMetaObject::invokeMethod(page->data(), "close");
                }
            });
        } catch (...) {
            return nullptr;
        }
        QObject::connect(model, &MomentAudiencePickerPageModel::changed, model, [model, plan] {
            // The signal can fire again after the plan was taken, and a second take would yield
            // null; the test on `*plan` keeps the first one from being overwritten.
            if (model->done() && !*plan) {
                *plan = model->takePlan();
            }
        });
        QObject *built = qmlPageBuilder(QStringLiteral("qrc:/Wendloper/qml/pages/moments/MomentAudiencePickerPage.qml"),
                                        QStringLiteral("The moment audience picker"),
                                        {{QStringLiteral("model"), QVariant::fromValue<QObject *>(model)}})(parent);
        if (!built) {
            // The model has no parent until the page is built, so a failed build must delete it by
            // hand.
            delete model;
            return nullptr;
        }
        *page = built;
        model->setParent(built);
        return built;
    });
    co_await closed;
    // Still empty when the user left without confirming.
    std::shared_ptr<MomentAudiencePlan> result = std::move(*plan);
    co_return result;
}

} // namespace wendloper
