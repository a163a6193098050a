/*
 * Plays one attached audio file and pauses it when its page or the application leaves the
 * foreground. Values set before completion are only stored; componentComplete() then supplies a
 * missing player, connects its signals, starts the first load and begins watching the enclosing
 * page stack. Player commands are asynchronous, so their continuations first check a shared
 * mounted flag that outlives the model, and a load also compares its generation so that a
 * superseded one changes nothing. The displayed values are derived on demand from the player and a
 * few flags by one pure function, and playback errors meet in fail().
 */
#include "view/pages/chat/attachment_audio_player.h"

#include "view/pages/root/pages_log.h"

#include "controller/app_service_context.h"
#include "controller/locale_controller.h"
#include "l10n/generated/app_localizations.h"
#include "l10n/locale_format.h"
#include "platform/application_state.h"
#include "service/core/app_services.h"

#include "core/errors.h"

#include <QHash>
#include <QMetaMethod>
#include <QQuickItem>

#include <algorithm>

namespace wendloper {
namespace {

// The locale's ten digits, in order.
const QStringList &localeDigits(const QString &localeName)
{
    // Kept for the life of the process, so a locale's digits are formatted once. The returned
    // reference points into the hash and a later insertion may move it, so use it at once. There
    // is no lock: callers have to share one thread.
    static QHash<QString, QStringList> known;
    auto found = known.find(localeName);
    if (found == known.end()) {
        QStringList digits;
        for (int digit = 0; digit < 10; ++digit) {
            digits.append(LocaleFormat::formatDecimal(digit, localeName, 0));
        }
        found = known.insert(localeName, digits);
    }
    return *found;
}

// Pads with zeros, then swaps each digit for the locale's own: 5 with a minimum of 2 becomes 05.
// The value must not be negative, because a minus sign has no entry in the digit list.
QString writeDigits(qint64 value, int minimumDigits, const QStringList &digits)
{
    QString decimal = QString::number(value);
    if (decimal.size() < minimumDigits) {
        decimal.prepend(QString(minimumDigits - decimal.size(), QLatin1Char('0')));
    }
    QString written;
    for (QChar c : decimal) {
        written += digits.at(c.digitValue());
    }
    return written;
}

} // namespace

// Minutes are not carried into hours: 125 seconds give 2:05 and 3725 give 62:05. Negative input
// counts as 0:00.
QString attachmentAudioTime(qint64 seconds, const QString &localeName)
{
    const qint64 whole = std::max<qint64>(seconds, 0);
    const QStringList &digits = localeDigits(localeName);
    return writeDigits(whole / 60, 1, digits) + QLatin1Char(':') + writeDigits(whole % 60, 2, digits);
}

AttachmentAudioView decideAttachmentAudioView(const AttachmentAudioInputs &inputs)
{
    AttachmentAudioView view;
    view.failed = inputs.failed;
    const bool busy = inputs.loading || inputs.processing == AudioProcessingState::loading ||
                      inputs.processing == AudioProcessingState::buffering;
    const bool completed = inputs.processing == AudioProcessingState::completed;
    const qint64 durationMs = inputs.duration.value_or(std::chrono::microseconds(0)).count() / 1000;
    // At least 1, so the slider has a real range and the clamp below valid bounds even while the
    // duration is unknown.
    view.sliderMaximum = std::max<qint64>(durationMs, 1);
    // Rounds up, so a started second counts: 61200 ms give 62 seconds, 61000 ms give 61.
    view.totalSeconds = (std::max<qint64>(durationMs, 0) + 999) / 1000;
    const qint64 positionMs = inputs.position.value_or(std::chrono::microseconds(0)).count() / 1000;
    // A drag in progress wins over the player's position, so position updates do not pull the
    // thumb away.
    view.sliderValue = std::clamp<qint64>(inputs.dragMs.value_or(positionMs), 0, view.sliderMaximum);
    view.sliderEnabled = !busy && durationMs != 0;
    // The elapsed time rounds down while the total rounds up, so a finished clip of 61200 ms would
    // stop at 61 of 62; completion shows the total instead.
    view.elapsedSeconds = completed ? view.totalSeconds : view.sliderValue / 1000;
    view.buttonEnabled = !busy;
    // The order matters: busy hides every other state, and completed is tested before playing, so
    // a player that still reports playing at its end offers a replay.
    view.button = busy        ? AttachmentAudioButton::Kind::Busy
                  : completed ? AttachmentAudioButton::Kind::Replay
                  : inputs.playing ? AttachmentAudioButton::Kind::Pause
                                   : AttachmentAudioButton::Kind::Play;
    return view;
}

AttachmentAudioPlayerModel::AttachmentAudioPlayerModel(QObject *parent)
    : QObject(parent), texts_(lookupAppLocalizations(AppLocale(u"en")))
{
}

AttachmentAudioPlayerModel::~AttachmentAudioPlayerModel()
{
    // The flags are set before the player is touched: fail() then returns at once, and
    // continuations still waiting see the cleared mounted flag and leave the model alone. The
    // signals are disconnected before dispose() for the same reason.
    discarded_ = true;
    *mounted_ = false;
    ++generation_;
    disconnect(stateConnection_);
    for (const QMetaObject::Connection &connection : playerConnections_) {
        disconnect(connection);
    }
    for (const QMetaObject::Connection &connection : routeConnections_) {
        disconnect(connection);
    }
    if (player_) {
        // An exception that leaves a destructor ends the program, so a failed disposal is only
        // logged.
        try {
            player_->dispose();
        } catch (const wendl::WendlError &error) {
            qCDebug(lcPages).noquote() << "The audio player did not dispose cleanly:" << error.message();
        }
    }
}

void AttachmentAudioPlayerModel::componentComplete()
{
    if (LocaleController *locale = LocaleController::of(this)) {
        LocaleController::followCatalogue(this, [this, locale](std::shared_ptr<const AppLocalizations> texts) {
            setTexts(std::move(texts), locale->locale().name());
        });
    }
    // Outside a mounted application (a preview) the player counts as in the foreground.
    if (!state_) {
        try {
            AppServices &services = AppServiceContext::services(this);
            if (services.contains<ApplicationState>()) {
                setApplicationState(&services.read<ApplicationState>());
            }
        } catch (const wendl::StateError &error) {
            qCDebug(lcPages).noquote() << "The audio player runs without application services:" << error.message();
        }
    }
    // A player given through setPlayer() is kept.
    if (!player_) {
        player_ = createSystemAudioPlayback();
    }
    // The getters read the player directly, so a player signal only has to announce that something
    // changed.
    const auto rebuild = [this] { Q_EMIT changed(); };
    playerConnections_.push_back(connect(player_.get(), &AudioPlayback::stateChanged, this, rebuild));
    playerConnections_.push_back(connect(player_.get(), &AudioPlayback::durationChanged, this, rebuild));
    playerConnections_.push_back(connect(player_.get(), &AudioPlayback::positionChanged, this, rebuild));
    playerConnections_.push_back(
        connect(player_.get(), &AudioPlayback::playbackError, this, [this](const QString &message) { fail(message); }));
    // From here on, setFilePath() and setItem() act at once; what they stored earlier is taken up
    // by the two calls below.
    started_ = true;
    load();
    watchRoute();
}

// Takes ownership. The player's signals are connected in componentComplete() only, so a player
// swapped in later would go unheard. The assertion is absent from release builds.
void AttachmentAudioPlayerModel::setPlayer(std::unique_ptr<AudioPlayback> player)
{
    Q_ASSERT_X(!started_, "AttachmentAudioPlayerModel::setPlayer", "the player is created once, before completion");
    player_ = std::move(player);
}

void AttachmentAudioPlayerModel::setApplicationState(ApplicationState *state)
{
    disconnect(stateConnection_);
    state_ = state;
    // No state object counts as being in the foreground.
    appActive_ = !state_ || state_->resumed();
    if (state_) {
        stateConnection_ = connect(state_, &ApplicationState::resumedChanged, this,
                                   [this] { setAppActive(state_ && state_->resumed()); });
    }
}

void AttachmentAudioPlayerModel::setTexts(std::shared_ptr<const AppLocalizations> texts, QString localeName)
{
    texts_ = std::move(texts);
    localeName_ = std::move(localeName);
    Q_EMIT changed();
}

// Leaving the page pauses playback; coming back does not resume it, which is left to the user.
void AttachmentAudioPlayerModel::setRouteCurrent(bool current)
{
    routeCurrent_ = current;
    if (!current) {
        pause();
    }
}

void AttachmentAudioPlayerModel::setAppActive(bool active)
{
    appActive_ = active;
    if (!active) {
        pause();
    }
}

// Setting the same path again does nothing, so it neither reloads nor interrupts a clip that is
// playing.
void AttachmentAudioPlayerModel::setFilePath(const QString &path)
{
    if (path == filePath_) {
        return;
    }
    filePath_ = path;
    Q_EMIT filePathChanged();
    if (started_ && !discarded_) {
        load();
    }
}

void AttachmentAudioPlayerModel::setItem(QQuickItem *item)
{
    if (item == item_) {
        return;
    }
    item_ = item;
    Q_EMIT changed();
    if (started_) {
        watchRoute();
    }
}

// A slot of its own because the stack's change signal is known only at run time and has to be
// connected to a method found by name. Renaming this slot breaks the lookup in watchRoute().
void AttachmentAudioPlayerModel::followRoute()
{
    watchRoute();
}

// The page is the item whose parent is a StackView; the walk is redone whenever an item on the
// way is reparented or the stack's current page changes. Outside a stack the page counts as current.
void AttachmentAudioPlayerModel::watchRoute()
{
    // Each walk starts afresh. Without dropping the old connections they would pile up, and items
    // no longer on the way would still trigger walks.
    for (const QMetaObject::Connection &connection : routeConnections_) {
        disconnect(connection);
    }
    routeConnections_.clear();
    routePage_ = nullptr;
    routeStack_ = nullptr;
    const QMetaMethod follow = metaObject()->method(metaObject()->indexOfSlot("followRoute()"));
    // Every item from this one up to the page is watched, since moving any of them can put the
    // player on another page. The walk ends at the nearest stack, so an outer one is not
    // considered.
    for (QQuickItem *at = item_; at; at = at->parentItem()) {
        routeConnections_.push_back(
            connect(at, &QQuickItem::parentChanged, this, &AttachmentAudioPlayerModel::followRoute));
        QQuickItem *parent = at->parentItem();
        // Matched by class name, which also accepts derived types and needs no private Qt Quick
        // Controls header.
        if (parent && parent->inherits("QQuickStackView")) {
            routePage_ = at;
            routeStack_ = parent;
            const QMetaObject *meta = parent->metaObject();
            const QMetaMethod changed = meta->property(meta->indexOfProperty("currentItem")).notifySignal();
            if (changed.isValid()) {
                routeConnections_.push_back(connect(parent, changed, this, follow));
            }
            break;
        }
    }
    const bool current =
        !routeStack_ || routeStack_->property("currentItem").value<QQuickItem *>() == routePage_.data();
    setRouteCurrent(current);
}

AttachmentAudioView AttachmentAudioPlayerModel::view() const
{
    AttachmentAudioInputs inputs;
    inputs.loading = loading_;
    inputs.failed = failed_;
    inputs.dragMs = dragValue_;
    // Before completion there may be no player, and the defaults of the inputs apply.
    if (player_) {
        inputs.processing = player_->processingState();
        inputs.playing = player_->playing();
        inputs.duration = player_->duration();
        inputs.position = player_->position();
    }
    return decideAttachmentAudioView(inputs);
}

QString AttachmentAudioPlayerModel::buttonLabel() const
{
    switch (button()) {
    case AttachmentAudioButton::Kind::Busy:
        return QString();
    case AttachmentAudioButton::Kind::Replay:
        return texts_->replayMediaAction();
    case AttachmentAudioButton::Kind::Pause:
        return texts_->pauseMediaAction();
    case AttachmentAudioButton::Kind::Play:
        return texts_->playMediaAction();
    }
    return QString();
}

QString AttachmentAudioPlayerModel::sliderLabel() const
{
    return texts_->playbackPositionLabel();
}

QString AttachmentAudioPlayerModel::sliderValueText() const
{
    // Follows the thumb, also during a drag, while timeText() jumps to the total at the end: a
    // 61200 ms clip resting at its end reads 1:01 / 1:02 here and 1:02 / 1:02 there.
    const AttachmentAudioView shown = view();
    return time(shown.sliderValue / 1000) + QStringLiteral(" / ") + time(shown.totalSeconds);
}

QString AttachmentAudioPlayerModel::timeText() const
{
    const AttachmentAudioView shown = view();
    return time(shown.elapsedSeconds) + QStringLiteral(" / ") + time(shown.totalSeconds);
}

QString AttachmentAudioPlayerModel::unavailableText() const
{
    return texts_->attachmentUnavailable();
}

QString AttachmentAudioPlayerModel::retryText() const
{
    return texts_->retryMediaAction();
}

QString AttachmentAudioPlayerModel::time(qint64 seconds) const
{
    return attachmentAudioTime(seconds, localeName_);
}

void AttachmentAudioPlayerModel::toggle()
{
    // A busy player's button is disabled.
    if (!mayPlay() || !view().buttonEnabled) {
        return;
    }
    toggling();
}

// Only moves the thumb and the shown time; the player is not asked to seek until release().
void AttachmentAudioPlayerModel::drag(qreal ms)
{
    if (discarded_ || !view().sliderEnabled) {
        return;
    }
    dragValue_ = qRound64(ms);
    Q_EMIT changed();
}

void AttachmentAudioPlayerModel::release(qreal ms)
{
    if (discarded_ || !view().sliderEnabled) {
        return;
    }
    // The drag value is kept until the seek has finished, otherwise the thumb would jump back to
    // the old position for a moment.
    seek(ms);
}

void AttachmentAudioPlayerModel::load()
{
    // Raising the generation makes an open() still under way stale, so its result is ignored.
    // Loading also clears an earlier failure, which is what a retry relies on.
    const int generation = ++generation_;
    loading_ = true;
    failed_ = false;
    dragValue_.reset();
    Q_EMIT changed();
    loading(generation);
}

QCoro::Task<> AttachmentAudioPlayerModel::loading(int generation)
{
    const std::shared_ptr<bool> mounted = mounted_;
    try {
        co_await player_->open(filePath_);
    } catch (const wendl::WendlError &error) {
        // The mounted flag has to be tested first: once the model is gone, reading generation_
        // would touch freed memory.
        if (*mounted && generation == generation_) {
            fail(error.message());
        }
        co_return;
    }
    if (*mounted && generation == generation_) {
        loading_ = false;
        Q_EMIT changed();
    }
}

void AttachmentAudioPlayerModel::pause()
{
    if (!player_ || discarded_) {
        return;
    }
    const std::shared_ptr<bool> mounted = mounted_;
    // Not awaited, since the setters that call this cannot wait. A failed pause is still reported
    // through fail().
    player_->pause().whenSettled([this, mounted](const wendl::Future<void> &paused) {
        if (*mounted && paused.hasError()) {
            fail(QStringLiteral("Pausing failed"));
        }
    });
}

QCoro::Task<> AttachmentAudioPlayerModel::toggling()
{
    const std::shared_ptr<bool> mounted = mounted_;
    // Playback runs on: its start is watched, not awaited.
    const auto play = [this, mounted] {
        player_->play().whenSettled([this, mounted](const wendl::Future<void> &started) {
            if (*mounted && started.hasError()) {
                fail(QStringLiteral("Playing failed"));
            }
        });
    };
    try {
        // A finished clip is rewound before it plays. The seek takes time, so mayPlay() is asked
        // again afterwards: the page or the application may have left the foreground meanwhile.
        if (player_->processingState() == AudioProcessingState::completed) {
            co_await player_->seek(std::chrono::milliseconds(0));
            if (*mounted && mayPlay()) {
                play();
            }
        } else if (player_->playing()) {
            co_await player_->pause();
        } else {
            play();
        }
    } catch (const wendl::WendlError &error) {
        if (*mounted) {
            fail(error.message());
        }
    }
}

void AttachmentAudioPlayerModel::seek(qreal ms)
{
    seeking(std::chrono::milliseconds(qRound64(ms)));
}

QCoro::Task<> AttachmentAudioPlayerModel::seeking(std::chrono::milliseconds position)
{
    const std::shared_ptr<bool> mounted = mounted_;
    try {
        co_await player_->seek(position);
    } catch (const wendl::WendlError &error) {
        if (*mounted) {
            fail(error.message());
        }
        co_return;
    }
    // Success hands the thumb back to the player's position; a failed seek clears the drag value
    // in fail() instead.
    if (*mounted) {
        dragValue_.reset();
        Q_EMIT changed();
    }
}

// Also ends a load in progress and a drag, so the view is not left busy. The failure stays until
// the next load() clears it.
void AttachmentAudioPlayerModel::fail(const QString &reason)
{
    if (discarded_) {
        return;
    }
    qCDebug(lcPages).noquote() << "Audio attachment unavailable:" << reason;
    loading_ = false;
    failed_ = true;
    dragValue_.reset();
    Q_EMIT changed();
}

} // namespace wendloper
