/*
 * Drives the quick-message picker from a tapped phrase to one sent code, with time to undo. A
 * choice goes from `choose`, in a public area through a confirmation, to `accept`; after a drawn
 * frame `afterChoice` either starts the undo timer or leaves sending to the button, and
 * `sendChosen` emits `finished`. `generation_` invalidates steps still waiting after a cancel, and
 * `disposed_` ends the model for good. Clock, frame step, fit test and route test can be replaced
 * by setters, so the flow does not depend on a real window.
 */
#include "view/widgets/common/express_picker.h"

#include "view/widgets/popup_host.h"
#include "view/widgets/widgets_log.h"

#include "controller/app_service_context.h"
#include "controller/locale_controller.h"
#include "controller/theme_controller.h"
#include "l10n/express_messages.h"
#include "l10n/generated/app_localizations.h"
#include "platform/accessibility_settings.h"
#include "platform/application_state.h"
#include "service/core/app_services.h"

#include "core/errors.h"
#include "features/social/nickname_rules.h"

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

namespace wendloper {
namespace {

const QUrl kPickerUrl(QStringLiteral("qrc:/Wendloper/qml/widgets/common/ExpressPicker.qml"));

// The picker's own dialog item: the popup item the scroll area sits in.
QQuickItem *popupItemOf(QQuickItem *item)
{
    // The popup item is recognised by class name, which needs no private Qt header. The result is
    // null when no ancestor is one.
    while (item && !item->inherits("QQuickPopupItem")) {
        item = item->parentItem();
    }
    return item;
}

} // namespace

qreal expressPhraseWidth(const ReflowContext &context, const QString &phrase)
{
    // Measured in semi-bold, which needs more room than the regular weight as a rule; the column
    // count rests on this width.
    QFont style = context.bodyLarge;
    style.setWeight(QFont::DemiBold);
    return reflowTextWidth(context, phrase, style);
}

int expressPickerColumns(qreal availableWidth, qreal widestPhrase)
{
    // Two columns need two buttons, each as wide as the widest phrase plus its padding, and one
    // gap between them. Exactly that width still gives two.
    return availableWidth >= (widestPhrase + kExpressButtonPadding) * 2 + kExpressGap ? 2 : 1;
}

QString expressStatusText(const AppLocalizations &texts, bool automatic, bool accessibleNavigation)
{
    return !automatic || accessibleNavigation ? texts.expressPending() : texts.expressSendingSoon();
}

ExpressPickerModel::ExpressPickerModel(QObject *parent)
    : QObject(parent), texts_(lookupAppLocalizations(AppLocale(u"en")))
{
    // Runs a step once after the next frame is shown. The connection is queued because
    // `frameSwapped` can come from the render thread, and `update` asks for a frame that an idle
    // scene would not draw. Without a window the step runs on a later turn of the event loop.
    afterFrame_ = [this](std::function<void()> step) {
        QQuickWindow *window = scrollArea_ ? scrollArea_->window() : nullptr;
        if (!window) {
            QTimer::singleShot(0, this, std::move(step));
            return;
        }
        connect(window, &QQuickWindow::frameSwapped, this, std::move(step),
                static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
        window->update();
    };
    // No value means the items are missing or not laid out yet; `afterChoice` treats that like a
    // confirmation that does not fit.
    fits_ = [this]() -> std::optional<bool> {
        if (!scrollArea_ || !column_ || scrollArea_->height() <= 0 || column_->height() <= 0) {
            return std::nullopt;
        }
        return column_->height() <= scrollArea_->height();
    };
    // Outside a popup nothing can cover the picker's dialog, so it counts as current.
    currentRoute_ = [this] {
        QQuickItem *popup = popupItemOf(scrollArea_);
        return !popup || isTopmostPopup(popup);
    };
}

ExpressPickerModel::~ExpressPickerModel()
{
    disconnect(resumedConnection_);
    disconnect(accessibilityConnection_);
}

void ExpressPickerModel::componentComplete()
{
    if (LocaleController *locale = LocaleController::of(this)) {
        auto follow = [this, locale] {
            setTexts(locale->catalogue());
            // Only the direction is replaced in a copy, so the fonts and text scale set by the
            // theme stay.
            ReflowContext context = reflow_;
            context.direction = locale->rightToLeft() ? Qt::RightToLeft : Qt::LeftToRight;
            setReflowContext(context);
        };
        follow();
        connect(locale, &LocaleController::localeChanged, this, follow);
    }
    if (QQmlEngine *engine = qmlEngine(this)) {
        ThemeController *theme = ThemeController::of(*engine);
        AccessibilitySettings *settings = AccessibilitySettings::of(*engine);
        auto follow = [this, theme, settings] {
            // The theme's scale goes into the settings first and is read back below, so the layout
            // uses the value the settings report.
            settings->setTextScale(theme->textScale());
            ReflowContext context = reflow_;
            context.bodyLarge = theme->bodyLarge();
            context.bodyMedium = theme->bodyMedium();
            context.labelLarge = theme->labelLarge();
            context.textScale = settings->textScale();
            setReflowContext(context);
        };
        follow();
        connect(theme, &ThemeController::themeChanged, this, follow);
        connect(theme, &ThemeController::textScaleChanged, this, follow);
        setAccessibility(settings);
    }
    // Outside a mounted application (a preview) the picker runs on the real clock, always resumed.
    try {
        AppServices &services = AppServiceContext::services(this);
        if (services.contains<ApplicationState>()) {
            setApplicationState(&services.read<ApplicationState>());
        }
        if (services.contains<wendl::TimeSource>()) {
            setTime(&services.read<wendl::TimeSource>());
        }
    } catch (const wendl::StateError &error) {
        qCDebug(lcWidgets).noquote() << "The quick-message picker runs without application services:"
                                     << error.message();
    }
}

void ExpressPickerModel::setTexts(std::shared_ptr<const AppLocalizations> texts)
{
    texts_ = std::move(texts);
    Q_EMIT changed();
}

void ExpressPickerModel::setReflowContext(const ReflowContext &context)
{
    reflow_ = context;
    Q_EMIT changed();
}

void ExpressPickerModel::setTime(wendl::TimeSource *time)
{
    time_ = time;
}

void ExpressPickerModel::setApplicationState(ApplicationState *state)
{
    // Cut first, so a state that has been replaced can no longer cancel a choice.
    disconnect(resumedConnection_);
    state_ = state;
    if (state_) {
        // Leaving the foreground in any way takes the choice back: nothing is sent in the background.
        resumedConnection_ = connect(state_, &ApplicationState::resumedChanged, this, [this] {
            if (!resumed()) {
                cancel();
            }
        });
    }
}

void ExpressPickerModel::setAccessibility(AccessibilitySettings *settings)
{
    disconnect(accessibilityConnection_);
    accessibility_ = settings;
    if (accessibility_) {
        accessibilityConnection_ = connect(accessibility_, &AccessibilitySettings::changed, this, [this] {
            if (!qFuzzyCompare(reflow_.textScale, accessibility_->textScale())) {
                reflow_.textScale = accessibility_->textScale();
            }
            // Emitted even when the scale is the same, because accessible navigation may have
            // changed and the status text depends on it.
            Q_EMIT changed();
        });
        reflow_.textScale = accessibility_->textScale();
    }
    Q_EMIT changed();
}

void ExpressPickerModel::setAfterFrame(std::function<void(std::function<void()>)> afterFrame)
{
    afterFrame_ = std::move(afterFrame);
}

void ExpressPickerModel::setConfirmationFits(std::function<std::optional<bool>()> fits)
{
    fits_ = std::move(fits);
}

void ExpressPickerModel::setCurrentRoute(std::function<bool()> current)
{
    currentRoute_ = std::move(current);
}

void ExpressPickerModel::setPublicArea(bool isPublic)
{
    if (public_ != isPublic) {
        public_ = isPublic;
        Q_EMIT changed();
    }
}

void ExpressPickerModel::setRecipient(const QString &recipient)
{
    if (recipient_ != recipient) {
        recipient_ = recipient;
        Q_EMIT changed();
    }
}

QString ExpressPickerModel::recipientLine() const
{
    return recipient_.isEmpty() ? QString() : texts_->locationRecipients(wendl::isolatedNickname(recipient_));
}

QStringList ExpressPickerModel::phrases() const
{
    QStringList phrases;
    for (wendl::ExpressMessage message : wendl::expressMessages) {
        phrases.append(LocalizedExpressMessage::text(message, *texts_));
    }
    return phrases;
}

QVariantList ExpressPickerModel::codes() const
{
    QVariantList codes;
    for (wendl::ExpressMessage message : wendl::expressMessages) {
        codes.append(wendl::code(message));
    }
    return codes;
}

qreal ExpressPickerModel::widestPhrase() const
{
    qreal widest = 0;
    for (const QString &phrase : phrases()) {
        widest = qMax(widest, expressPhraseWidth(reflow_, phrase));
    }
    return widest;
}

void ExpressPickerModel::setAvailableWidth(qreal width)
{
    if (!qFuzzyCompare(availableWidth_, width)) {
        availableWidth_ = width;
        Q_EMIT changed();
    }
}

qreal ExpressPickerModel::buttonWidth() const
{
    // Two buttons and the gap together fill the available width; a single column takes all of it.
    return columns() == 2 ? (availableWidth_ - kExpressGap) / 2 : availableWidth_;
}

QString ExpressPickerModel::chosenText() const
{
    return chosen_ ? LocalizedExpressMessage::text(*chosen_, *texts_) : QString();
}

QString ExpressPickerModel::statusText() const
{
    return expressStatusText(*texts_, automatic_, accessibleNavigation());
}

bool ExpressPickerModel::accessibleNavigation() const
{
    return accessibility_ && accessibility_->accessibleNavigation();
}

bool ExpressPickerModel::resumed() const
{
    // Without an application state the picker counts as resumed, so sending is not held back.
    return !state_ || state_->resumed();
}

void ExpressPickerModel::choose(int code)
{
    const std::optional<wendl::ExpressMessage> message = wendl::fromCode<wendl::ExpressMessage>(wendl::Json(code));
    // An unknown code is ignored, and so is a second tap while a choice or a question is open.
    // After `cancel` has cleared the choice, another phrase can be taken.
    if (!message || disposed_ || chosen_ || confirming_) {
        return;
    }
    if (public_) {
        // Recorded before the signals, so a handler that answers at once finds the question open
        // and is not turned away by `answerConfirmation`.
        confirming_ = true;
        pendingConfirmation_ = message;
        Q_EMIT changed();
        Q_EMIT confirmationRequested(LocalizedExpressMessage::text(*message, *texts_));
        return;
    }
    accept(*message);
}

void ExpressPickerModel::answerConfirmation(bool send)
{
    if (!confirming_) {
        return;
    }
    // Copied before the reset below empties it. The question is closed whatever the answer, so a
    // refusal leaves the picker ready for a new choice.
    const std::optional<wendl::ExpressMessage> message = pendingConfirmation_;
    confirming_ = false;
    pendingConfirmation_.reset();
    Q_EMIT changed();
    // The application may have left the foreground while the question was open. `cancel` does not
    // close the question, so a late yes has to be stopped here.
    if (!send || !message || disposed_ || !resumed()) {
        return;
    }
    accept(*message);
}

void ExpressPickerModel::accept(wendl::ExpressMessage message)
{
    // Numbers this choice: if it gets 5 and a cancel raises the counter to 6, the frame step still
    // carrying 5 does nothing, even if another phrase has been chosen since.
    const int generation = ++generation_;
    chosen_ = message;
    automatic_ = !accessibleNavigation();
    Q_EMIT changed();
    QPointer<ExpressPickerModel> self(this);
    afterFrame_([self, generation] {
        if (self) {
            self->afterChoice(generation);
        }
    });
}

void ExpressPickerModel::afterChoice(int generation)
{
    if (disposed_ || generation != generation_ || !automatic_) {
        return;
    }
    // Asked only now because the confirmation has to be laid out with the chosen phrase before its
    // height means anything.
    const std::optional<bool> fits = fits_();
    if (!fits.value_or(false)) {
        // Part of the confirmation is off screen: only the Send button sends.
        automatic_ = false;
        Q_EMIT changed();
        return;
    }
    // Without a given clock the model creates a real one on first need and owns it, so it lives as
    // long as the timers it serves.
    if (!time_) {
        ownTime_ = std::make_unique<wendl::RealTimeSource>();
        time_ = ownTime_.get();
    }
    // The guarded pointer keeps a timer or frame step that outlives the model from touching it.
    QPointer<ExpressPickerModel> self(this);
    timer_ = time_->singleShot(kExpressUndoWindow, [self] {
        if (self) {
            self->sendChosen(true);
        }
    });
    Q_EMIT changed();
}

void ExpressPickerModel::sendChosen(bool automatic)
{
    // Accessible navigation may have been turned on since the timer started. The choice then stays
    // and waits for the Send button.
    if (automatic && accessibleNavigation()) {
        return;
    }
    // If another popup covers the picker when the time is up, the choice is taken back, since the
    // user may not see what would be sent. A press on Send skips both checks.
    if (automatic && !currentRoute_()) {
        cancel();
        return;
    }
    if (disposed_ || !chosen_) {
        return;
    }
    const int code = wendl::code(*chosen_);
    stopTimer();
    // Set before the signals, so a handler that calls `sendChosen` again does not cause a second
    // `finished`.
    disposed_ = true;
    Q_EMIT changed();
    Q_EMIT finished(code);
}

void ExpressPickerModel::cancel()
{
    stopTimer();
    // Raised even when no timer runs, because a cancel can come between the choice and its frame,
    // when only the number can stop the waiting step.
    ++generation_;
    // After sending, the choice is kept, so the closing picker still has its text.
    if (!disposed_ && chosen_) {
        chosen_.reset();
        automatic_ = false;
    }
    Q_EMIT changed();
}

void ExpressPickerModel::dispose()
{
    // Unlike `cancel` this is final: `disposed_` makes later choices, confirmations and sends
    // return early.
    stopTimer();
    ++generation_;
    disposed_ = true;
    disconnect(resumedConnection_);
    Q_EMIT changed();
}

void ExpressPickerModel::stopTimer()
{
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
}

void ExpressPickerModel::setLayoutItems(QQuickItem *scrollArea, QQuickItem *column)
{
    scrollArea_ = scrollArea;
    column_ = column;
}

QCoro::Task<std::optional<wendl::ExpressMessage>> showExpressPicker(QObject *context, bool isPublic,
                                                                     std::optional<QString> recipient)
{
    // A missing recipient is passed as an empty string, for which `recipientLine` gives no text.
    QVariantMap properties{{QStringLiteral("publicArea"), isPublic},
                           {QStringLiteral("recipient"), recipient.value_or(QString())}};
    const QVariant result = co_await showPopup(context, kPickerUrl, std::move(properties));
    co_return wendl::fromCode<wendl::ExpressMessage>(wendl::Json(result.toInt()));
}

} // namespace wendloper
