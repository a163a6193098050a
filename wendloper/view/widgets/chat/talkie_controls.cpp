/*
 * Turns pointer and key events on the talk button into requests to start, finish, release, lock or
 * cancel a recording. A press starts a long-press timer: once it fires, the press can become a
 * hold whose slide decides what the release does, while an earlier release counts as a tap. The
 * capture state is not stored but read afresh through read_, so the page must call refresh() when
 * it changes. Nothing starts before shown() has been called and the arming delay has passed.
 * Slides are judged against the boxes given through setBox().
 */
#include "view/widgets/chat/talkie_controls.h"

#include "l10n/generated/app_localizations.h"

#include "core/async.h"

#include <QLineF>

namespace wendloper {

using wendl::TalkieCaptureState;

TalkieControlLabels TalkieControlLabels::from(const AppLocalizations &t)
{
    return {t.talkieHold(), t.talkieRelease(), t.sendMessageAction(), t.cancel(), t.talkieLock(), t.talkieTapHint()};
}

TalkieControlsView decideTalkieControls(const TalkieControlsState &state, TalkieSlide slide, bool armed,
                                        const TalkieControlLabels &labels)
{
    TalkieControlsView view;
    view.recording = state.capture == TalkieCaptureState::recording;
    view.busy = state.capture == TalkieCaptureState::starting || state.capture == TalkieCaptureState::finishing;
    view.sideVisible = state.capture == TalkieCaptureState::starting || view.recording;
    // A slide outranks the lock in the label, so the text names what letting go would do. Outside
    // recording the label is the hold text, even while starting or finishing.
    if (view.recording) {
        view.mainLabel = slide == TalkieSlide::cancel ? labels.cancel
                         : slide == TalkieSlide::lock ? labels.lock
                         : state.locked               ? labels.send
                                                      : labels.release;
    } else {
        view.mainLabel = labels.hold;
    }
    view.icon = view.busy                         ? QStringLiteral("progress")
                : view.recording && state.locked ? QStringLiteral("send")
                                                 : QStringLiteral("mic");
    // While recording, canStart does not matter, because a press then finishes the recording
    // instead of starting one.
    view.pressable = armed && state.enabled && !view.busy && (view.recording || state.canStart);
    view.muted = !state.enabled;
    view.lockEnabled = view.recording && !state.locked;
    view.cancelHighlighted = slide == TalkieSlide::cancel;
    view.lockHighlighted = slide == TalkieSlide::lock;
    view.hintShown = state.enabled;
    if (view.hintShown) {
        view.hint = view.recording ? (state.locked ? QString() : labels.release) : labels.tapHint;
    }
    return view;
}

TalkieControls::TalkieControls(wendl::TimeSource &time, std::function<TalkieControlsState()> read,
                               TalkieControlsActions actions, TalkieControlLabels labels, QObject *parent)
    : QObject(parent), time_(time), read_(std::move(read)), actions_(std::move(actions)), labels_(std::move(labels))
{
}

TalkieControls::~TalkieControls()
{
    // The one-shot microtask of a released pointer may still be posted.
    *pointerGeneration_ = -1;
}

TalkieControlsView TalkieControls::decided() const
{
    return decideTalkieControls(read_(), slide_, armed_, labels_);
}

QVariantMap TalkieControls::view() const
{
    const TalkieControlsView v = decided();
    return {
        {QStringLiteral("recording"), v.recording},
        {QStringLiteral("busy"), v.busy},
        {QStringLiteral("sideVisible"), v.sideVisible},
        {QStringLiteral("mainLabel"), v.mainLabel},
        {QStringLiteral("icon"), v.icon},
        {QStringLiteral("pressable"), v.pressable},
        {QStringLiteral("muted"), v.muted},
        {QStringLiteral("lockEnabled"), v.lockEnabled},
        {QStringLiteral("cancelHighlighted"), v.cancelHighlighted},
        {QStringLiteral("lockHighlighted"), v.lockHighlighted},
        {QStringLiteral("hintShown"), v.hintShown},
        {QStringLiteral("hint"), v.hint},
        {QStringLiteral("labels"),
         QVariantMap{{QStringLiteral("hold"), labels_.hold},
                     {QStringLiteral("release"), labels_.release},
                     {QStringLiteral("send"), labels_.send},
                     {QStringLiteral("cancel"), labels_.cancel},
                     {QStringLiteral("lock"), labels_.lock},
                     {QStringLiteral("tapHint"), labels_.tapHint}}},
    };
}

void TalkieControls::shown()
{
    // armTimer_ is kept after it fires, so a later call neither restarts the delay nor disarms the
    // control.
    if (armTimer_ || armed_) {
        return;
    }
    armTimer_ = time_.singleShot(kArmDelay, [this] {
        armed_ = true;
        Q_EMIT changed();
    });
}

void TalkieControls::setBox(int key, const QRectF &box)
{
    // The key comes from QML as a plain int and is used as an index, so values outside 0 to 2 are
    // ignored.
    if (key < 0 || key >= int(boxes_.size())) {
        return;
    }
    boxes_[std::size_t(key)] = box.isEmpty() ? std::nullopt : std::optional<QRectF>(box);
}

bool TalkieControls::_hit(Key key, const QPointF &position) const
{
    const std::optional<QRectF> &box = boxes_[std::size_t(key)];
    if (!box) {
        return false;
    }
    const QPointF local = position - box->topLeft();
    // Edges belong to the box: with left edge 10 and width 40, x from 10 to 50 hits. Where two
    // boxes share an edge, the order of tests in _move() decides.
    return local.x() >= 0 && local.y() >= 0 && local.x() <= box->width() && local.y() <= box->height();
}

void TalkieControls::pointerDown(const QPointF &position)
{
    const TalkieControlsState state = read_();
    if (!state.enabled && state.blockedPress && actions_.onBlockedPress) {
        actions_.onBlockedPress();
    }
    ++*pointerGeneration_;
    pointerDown_ = true;
    // Remembered because arming may happen during the press. A press 200 ms after shown() reaches
    // its long press at 420 ms, when the control is armed, yet it must not start a recording.
    armedAtDown_ = armed_;
    downAt_ = position;
    tapPending_ = true;
    longPressTimer_ = time_.singleShot(kLongPress, [this] {
        longPressTimer_.reset();
        // Cleared before longPressStart(), which may refuse; the release after a refused long
        // press is then not taken for a tap.
        tapPending_ = false;
        longPressStart();
    });
}

void TalkieControls::pointerMove(const QPointF &position)
{
    if (holding_) {
        _move(position);
        return;
    }
    // The distance is a straight line: a move of (12, 12) is about 17 and keeps the press, (13,
    // 13) is about 18.4 and ends it.
    if (tapPending_ && QLineF(downAt_, position).length() > kTouchSlop) {
        // Moved away before it was recognised: neither a tap nor a long press.
        tapPending_ = false;
        longPressTimer_.reset();
    }
}

void TalkieControls::pointerUp(const QPointF &position)
{
    // Stopped first, so a long press cannot begin after the finger is up.
    longPressTimer_.reset();
    if (holding_) {
        longPressEnd(position);
    } else if (tapPending_ && decided().pressable) {
        tapPending_ = false;
        _activate();
    }
    tapPending_ = false;
    releasePointer();
}

void TalkieControls::pointerCancel()
{
    longPressTimer_.reset();
    tapPending_ = false;
    if (holding_) {
        longPressLost();
    }
    releasePointer();
}

void TalkieControls::releasePointer()
{
    // The press number is captured now. If press 1 ends and press 2 begins before the task runs,
    // the numbers differ and pointerDown_ stays true for press 2.
    const std::shared_ptr<int> generation = pointerGeneration_;
    const int current = *generation;
    wendl::MicrotaskQueue::post([this, generation, current] {
        if (*generation == current) {
            pointerDown_ = false;
        }
    });
}

bool TalkieControls::keyPressed(int key, bool autoRepeat)
{
    if (key != Qt::Key_Return && key != Qt::Key_Enter && key != Qt::Key_Space) {
        return false;
    }
    // Repeats are taken but do nothing; otherwise a key held down could start a recording and then
    // finish it.
    if (!autoRepeat && decided().pressable) {
        _activate();
    }
    return true;
}

void TalkieControls::cancelPressed()
{
    // The side buttons are visible while the capture is starting too, so cancelling works before
    // recording has begun.
    if (decided().sideVisible && actions_.onCancel) {
        actions_.onCancel();
    }
}

void TalkieControls::lockPressed()
{
    if (decided().lockEnabled && actions_.onLock) {
        actions_.onLock();
    }
}

void TalkieControls::_activate()
{
    const TalkieControlsState state = read_();
    // The arming state at pointer down counts only while a pointer is down, so a key press needs
    // no more than armed_.
    if (!armed_ || !state.enabled || (pointerDown_ && !armedAtDown_)) {
        return;
    }
    if (state.capture == TalkieCaptureState::recording) {
        if (actions_.onFinish) {
            actions_.onFinish();
        }
    } else if (state.canStart && actions_.onStart) {
        // A tap starts locked, since no finger stays down to keep the recording going. A long
        // press passes false.
        actions_.onStart(true);
    }
}

void TalkieControls::longPressStart()
{
    const TalkieControlsState state = read_();
    if (!armed_ || !armedAtDown_ || !state.enabled || !state.canStart) {
        return;
    }
    // Set before onStart, so that a move or release arriving while the capture is still starting
    // is handled as part of the hold.
    holding_ = true;
    slide_ = TalkieSlide::none;
    Q_EMIT changed();
    if (actions_.onStart) {
        actions_.onStart(false);
    }
}

void TalkieControls::longPressEnd(const QPointF &position)
{
    // The release position is applied first, since it may lie in another box than the last move.
    _move(position);
    // Letting go on the lock locks only a running recording. If the capture is still starting, the
    // call goes to onRelease instead.
    const TalkieSlide slide = slide_;
    if (slide == TalkieSlide::cancel) {
        if (actions_.onCancel) {
            actions_.onCancel();
        }
    } else if (slide == TalkieSlide::lock && read_().capture == TalkieCaptureState::recording) {
        if (actions_.onLock) {
            actions_.onLock();
        }
    } else if (actions_.onRelease) {
        actions_.onRelease();
    }
    holding_ = false;
    slide_ = TalkieSlide::none;
    Q_EMIT changed();
}

void TalkieControls::longPressLost()
{
    holding_ = false;
    const TalkieControlsState state = read_();
    const bool underWay = state.capture == TalkieCaptureState::starting ||
                          state.capture == TalkieCaptureState::recording ||
                          state.capture == TalkieCaptureState::finishing;
    // A lost pointer cancels an unlocked capture, which has no finger to end it. A locked one goes
    // on, and with nothing under way there is nothing to cancel.
    if (!state.locked && underWay && actions_.onCancel) {
        actions_.onCancel();
    }
    slide_ = TalkieSlide::none;
    Q_EMIT changed();
}

void TalkieControls::_move(const QPointF &position)
{
    if (!holding_) {
        return;
    }
    // Outside the three boxes, none turns into cancel, while cancel and lock stay as they are. A
    // finger crossing a gap from talk to lock therefore points at cancel until it reaches the lock
    // box.
    TalkieSlide next = slide_;
    if (_hit(cancelButton, position)) {
        next = TalkieSlide::cancel;
    } else if (_hit(lockButton, position)) {
        next = TalkieSlide::lock;
    } else if (_hit(talkButton, position)) {
        next = TalkieSlide::none;
    } else if (slide_ == TalkieSlide::none) {
        next = TalkieSlide::cancel;
    }
    setSlide(next);
}

void TalkieControls::setSlide(TalkieSlide slide)
{
    if (slide != slide_) {
        slide_ = slide;
        Q_EMIT changed();
    }
}

} // namespace wendloper
