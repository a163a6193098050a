/*
 * Shows how a text will be split into messages and passes Send or Cancel on to the handlers
 * carried by a handle. The view reads view() and generation(), then gives that generation back
 * with each press. A press is obeyed only if the number still matches and the surface is mounted,
 * on the current route and not in a paused application. Pausing, leaving the route, changing the
 * handle and disposing each raise the number, so a press aimed at an earlier state is dropped.
 */
#include "view/widgets/bitchat/bitchat_text_preview.h"

#include "l10n/generated/app_localizations.h"
#include "platform/application_state.h"
#include "service/core/app_services.h"
#include "view/widgets/widgets_log.h"
#include "view/widgets/bitchat/bitchat_text_lines.h"
#include "view/widgets/page_model.h"

#include "core/errors.h"

namespace wendloper {

BitchatTextPreviewShown decideBitchatTextPreview(const wendl::BitchatTextPlan &plan, const AppLocalizations &t)
{
    BitchatTextPreviewShown shown;
    shown.title = t.bitchatPreviewTitle();
    for (const wendl::BitchatTextPart &part : plan.parts()) {
        shown.cards.append(QVariantMap{{QStringLiteral("text"), part.text},
                                       {QStringLiteral("lines"), bitchatTextLinesForQml(part.text)},
                                       {QStringLiteral("rightToLeft"), bitchatLineIsRightToLeft(part.text)}});
    }
    // Blankness is judged on the whole trimmed text, not on the number of cards: a text of three
    // spaces shows the hint and turns Send off, even if the plan has parts.
    const bool blank = plan.text().trimmed().isEmpty();
    if (blank) {
        shown.hint = t.messageInputHint();
    }
    shown.cancelLabel = t.cancel();
    shown.sendLabel = t.expressSend();
    shown.sendEnabled = !blank;
    return shown;
}

BitchatTextPreviewModel::BitchatTextPreviewModel(QObject *parent) : QObject(parent) {}

BitchatTextPreviewModel::~BitchatTextPreviewModel()
{
    dispose();
}

void BitchatTextPreviewModel::begin()
{
    if (mounted_ || disposed_) {
        return;
    }
    PageModel::attach(this, lcWidgets, "Failed to attach the Bitchat text preview to its services:",
                      [&](AppServices &services) {
                          // Without a catalogue for this object the English texts are used, and
                          // without an ApplicationState the lifecycle stays null, which
                          // surfaceCurrent() treats as resumed.
                          std::shared_ptr<const AppLocalizations> texts = AppLocalizations::of(this);
                          attach(services.contains<ApplicationState>() ? services.readShared<ApplicationState>() : nullptr,
                                 texts ? texts : lookupAppLocalizations(u"en"));
                      });
}

void BitchatTextPreviewModel::attach(std::shared_ptr<ApplicationState> lifecycle,
                                     std::shared_ptr<const AppLocalizations> texts)
{
    // Tested here as well as in begin(), since attach() can be called directly; a second call
    // would connect to the lifecycle twice.
    if (mounted_ || disposed_) {
        return;
    }
    mounted_ = true;
    texts_ = std::move(texts);
    lifecycle_ = std::move(lifecycle);
    if (lifecycle_) {
        lifecycleSubscription_ = connect(lifecycle_.get(), &ApplicationState::resumedChanged, this, [this] {
            // Only leaving the resumed state raises the number. If it goes from 4 to 5 on pause,
            // it stays 5 on resume, and a press that still carries 4 is refused.
            if (!lifecycle_->resumed()) {
                ++generation_;
            }
            Q_EMIT changed();
        });
    }
    Q_EMIT changed();
}

void BitchatTextPreviewModel::dispose()
{
    if (disposed_) {
        return;
    }
    // Final: begin(), attach() and setRoute() do nothing from here on, and with mounted_ false
    // surfaceCurrent() refuses later presses. The destructor calls this again, so a second call
    // must return early.
    disposed_ = true;
    mounted_ = false;
    ++generation_;
    disconnect(lifecycleSubscription_);
    lifecycle_.reset();
}

bool BitchatTextPreviewModel::surfaceCurrent() const
{
    return mounted_ && routeCurrent_ && route_ && (!lifecycle_ || lifecycle_->resumed());
}

void BitchatTextPreviewModel::setRoute(QObject *route, bool current)
{
    if (disposed_) {
        return;
    }
    // Raised when a known route is replaced or stops being current. The first route, or the same
    // one becoming current, leaves the number alone, as no press could have been accepted before
    // it.
    if ((route_ && route_ != route) || (routeCurrent_ && !current)) {
        ++generation_;
    }
    route_ = route;
    routeCurrent_ = current;
    Q_EMIT changed();
}

void BitchatTextPreviewModel::setHandle(QObject *handle)
{
    auto *given = qobject_cast<BitchatTextPreviewHandle *>(handle);
    // Setting the same handle again must not raise the number, or presses already on their way
    // would be lost. An object of another type casts to null and clears the handle.
    if (given == handle_) {
        return;
    }
    handle_ = given;
    ++generation_;
    Q_EMIT changed();
}

QVariantMap BitchatTextPreviewModel::view() const
{
    if (!handle_) {
        return {};
    }
    const BitchatTextPreviewShown shown =
        decideBitchatTextPreview(handle_->plan, texts_ ? *texts_ : *lookupAppLocalizations(u"en"));
    // Whether a send is running is known to the model and not to the plan, so it is combined with
    // the decided value here.
    return {
        {QStringLiteral("title"), shown.title},
        {QStringLiteral("cards"), shown.cards},
        {QStringLiteral("hint"), shown.hint},
        {QStringLiteral("cancelLabel"), shown.cancelLabel},
        {QStringLiteral("sendLabel"), shown.sendLabel},
        {QStringLiteral("sendEnabled"), shown.sendEnabled && !sending_},
    };
}

void BitchatTextPreviewModel::cancel(int generation)
{
    if (!surfaceCurrent() || std::uint64_t(generation) != generation_ || !handle_) {
        return;
    }
    if (handle_->cancel) {
        handle_->cancel();
    }
}

void BitchatTextPreviewModel::send(int generation)
{
    // Held weakly, because the signal and the callbacks below may destroy the handle or replace
    // it.
    const QPointer<BitchatTextPreviewHandle> handle = handle_;
    const auto live = [&] { return surfaceCurrent() && std::uint64_t(generation) == generation_ && handle_ == handle; };
    if (sending_ || !handle || !live() || handle->plan.text().trimmed().isEmpty()) {
        return;
    }
    QPointer<BitchatTextPreviewModel> self(this);
    // Set before the signal and the callbacks, so that a second send() made from inside them
    // returns at once.
    sending_ = true;
    Q_EMIT changed();
    const auto done = [&] {
        if (self) {
            sending_ = false;
            Q_EMIT changed();
        }
    };
    try {
        // The check may run code that closes the page, so the conditions are tested again after
        // it. self comes before live(), because live() reads members of this model.
        if (handle && (!handle->check || handle->check()) && self && live() && handle->send) {
            handle->send(handle->plan);
        }
    } catch (...) {
        // QML called this: the failure ends here, logged, with the page left open.
        qCWarning(lcWidgets).noquote() << QStringLiteral("The Bitchat text preview could not send: ") +
                                            wendl::describeException(std::current_exception());
    }
    // Reached after success, refusal and failure alike, so Send is enabled again unless the model
    // is gone.
    done();
}

} // namespace wendloper
