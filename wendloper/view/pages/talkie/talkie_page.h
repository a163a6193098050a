#pragma once

// The one push-to-talk screen: it builds and registers its scope's talkie controller, tells it
// whether the screen is wanted (mounted, resumed, focused and current), shows the floor, the talk
// time, who speaks, the last error and the closing note, and hosts the talk control.

#include "controller/talkie_controller.h"
#include "service/core/app_services.h"
#include "view/widgets/chat/talkie_controls.h"

#include "core/async.h"
#include "core/liveness.h"
#include "core/time_source.h"

#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QPropertyNotifier>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class AppLocalizations;
class ApplicationState;
class ForegroundGate;
class TapFeedback;

// How a scope page configures the talkie screen.
struct TalkiePageSetup {
    using Create = std::function<std::shared_ptr<TalkieController>(AppServices &services, std::function<bool()> wanted)>;

    QString title;
    bool publicScope = false;
    // Builds the scope controller (the scope page's factory).
    Create create;
    // Registers the controller under its own type; answers whether the registry holds that very
    // one; removes the registration (which closes it).
    std::function<void(AppServices &, std::shared_ptr<TalkieController>)> registerController;
    std::function<bool(const AppServices &, const TalkieController *)> holds;
    std::function<QCoro::Task<>(AppServices &)> remove;
    // Public only: the text shown when recording is not possible; none: talkieUnavailable.
    std::function<QString()> unavailableText;
    // Public only: the public voice notice is shown under the title.
    bool notice = false;
    // Calls its argument whenever what `unavailableText` reads changes, while the handle lives.
    std::function<QPropertyNotifier(std::function<void()>)> watchUnavailable;
};

// The setup of a scope page whose controller is a C.
template<typename C>
TalkiePageSetup talkiePageSetup(QString title, std::function<std::shared_ptr<C>(AppServices &, std::function<bool()>)> create)
{
    TalkiePageSetup setup;
    setup.title = std::move(title);
    setup.create = [create = std::move(create)](AppServices &services, std::function<bool()> wanted) {
        return std::static_pointer_cast<TalkieController>(create(services, std::move(wanted)));
    };
    setup.registerController = [](AppServices &services, std::shared_ptr<TalkieController> controller) {
        services.add<C>(std::static_pointer_cast<C>(std::move(controller)));
    };
    setup.holds = [](const AppServices &services, const TalkieController *controller) {
        return services.contains<C>() && services.readShared<C>().get() == controller;
    };
    setup.remove = [](AppServices &services) { return services.remove<C>(); };
    return setup;
}

// What the screen shows is decided from these.
struct TalkiePageInputs {
    bool publicScope = false;
    QString title;
    bool hasController = false;
    wendl::TalkieCaptureState capture = wendl::TalkieCaptureState::idle;
    // The capture's recording time so far.
    wendl::Micros elapsed{0};
    int sentCount = 0;
    bool waitingForSpeaker = false;
    std::optional<QString> floorSpeakerName;
    wendl::Micros floorRemaining{0};
    std::optional<QString> speakerName;
    // The page's own error line.
    std::optional<QString> pageError;
    // The controller's last error.
    std::exception_ptr lastError;
    bool hasAudioInput = true;
    bool canRecord = false;
    bool wanted = false;
    // The scope's text for an unavailable recording; empty: talkieUnavailable.
    QString unavailableText;
};

// The screen's lines, top to bottom.
struct TalkiePageView {
    QString appTitle;
    bool publicIcon = false;
    QString publicHint;
    QString publicTooltip;
    QString title;
    bool ownTimeShown = false;
    QString ownTime;
    bool floorShown = false;
    QString floorText;
    bool floorTimeShown = false;
    QString floorTime;
    bool speakerShown = false;
    QString speakerText;
    QString errorText;
    QString retryLabel;
    QString sentText;
    QString availability;
    QString closingNote;
};

// The remaining seconds of the own 10 s talk after `elapsed`.
qint64 talkieSecondsLeft(wendl::Micros elapsed);
// The floor's remaining seconds, clamped to 0..60.
qint64 talkieFloorSeconds(wendl::Micros remaining);
TalkiePageView decideTalkiePage(const TalkiePageInputs &inputs, const AppLocalizations &texts);

class TalkiePage : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(TalkiePageModel)
    // Every field of TalkiePageView by its name.
    Q_PROPERTY(QVariantMap view READ view NOTIFY changed)
    Q_PROPERTY(QObject *controls READ controlsObject NOTIFY changed)
    Q_PROPERTY(bool publicScope READ publicScope NOTIFY changed)
    Q_PROPERTY(bool notice READ notice NOTIFY changed)

public:
    static constexpr wendl::Micros kTick = std::chrono::seconds(1);

    explicit TalkiePage(QObject *parent = nullptr);
    ~TalkiePage() override;

    // From the page's QML: the scope ("private", "group" or "public") and the contact's or
    // group's id and name; reads the registry of the QML scope.
    Q_INVOKABLE void begin(const QString &scope, const QString &id, const QString &name);
    // The first dependency change: observes the lifecycle, builds and registers the controller.
    void attach(AppServices &services, TalkiePageSetup setup, std::shared_ptr<const AppLocalizations> texts);
    // Whether the page's route is the current one.
    Q_INVOKABLE void setRouteCurrent(bool current);
    // The window's focus changed.
    Q_INVOKABLE void focusChanged();
    Q_INVOKABLE void retry();
    // The page goes away: the controller is told and, while still the registered one, removed.
    Q_INVOKABLE void dispose();

    QVariantMap view() const;
    TalkiePageView decided() const;
    TalkiePageInputs inputs() const;
    QObject *controlsObject() const { return controls_.get(); }
    TalkieControls *controls() const { return controls_.get(); }
    TalkieController *controller() const { return controller_.get(); }
    bool publicScope() const { return setup_.publicScope; }
    bool notice() const { return setup_.notice; }
    int generation() const { return generation_; }
    bool ticking() const { return ticker_ != nullptr; }
    // Settles once the controller's removal at disposal has ended.
    wendl::Future<void> removed() const { return removed_; }

    bool _wanted() const;
    void _syncContext();
    QCoro::Task<> _start(bool locked);
    QCoro::Task<> _captureAction(std::function<wendl::Future<void>()> action);
    QCoro::Task<> _retry();
    void _tapFeedback();

Q_SIGNALS:
    void changed();

private:
    void rebuild();
    void resumedChanged();
    void logError(const QString &text) const;

    AppServices *services_ = nullptr;
    TalkiePageSetup setup_;
    std::shared_ptr<const AppLocalizations> texts_;
    std::shared_ptr<TalkieController> controller_;
    std::shared_ptr<ApplicationState> lifecycle_;
    std::shared_ptr<ForegroundGate> gate_;
    std::shared_ptr<TapFeedback> feedback_;
    std::shared_ptr<wendl::TimeSource> time_;
    std::unique_ptr<TalkieControls> controls_;
    std::unique_ptr<wendl::Timer> ticker_;
    QMetaObject::Connection lifecycleSubscription_;
    QMetaObject::Connection controllerSubscription_;
    std::optional<QPropertyNotifier> unavailableWatch_;
    wendl::Future<void> removed_ = wendl::Future<void>::ready();
    bool resumed_ = false;
    bool routeCurrent_ = false;
    bool disposed_ = false;
    int generation_ = 0;
    std::optional<QString> error_;
    wendl::Liveness alive_;
};

} // namespace wendloper
