#pragma once

// The composer for a short message with an optional position: the SOS form, which counts down five
// seconds and sends by itself unless the user steps in, and the meeting-point form, which sends when
// its button is pressed. Either closes with a draft or with nothing. The position card shows one
// position with Open in a maps app and Copy coordinates.

#include "safety/shared_location.h"

#include "core/async.h"
#include "core/liveness.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

namespace wendl {
class Timer;
class TimeSource;
}

namespace wendloper {

class AppLocalizations;
class AppUi;
class Clipboard;
class LocationSource;
class UrlLauncher;

struct MeetingPointDraft {
    // Trimmed; in the SOS form never empty.
    QString text;
    std::optional<wendl::SharedLocation> location;

    // The text alone, or the text, "\n" and the position's geo URI.
    QString wireText() const;
};

// Where the send and cancel buttons go, from the measured heights of their labels.
struct DialogButtonPlacement {
    // The buttons go above the content and scroll with it.
    bool above = false;
    // The app bar is left out.
    bool compact = false;
};
// `sendLabels` and `cancelLabel` are the laid-out label heights; `composerCompact` is the message
// composer's own compact answer.
DialogButtonPlacement placeDialogButtons(qreal availableHeight, qreal sendLabels, qreal cancelLabel, qreal textScale,
                                         bool composerCompact);

// The countdown's display: whole seconds left, rounded up.
int countdownSeconds(wendl::Micros left);

class LocationMessageDialogModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the dialog's caller")
    Q_PROPERTY(bool sosForm READ sosForm CONSTANT)
    Q_PROPERTY(bool publicSos READ publicSos NOTIFY changed)
    Q_PROPERTY(bool privateSos READ privateSos NOTIFY changed)
    Q_PROPERTY(QString recipientLabel READ recipientLabel NOTIFY changed)
    // The meeting-point form's recipient line, and the countdown's widest label for measuring.
    Q_PROPERTY(QString recipientLine READ recipientLine NOTIFY changed)
    Q_PROPERTY(QString countdownSample READ countdownSample CONSTANT)
    Q_PROPERTY(bool canChooseRecipients READ canChooseRecipients NOTIFY changed)
    Q_PROPERTY(int maximumLength READ maximumLength CONSTANT)
    Q_PROPERTY(QString messageText READ messageText WRITE setMessageText NOTIFY changed)
    Q_PROPERTY(bool typingCoordinates READ typingCoordinates NOTIFY changed)
    Q_PROPERTY(QString latitude READ latitude WRITE setLatitude NOTIFY changed)
    Q_PROPERTY(QString longitude READ longitude WRITE setLongitude NOTIFY changed)
    Q_PROPERTY(bool coordinatesInvalid READ coordinatesInvalid NOTIFY changed)
    Q_PROPERTY(bool hasPosition READ hasPosition NOTIFY changed)
    Q_PROPERTY(QString positionCoordinates READ positionCoordinates NOTIFY changed)
    Q_PROPERTY(bool ready READ ready NOTIFY changed)
    Q_PROPERTY(bool canEnterCoordinates READ canEnterCoordinates NOTIFY changed)
    Q_PROPERTY(bool counting READ counting NOTIFY changed)
    Q_PROPERTY(int remainingSeconds READ remainingSeconds NOTIFY changed)
    Q_PROPERTY(QString sendLabel READ sendLabel NOTIFY changed)
    Q_PROPERTY(bool sendEnabled READ sendEnabled NOTIFY changed)
    Q_PROPERTY(bool buttonsAbove READ buttonsAbove NOTIFY layoutChanged)
    Q_PROPERTY(bool compact READ compact NOTIFY layoutChanged)
    Q_PROPERTY(bool closed READ closed NOTIFY changed)
    // Set by the dialog: its window's state and whether nothing was opened above it.
    Q_PROPERTY(bool windowShown READ windowShown WRITE setWindowShown NOTIFY changed)
    Q_PROPERTY(bool windowActive READ windowActive WRITE setWindowActive NOTIFY changed)
    Q_PROPERTY(bool routeCurrent READ routeCurrent WRITE setRouteCurrent NOTIFY changed)

public:
    static constexpr int kMaximumLength = 500;
    static constexpr wendl::Micros kCountdown = std::chrono::seconds(5);

    struct Parameters {
        QString recipientLabel;
        std::function<bool()> canSend;
        bool publicSos = false;
        bool privateSos = false;
        // Opens the recipient chooser; none in the meeting-point form.
        std::function<QCoro::Task<>()> onChooseRecipients;
        QString initialText;
        bool startCountdown = false;
        LocationSource *locationSource = nullptr;
        wendl::TimeSource *time = nullptr;
        std::shared_ptr<const AppLocalizations> texts;
        // Whether the application is in the foreground; none: the window's focus as the dialog
        // reports it.
        std::function<bool()> foreground;
    };

    explicit LocationMessageDialogModel(Parameters parameters, QObject *parent = nullptr);
    ~LocationMessageDialogModel() override;

    bool sosForm() const { return p_.publicSos || p_.privateSos; }
    bool publicSos() const { return p_.publicSos; }
    bool privateSos() const { return p_.privateSos; }
    QString recipientLabel() const { return p_.recipientLabel; }
    QString recipientLine() const;
    QString countdownSample() const;
    // The SOS composer changes the summary and the flags while the dialog is open.
    void setRecipients(QString label, bool publicSos, bool privateSos);
    bool canChooseRecipients() const { return bool(p_.onChooseRecipients); }
    // Set before the dialog is shown.
    void setOnChooseRecipients(std::function<QCoro::Task<>()> action) { p_.onChooseRecipients = std::move(action); }
    int maximumLength() const { return kMaximumLength; }
    QString messageText() const { return message_; }
    void setMessageText(const QString &text);
    bool typingCoordinates() const { return typing_; }
    QString latitude() const { return latitude_; }
    QString longitude() const { return longitude_; }
    void setLatitude(const QString &text);
    void setLongitude(const QString &text);
    bool coordinatesInvalid() const;
    std::optional<wendl::SharedLocation> position() const;
    bool hasPosition() const { return position().has_value(); }
    QString positionCoordinates() const;
    bool ready() const;
    bool canEnterCoordinates() const { return canSend(); }
    bool counting() const { return remaining_.has_value(); }
    int remainingSeconds() const { return remaining_.value_or(0); }
    QString sendLabel() const;
    bool sendEnabled() const { return ready() && !counting(); }
    bool buttonsAbove() const { return placement_.above; }
    bool compact() const { return placement_.compact; }
    bool closed() const { return result_.future().isReady(); }
    bool windowShown() const { return windowShown_; }
    bool windowActive() const { return windowActive_; }
    bool routeCurrent() const { return routeCurrent_; }
    void setWindowShown(bool shown);
    void setWindowActive(bool active);
    void setRouteCurrent(bool current);

    // The draft, or none when cancelled; settles when the dialog closes.
    wendl::Future<std::optional<MeetingPointDraft>> result() const { return result_.future(); }

    // After the first frame: the armed countdown starts.
    Q_INVOKABLE void shown();
    // The send button: the SOS form starts the countdown, the meeting-point form sends.
    Q_INVOKABLE void pressSend();
    Q_INVOKABLE void cancel();
    // A tap into the message field.
    Q_INVOKABLE void fieldTapped();
    Q_INVOKABLE void learnMoreExpanded();
    Q_INVOKABLE void enterCoordinates();
    Q_INVOKABLE void removePosition();
    Q_INVOKABLE void chooseRecipients();
    // The dialog's height and its buttons' measured label heights.
    Q_INVOKABLE void measure(qreal availableHeight, qreal sendLabels, qreal cancelLabel, qreal textScale);

    void _beginCountdown();
    void _pauseCountdown();
    void _stop();
    void _send();
    wendl::Micros _elapsed() const;

Q_SIGNALS:
    void changed();
    void layoutChanged();
    // The dialog is to close; result() holds the outcome.
    void closeRequested();

private:
    bool canSend() const { return p_.canSend && p_.canSend(); }
    void tick();
    void finish(std::optional<MeetingPointDraft> draft);

    Parameters p_;
    QString message_;
    QString latitude_;
    QString longitude_;
    bool typing_ = false;
    bool armed_ = false;
    std::optional<int> remaining_;
    wendl::Micros countdownStart_{0};
    std::optional<wendl::Micros> watchStarted_;
    std::unique_ptr<wendl::Timer> ticker_;
    int generation_ = 0;
    bool windowShown_ = true;
    bool windowActive_ = true;
    bool routeCurrent_ = true;
    DialogButtonPlacement placement_;
    wendl::Completer<std::optional<MeetingPointDraft>> result_;
    wendl::Liveness alive_;
};

// One position's rows: accuracy, fix age, the uncertainty line and the coordinates, with Open in a
// maps app and Copy coordinates.
class LocationPointCardModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString accuracyText READ accuracyText NOTIFY changed)
    Q_PROPERTY(QString ageText READ ageText NOTIFY changed)
    Q_PROPERTY(QString coordinatesText READ coordinatesText NOTIFY changed)
    Q_PROPERTY(bool valid READ valid NOTIFY changed)
    // The position as its JSON map {"latitudeE7", "longitudeE7", "accuracyMeters"?, "fixAgeSeconds"?}.
    Q_PROPERTY(QVariantMap location READ locationMap WRITE setLocationMap NOTIFY changed)

public:
    explicit LocationPointCardModel(QObject *parent = nullptr);

    struct Collaborators {
        UrlLauncher *launcher = nullptr;
        Clipboard *clipboard = nullptr;
        std::shared_ptr<AppUi> ui;
        std::shared_ptr<const AppLocalizations> texts;
    };
    void attach(Collaborators collaborators);
    void setLocation(std::optional<wendl::SharedLocation> location);
    QVariantMap locationMap() const;
    void setLocationMap(const QVariantMap &map);

    bool valid() const { return location_.has_value(); }
    QString accuracyText() const;
    QString ageText() const;
    // Degrees with 5 decimals, ", " between.
    QString coordinatesText() const;

    Q_INVOKABLE void openMap();
    Q_INVOKABLE void copy();
    QCoro::Task<> _openMap();

Q_SIGNALS:
    void changed();

private:
    void notice(const QString &text);
    void ensureAttached();

    Collaborators c_;
    bool attached_ = false;
    std::optional<wendl::SharedLocation> location_;
    wendl::Liveness alive_;
};

// The meeting-point form addressed to `recipientLabel` (already isolated), with the registered
// `LocationSource`; `canSend` answers whether sending, and a position with it, is still allowed. The
// draft when the user sends; none when cancelled or when the form cannot open.
QCoro::Task<std::optional<MeetingPointDraft>> showMeetingPointDialog(QObject *context, QString recipientLabel,
                                                                     std::function<bool()> canSend);

} // namespace wendloper
