#pragma once

// The hold-to-talk control: a talk button that records while held, can be locked by sliding onto
// the lock button or by a tap, and cancelled by sliding onto the cancel button. The screen feeds
// it pointer and key events and the boxes of its three buttons; every decision is made here, on
// the injected clock.

#include "core/time_source.h"
#include "talkie/talkie_capture.h"

#include <QObject>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class AppLocalizations;

// The six texts of the control.
struct TalkieControlLabels {
    QString hold;
    QString release;
    QString send;
    QString cancel;
    QString lock;
    QString tapHint;

    static TalkieControlLabels from(const AppLocalizations &texts);
};

// What the control reads of its capture and controller, each time it decides.
struct TalkieControlsState {
    wendl::TalkieCaptureState capture = wendl::TalkieCaptureState::idle;
    bool locked = false;
    bool canStart = false;
    // The controller's canRecord.
    bool enabled = false;
    // Whether a press on the disabled button gives feedback (another speaker holds the floor).
    bool blockedPress = false;
};

// What the control asks of its page.
struct TalkieControlsActions {
    std::function<void(bool locked)> onStart;
    std::function<void()> onCancel;
    std::function<void()> onRelease;
    std::function<void()> onFinish;
    std::function<void()> onLock;
    std::function<void()> onBlockedPress;
};

// Where a held press points.
enum class TalkieSlide { none, cancel, lock };

// What the control shows, decided from its state.
struct TalkieControlsView {
    bool recording = false;
    bool busy = false;
    bool sideVisible = false;
    QString mainLabel;
    // "progress", "send" or "mic".
    QString icon;
    bool pressable = false;
    bool muted = false;
    bool lockEnabled = false;
    bool cancelHighlighted = false;
    bool lockHighlighted = false;
    bool hintShown = false;
    QString hint;
};

TalkieControlsView decideTalkieControls(const TalkieControlsState &state, TalkieSlide slide, bool armed,
                                        const TalkieControlLabels &labels);

class TalkieControls : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(TalkieControlsModel)
    QML_UNCREATABLE("A talkie page makes its talk control")
    // Every field of TalkieControlsView by its name, and the six labels under "labels".
    Q_PROPERTY(QVariantMap view READ view NOTIFY changed)

public:
    static constexpr wendl::Micros kArmDelay = std::chrono::milliseconds(350);
    static constexpr wendl::Micros kLongPress = std::chrono::milliseconds(220);
    // How far a press may move before it is recognised and still count as a press.
    static constexpr double kTouchSlop = 18;

    enum Key { talkButton = 0, cancelButton = 1, lockButton = 2 };
    Q_ENUM(Key)

    TalkieControls(wendl::TimeSource &time, std::function<TalkieControlsState()> read, TalkieControlsActions actions,
                   TalkieControlLabels labels, QObject *parent = nullptr);
    ~TalkieControls() override;

    QVariantMap view() const;
    TalkieControlsView decided() const;
    // The page calls it whenever its capture or controller changed.
    void refresh() { Q_EMIT changed(); }

    // The control is on screen: the arming delay starts (once).
    Q_INVOKABLE void shown();
    // A button's laid-out box, in scene coordinates; an empty box is no box.
    Q_INVOKABLE void setBox(int key, const QRectF &box);
    // Pointer events on the talk button, in scene coordinates.
    Q_INVOKABLE void pointerDown(const QPointF &position);
    Q_INVOKABLE void pointerMove(const QPointF &position);
    Q_INVOKABLE void pointerUp(const QPointF &position);
    Q_INVOKABLE void pointerCancel();
    // A key pressed on the focused talk button; true when it was taken (Enter, keypad Enter and
    // Space, and their repeats), false when it passes on.
    Q_INVOKABLE bool keyPressed(int key, bool autoRepeat);
    Q_INVOKABLE void cancelPressed();
    Q_INVOKABLE void lockPressed();

    bool armed() const { return armed_; }
    bool pointerIsDown() const { return pointerDown_; }
    bool holding() const { return holding_; }
    TalkieSlide slide() const { return slide_; }
    // `_hit`: whether the box of `key` holds `position`.
    bool _hit(Key key, const QPointF &position) const;
    // `_activate`: a tap or an activating key.
    void _activate();

Q_SIGNALS:
    void changed();

private:
    void longPressStart();
    void longPressEnd(const QPointF &position);
    void longPressLost();
    void _move(const QPointF &position);
    void setSlide(TalkieSlide slide);
    // Clears pointerDown after the event that ended the press has been handled.
    void releasePointer();

    wendl::TimeSource &time_;
    std::function<TalkieControlsState()> read_;
    TalkieControlsActions actions_;
    TalkieControlLabels labels_;
    std::array<std::optional<QRectF>, 3> boxes_;
    std::unique_ptr<wendl::Timer> armTimer_;
    std::unique_ptr<wendl::Timer> longPressTimer_;
    std::shared_ptr<int> pointerGeneration_ = std::make_shared<int>(0);
    QPointF downAt_;
    bool armed_ = false;
    bool pointerDown_ = false;
    bool armedAtDown_ = false;
    // A press that may still become a tap.
    bool tapPending_ = false;
    bool holding_ = false;
    TalkieSlide slide_ = TalkieSlide::none;
};

} // namespace wendloper
