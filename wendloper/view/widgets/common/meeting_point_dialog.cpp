/*
 * Runs a message form that ends once, with a draft or with nothing, and a card that shows one
 * position. showMeetingPointDialog builds the form's model, opens the QML dialog on it and waits
 * for the model's future, which finish completes, or the destructor if nothing else did. In the
 * SOS form shown() or pressSend() starts a one-second ticker, and each tick stops the countdown,
 * updates the seconds left or sends. The form is counting exactly while remaining_ holds a value,
 * so stopping means clearing it together with the ticker. The card finds its services on first use
 * and does without those that are absent.
 */
#include "view/widgets/common/meeting_point_dialog.h"

#include "controller/app_service_context.h"
#include "l10n/generated/app_localizations.h"
#include "platform/application_state.h"
#include "platform/clipboard.h"
#include "platform/location_link.h"
#include "platform/url_launcher.h"
#include "service/core/app_services.h"
#include "service/safety/location_source.h"
#include "service/shell/app_ui.h"
#include "view/widgets/page_model.h"
#include "view/widgets/popup_host.h"
#include "view/widgets/message_composer_model.h"
#include "view/widgets/widgets_log.h"

#include "core/async.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/time_source.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

namespace wendloper {

namespace {

// The latitude and longitude in degrees with 5 decimals, ", " between.
QString shownCoordinates(const wendl::SharedLocation &location)
{
    // The position holds whole ten-millionths of a degree: 525200066 becomes 52.5200066 and is
    // shown as 52.52001. The fifth decimal is about a metre of latitude. Plain %1 ignores the
    // locale, so the decimal sign stays a point and can't be confused with the separating comma.
    return QStringLiteral("%1, %2")
        .arg(double(location.latitudeE7()) / 1e7, 0, 'f', 5)
        .arg(double(location.longitudeE7()) / 1e7, 0, 'f', 5);
}

} // namespace

QString MeetingPointDraft::wireText() const
{
    return location ? location->withFallback(text) : text;
}

// With both labels 20 high, send is max(56, 44) = 56 and cancel max(48, 44) = 48, so the buttons
// move above the content when less than 56 + 48 + 8 + 32 + 48 = 192 is available. Large text moves
// them at any height: a scale of 2 gives exactly 28 and leaves them, 2.1 gives 29.4 and moves
// them.
DialogButtonPlacement placeDialogButtons(qreal availableHeight, qreal sendLabels, qreal cancelLabel, qreal textScale,
                                         bool composerCompact)
{
    const qreal send = std::max<qreal>(56, sendLabels + 24);
    const qreal cancel = std::max<qreal>(48, cancelLabel + 24);
    DialogButtonPlacement placement;
    placement.above = availableHeight < send + cancel + 8 + 32 + 48 || 14 * textScale > 28;
    placement.compact = composerCompact || availableHeight < 400;
    return placement;
}

int countdownSeconds(wendl::Micros left)
{
    constexpr std::int64_t second = 1'000'000;
    // Adding one microsecond less than a second before the division rounds up: 4,000,001 µs shows
    // 5, 4,000,000 µs shows 4. Zero is therefore shown only when no time is left.
    return left.count() <= 0 ? 0 : int((left.count() + second - 1) / second);
}

LocationMessageDialogModel::LocationMessageDialogModel(Parameters parameters, QObject *parent)
    : QObject(parent), p_(std::move(parameters)), message_(p_.initialText)
{
    // Only arms the countdown; shown() starts it, so the five seconds don't run before the dialog
    // is visible. The message is read from p_, which works because p_ is declared before message_.
    armed_ = p_.startCountdown && sosForm();
}

LocationMessageDialogModel::~LocationMessageDialogModel()
{
    _stop();
    // Someone may still be waiting on result(); a model destroyed without an outcome counts as
    // cancelled, so that waiter gets an answer.
    if (!result_.future().isReady()) {
        result_.complete(std::nullopt);
    }
}

QString LocationMessageDialogModel::recipientLine() const
{
    return p_.texts ? p_.texts->locationRecipients(p_.recipientLabel) : QString();
}

QString LocationMessageDialogModel::countdownSample() const
{
    return p_.texts ? p_.texts->sosCountdown(countdownSeconds(kCountdown)) : QString();
}

void LocationMessageDialogModel::setRecipients(QString label, bool publicSos, bool privateSos)
{
    p_.recipientLabel = std::move(label);
    p_.publicSos = publicSos;
    p_.privateSos = privateSos;
    Q_EMIT changed();
}

void LocationMessageDialogModel::setMessageText(const QString &text)
{
    // The comparison follows the cut to 500 UTF-16 units, so text that differs only beyond the
    // limit is no change and doesn't interrupt the countdown.
    const QString limited = text.left(kMaximumLength);
    if (limited == message_) {
        return;
    }
    message_ = limited;
    if (sosForm()) {
        // An edited SOS message must not go out by itself; sending it takes another press, which
        // counts from five again.
        _pauseCountdown();
    }
    Q_EMIT changed();
}

void LocationMessageDialogModel::setLatitude(const QString &text)
{
    if (text != latitude_) {
        latitude_ = text;
        Q_EMIT changed();
    }
}

void LocationMessageDialogModel::setLongitude(const QString &text)
{
    if (text != longitude_) {
        longitude_ = text;
        Q_EMIT changed();
    }
}

std::optional<wendl::SharedLocation> LocationMessageDialogModel::position() const
{
    // The desktop reads no device position: only a typed one.
    return typing_ ? wendl::SharedLocation::parseCoordinates(latitude_, longitude_) : std::nullopt;
}

bool LocationMessageDialogModel::coordinatesInvalid() const
{
    // Two blank fields are not marked as an error, since the user may not have started typing.
    // ready() still holds sending back until they parse or the position is removed.
    return typing_ && !position() && !(latitude_.trimmed().isEmpty() && longitude_.trimmed().isEmpty());
}

QString LocationMessageDialogModel::positionCoordinates() const
{
    const std::optional<wendl::SharedLocation> held = position();
    return held ? shownCoordinates(*held) : QString();
}

bool LocationMessageDialogModel::ready() const
{
    // The SOS form may be sent with no text because _send fills in a default message; the
    // meeting-point form needs text of its own.
    return canSend() && (sosForm() || !message_.trimmed().isEmpty()) && (!typing_ || position().has_value());
}

QString LocationMessageDialogModel::sendLabel() const
{
    if (!p_.texts) {
        return QString();
    }
    if (!sosForm()) {
        return p_.texts->sendMessageAction();
    }
    return counting() ? p_.texts->sosCountdown(*remaining_) : p_.texts->sosSend();
}

void LocationMessageDialogModel::setWindowShown(bool shown)
{
    if (shown == windowShown_) {
        return;
    }
    windowShown_ = shown;
    // Minimised or hidden: the countdown ends at once and never restarts by itself.
    if (!shown) {
        _stop();
    }
    Q_EMIT changed();
}

// The value matters to tick() only when no foreground callback was given.
void LocationMessageDialogModel::setWindowActive(bool active)
{
    // Without focus the next tick stops the countdown.
    if (active != windowActive_) {
        windowActive_ = active;
        Q_EMIT changed();
    }
}

void LocationMessageDialogModel::setRouteCurrent(bool current)
{
    if (current == routeCurrent_) {
        return;
    }
    routeCurrent_ = current;
    // Something opened above the dialog hides the countdown, so it must not go on to send unseen.
    // Coming back does not restart it.
    if (!current && counting()) {
        _stop();
    }
    Q_EMIT changed();
}

void LocationMessageDialogModel::shown()
{
    // Disarmed before starting, so a second call can't bring back a countdown the user has
    // stopped.
    if (armed_) {
        armed_ = false;
        _beginCountdown();
    }
}

void LocationMessageDialogModel::pressSend()
{
    // sendEnabled() is false while counting, so pressing again neither restarts the countdown nor
    // skips the rest of it.
    if (!sendEnabled()) {
        return;
    }
    if (sosForm()) {
        _beginCountdown();
    } else {
        _send();
    }
}

void LocationMessageDialogModel::cancel()
{
    _stop();
    // After a draft was sent this changes nothing, because finish keeps the first outcome.
    // showMeetingPointDialog relies on that.
    finish(std::nullopt);
}

void LocationMessageDialogModel::fieldTapped()
{
    if (sosForm() && counting()) {
        _pauseCountdown();
        Q_EMIT changed();
    }
}

void LocationMessageDialogModel::learnMoreExpanded()
{
    _stop();
    Q_EMIT changed();
}

void LocationMessageDialogModel::enterCoordinates()
{
    if (!canSend()) {
        return;
    }
    _stop();
    typing_ = true;
    Q_EMIT changed();
}

void LocationMessageDialogModel::removePosition()
{
    _stop();
    typing_ = false;
    latitude_.clear();
    // The fields are cleared too, so entering coordinates again starts blank and not with the
    // removed position.
    longitude_.clear();
    Q_EMIT changed();
}

void LocationMessageDialogModel::chooseRecipients()
{
    if (!p_.onChooseRecipients) {
        return;
    }
    // Stopped before the chooser opens, so the message can't go out while its recipients are being
    // changed.
    _stop();
    Q_EMIT changed();
    wendl::runDetached(p_.onChooseRecipients(), QStringLiteral("SOS recipient chooser"));
}

void LocationMessageDialogModel::measure(qreal availableHeight, qreal sendLabels, qreal cancelLabel, qreal textScale)
{
    const DialogButtonPlacement next = placeDialogButtons(availableHeight, sendLabels, cancelLabel, textScale,
                                                          composerNeedsCompactLayout(availableHeight, 0, 0));
    // Signals only a different placement; a layout pass that measures the same answer again does
    // not set off another.
    if (next.above != placement_.above || next.compact != placement_.compact) {
        placement_ = next;
        Q_EMIT layoutChanged();
    }
}

wendl::Micros LocationMessageDialogModel::_elapsed() const
{
    return watchStarted_ && p_.time ? p_.time->elapsed() - *watchStarted_ : wendl::Micros(0);
}

void LocationMessageDialogModel::_beginCountdown()
{
    // A running countdown is left as it is, and without a time source none starts, so an SOS
    // message is then not sent.
    if (counting() || !canSend() || !p_.time || closed()) {
        return;
    }
    // The watch must start before _elapsed() is read, which returns zero without it. tick() later
    // takes the time left as countdownStart_ + 5 s - _elapsed().
    watchStarted_ = p_.time->elapsed();
    countdownStart_ = _elapsed();
    remaining_ = countdownSeconds(kCountdown);
    Q_EMIT changed();
    // The callback holds a raw this, so it checks the watch first in case it is run after the
    // model is gone.
    const wendl::Liveness::Watch alive = alive_.watch();
    ticker_ = p_.time->periodic(std::chrono::seconds(1), [this, alive] {
        if (alive.alive()) {
            tick();
        }
    });
}

void LocationMessageDialogModel::tick()
{
    // Conditions are checked on every tick, the last one included, so a permission or focus lost
    // during the countdown prevents the sending.
    const bool foreground = p_.foreground ? p_.foreground() : windowActive_;
    if (!canSend() || !routeCurrent_ || !windowShown_ || !foreground) {
        _stop();
        Q_EMIT changed();
        return;
    }
    // Time is measured, not counted in ticks, so a late tick corrects itself: at 2.3 s there are
    // 2.7 s left and 3 is shown. At 5 s nothing is left and the message is sent.
    const wendl::Micros left = countdownStart_ + kCountdown - _elapsed();
    if (left.count() > 0) {
        remaining_ = countdownSeconds(left);
        Q_EMIT changed();
        return;
    }
    _send();
}

// Nothing is kept to resume from; the next start counts the full time. No signal is sent here, so
// callers emit changed() themselves.
void LocationMessageDialogModel::_pauseCountdown()
{
    if (ticker_) {
        ticker_->cancel();
        ticker_.reset();
    }
    watchStarted_.reset();
    remaining_.reset();
}

void LocationMessageDialogModel::_stop()
{
    ++generation_;
    _pauseCountdown();
}

void LocationMessageDialogModel::_send()
{
    // Permission is asked again, as it may have been withdrawn since the button was enabled.
    if (!canSend() || closed()) {
        return;
    }
    MeetingPointDraft draft;
    draft.location = position();
    draft.text = message_.trimmed();
    if (sosForm() && draft.text.isEmpty() && p_.texts) {
        draft.text = p_.texts->sosDefaultMessage();
    }
    _stop();
    finish(std::move(draft));
}

void LocationMessageDialogModel::finish(std::optional<MeetingPointDraft> draft)
{
    if (closed()) {
        return;
    }
    // The result is completed before the signals, so a handler of closeRequested() already finds
    // the outcome and closed() is true.
    result_.complete(std::move(draft));
    Q_EMIT changed();
    Q_EMIT closeRequested();
}

LocationPointCardModel::LocationPointCardModel(QObject *parent) : QObject(parent) {}

void LocationPointCardModel::attach(Collaborators collaborators)
{
    c_ = std::move(collaborators);
    // Marks the given collaborators as final; ensureAttached() would otherwise replace them with
    // the registered services.
    attached_ = true;
}

void LocationPointCardModel::ensureAttached()
{
    if (attached_) {
        return;
    }
    // Set before the lookup, so a failed one is logged once and not repeated on each use. The
    // collaborators then stay null, which the other methods check for.
    attached_ = true;
    PageModel::attach(
        this, lcWidgets, "The position card found no services:",
        [&](AppServices &services) {
            c_.launcher = services.contains<UrlLauncher>() ? &services.read<UrlLauncher>() : nullptr;
            c_.clipboard = services.contains<Clipboard>() ? &services.read<Clipboard>() : nullptr;
            c_.ui = services.contains<AppUi>() ? services.readShared<AppUi>() : nullptr;
            const std::shared_ptr<const AppLocalizations> texts = AppLocalizations::of(this);
            c_.texts = texts ? texts : lookupAppLocalizations(u"en");
        }, PageModel::Failure::warning);
}

void LocationPointCardModel::setLocation(std::optional<wendl::SharedLocation> location)
{
    ensureAttached();
    location_ = std::move(location);
    Q_EMIT changed();
}

QVariantMap LocationPointCardModel::locationMap() const
{
    if (!location_) {
        return {};
    }
    return QJsonDocument::fromJson(QByteArray::fromStdString(location_->toJson().dump())).object().toVariantMap();
}

void LocationPointCardModel::setLocationMap(const QVariantMap &map)
{
    const QByteArray text = QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact);
    // Input that yields no position empties the card, as setLocation then stores none.
    setLocation(wendl::SharedLocation::tryParse(wendl::Json::parse(text.toStdString(), nullptr, false)));
}

QString LocationPointCardModel::accuracyText() const
{
    return location_ && location_->accuracyMeters() && c_.texts ? c_.texts->locationAccuracy(*location_->accuracyMeters())
                                                                 : QString();
}

QString LocationPointCardModel::ageText() const
{
    if (!location_ || !location_->fixAgeSeconds() || !c_.texts) {
        return QString();
    }
    // A negative age counts as zero. Minutes are rounded up: 60 s gives 1, 61 s gives 2.
    const std::int64_t seconds = std::max<std::int64_t>(0, *location_->fixAgeSeconds());
    return c_.texts->locationAge((seconds + 59) / 60);
}

QString LocationPointCardModel::coordinatesText() const
{
    return location_ ? shownCoordinates(*location_) : QString();
}

void LocationPointCardModel::openMap()
{
    wendl::runDetached(_openMap(), QStringLiteral("Opening a position"));
}

QCoro::Task<> LocationPointCardModel::_openMap()
{
    ensureAttached();
    if (!location_) {
        co_return;
    }
    // The card may be destroyed while the maps app is being opened. The watch is taken before the
    // wait and tested first afterwards, ahead of any member.
    const wendl::Liveness::Watch alive = alive_.watch();
    bool opened = false;
    try {
        // A missing launcher, a refusal and an exception all end in the same notice that no map
        // could be opened.
        opened = c_.launcher && co_await openLocationPoint(*c_.launcher, *location_);
    } catch (...) {
        opened = false;
    }
    if (alive.alive() && !opened && c_.texts) {
        notice(c_.texts->locationNoMap());
    }
}

void LocationPointCardModel::copy()
{
    ensureAttached();
    if (!location_ || !c_.texts) {
        return;
    }
    try {
        if (!c_.clipboard) {
            // Thrown only to reach the handler below, so a missing clipboard and a failed copy
            // give the user the same message.
            wendl::raise<wendl::StateError>("No clipboard");
        }
        c_.clipboard->setText(location_->coordinates());
        notice(c_.texts->locationCopied());
    } catch (...) {
        notice(c_.texts->error_generic());
    }
}

void LocationPointCardModel::notice(const QString &text)
{
    if (c_.ui) {
        c_.ui->message(QString(), text);
    }
}

QCoro::Task<std::optional<MeetingPointDraft>> showMeetingPointDialog(QObject *context, QString recipientLabel,
                                                                     std::function<bool()> canSend)
{
    static const QUrl kDialog(QStringLiteral("qrc:/Wendloper/qml/widgets/common/LocationMessageDialog.qml"));
    // This coroutine owns the model and QML gets a bare pointer, so the model must outlive the
    // popup; it is released when the coroutine ends.
    std::unique_ptr<LocationMessageDialogModel> model;
    try {
        AppServices &services = AppServiceContext::services(context);
        std::shared_ptr<const AppLocalizations> found = AppLocalizations::of(context);
        LocationMessageDialogModel::Parameters parameters;
        parameters.recipientLabel = std::move(recipientLabel);
        parameters.canSend = std::move(canSend);
        parameters.locationSource = services.contains<LocationSource>() ? &services.read<LocationSource>() : nullptr;
        // Read without a contains() check, unlike the optional services: if this throws, the form
        // does not open and the caller gets none.
        parameters.time = &services.read<wendl::TimeSource>();
        parameters.texts = found ? found : lookupAppLocalizations(u"en");
        if (services.contains<ApplicationState>()) {
            parameters.foreground = [application = &services.read<ApplicationState>()] {
                return application->resumed();
            };
        }
        model = std::make_unique<LocationMessageDialogModel>(std::move(parameters));
    } catch (...) {
        qCWarning(lcWidgets).noquote() << "The meeting point form did not open:"
                                       << wendl::describeException(std::current_exception());
        co_return std::nullopt;
    }
    const wendl::Future<std::optional<MeetingPointDraft>> closed = model->result();
    try {
        co_await showPopup(context, kDialog, {{QStringLiteral("model"), QVariant::fromValue(model.get())}});
    } catch (...) {
        qCWarning(lcWidgets).noquote() << "The meeting point form did not open:"
                                       << wendl::describeException(std::current_exception());
    }
    // However the popup ended, the future must be settled, or the wait below would not return. A
    // draft already sent is kept; otherwise the result is none.
    model->cancel();
    co_return co_await wendl::toTask(closed);
}

} // namespace wendloper
