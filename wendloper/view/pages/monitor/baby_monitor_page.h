#pragma once

// The baby monitor page: one session with one verified contact, from the role choice to the
// ended view. It creates its runtime once a role is chosen, follows the runtime's changes, shows
// the received video, and closes the runtime before its route may pop. Every decision about what
// is shown is baby_monitor_page_decisions'; this object keeps the page's state and runs its
// actions.

#include "view/pages/monitor/baby_monitor_page_decisions.h"
#include "view/pages/monitor/monitor_ports.h"

#include "media/image_picker.h"

#include "core/async.h"
#include "core/liveness.h"

#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class AppLocalizations;
class AppServices;
class ApplicationState;
class ForegroundGate;
class MonitorRecordingStore;
class QrImageScan;

namespace platform {
class LocalMonitorVideoOutput;
}

}

namespace wendl {
class TimeSource;
class Timer;
}

namespace wendloper {

inline constexpr const char *kBabyMonitorPageUrl = "qrc:/Wendloper/qml/pages/monitor/BabyMonitorPage.qml";

// Opens the page over `context`'s screen while the entry is available for the contact, and
// completes when it is closed; otherwise shows "This conversation is unavailable right now."
QCoro::Task<> showBabyMonitor(QPointer<QObject> context, QString peerName, QString peerId);
// Whether the entry is offered for the contact in the registry.
bool babyMonitorOffered(AppServices &services, const QString &peerId);

class BabyMonitorPage : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(BabyMonitorPageModel)
    // Every field of BabyMonitorPageView by its name.
    Q_PROPERTY(QVariantMap view READ view NOTIFY changed)
    Q_PROPERTY(QString peerName READ peerName NOTIFY changed)
    Q_PROPERTY(bool dimScreen READ dimScreen NOTIFY changed)
    Q_PROPERTY(bool canPop READ canPop NOTIFY changed)
    // The texture id of the received pictures' renderer; -1 without one.
    Q_PROPERTY(qint64 videoTextureId READ videoTextureId NOTIFY changed)
    Q_PROPERTY(QString invitationText READ invitationText WRITE setInvitationText NOTIFY invitationTextChanged)

public:
    explicit BabyMonitorPage(QObject *parent = nullptr);
    ~BabyMonitorPage() override;

    // From the page's QML: the contact; reads the registry of the QML scope once.
    Q_INVOKABLE void begin(const QString &peerId, const QString &peerName);
    void attach(AppServices &services, QString peerId, QString peerName, std::shared_ptr<const AppLocalizations> texts,
                QString localeName);
    Q_INVOKABLE void setRouteCurrent(bool current);
    Q_INVOKABLE void focusChanged();

    Q_INVOKABLE void chooseMonitor();
    Q_INVOKABLE void chooseListener();
    Q_INVOKABLE void join();
    // `camera` or the gallery.
    Q_INVOKABLE void readImage(bool camera);
    Q_INVOKABLE void start();
    Q_INVOKABLE void retryListening();
    Q_INVOKABLE void stop();
    Q_INVOKABLE void chooseVideo(bool value);
    Q_INVOKABLE void confirmCalibration();
    Q_INVOKABLE void recalibrate();
    Q_INVOKABLE void setThreshold(double value);
    Q_INVOKABLE void setDimScreen(bool value);
    Q_INVOKABLE void acknowledgeNoise();
    Q_INVOKABLE void toggleVideo();
    Q_INVOKABLE void openNotificationSettings();
    // The stored recordings, after stopping a live session when the user agrees.
    Q_INVOKABLE void openRecordings();
    // The recording block: `video` records pictures with the sound.
    Q_INVOKABLE void beginRecording(bool video);
    Q_INVOKABLE void finishRecording();
    Q_INVOKABLE void discardRecording();
    Q_INVOKABLE void keepRecording();
    Q_INVOKABLE void keepInterruptedRecording();
    Q_INVOKABLE void previewCompleted();
    // A refused pop (back button, Escape): closes the session, then asks the route to pop.
    Q_INVOKABLE void back();
    // The page goes away: stops listening and closes what it owns.
    Q_INVOKABLE void dispose();

    QVariantMap view() const;
    BabyMonitorPageView decided() const;
    BabyMonitorPageInputs inputs() const;
    QString peerName() const { return peerName_; }
    bool dimScreen() const { return dimScreen_; }
    bool canPop() const { return canPop_; }
    qint64 videoTextureId() const;
    QString invitationText() const { return invitationText_; }
    void setInvitationText(const QString &text);
    const std::shared_ptr<BabyMonitorRuntime> &runtime() const;
    bool busy() const { return busy_; }
    bool closed() const { return closed_; }
    std::optional<BabyMonitorPageError> pageError() const { return pageError_; }

    // The operations behind the invokables, for tests that wait for their end.
    QCoro::Task<> _prepare(wendl::BabyMonitorRole role, std::optional<wendl::BabyMonitorQr> code);
    QCoro::Task<> _join();
    QCoro::Task<> _readImage(ImageSource source);
    QCoro::Task<bool> _acceptWarning();
    QCoro::Task<> _start();
    QCoro::Task<> _retryListening();
    wendl::Future<void> _stop();
    QCoro::Task<> _toggleVideo();
    QCoro::Task<> _openNotificationSettings();
    // Whether the session may be left for the recordings; asks first while it is live.
    QCoro::Task<bool> _beforeArchive();
    QCoro::Task<> _openRecordings();
    QCoro::Task<> _beginRecording(MonitorRecordingKind kind = MonitorRecordingKind::audio);
    wendl::Future<void> _finishRecording();
    QCoro::Task<> _discardRecording();
    // Runs one recording action with the page's guards.
    QCoro::Task<> _recordActionWork(std::function<QCoro::Task<>()> action);
    QCoro::Task<> _previewCompleted();
    // The runtime's recording session's store, else the registry's; null without one.
    std::shared_ptr<MonitorRecordingStore> _recordStore() const;
    QCoro::Task<> _leave();
    wendl::Future<void> _closeOwned();
    bool _foreground() const;

Q_SIGNALS:
    void changed();
    void invitationTextChanged();
    // The body should scroll to its start, so that a new notice or the live status is seen.
    void scrollToTop();
    // The session is closed and the route may pop now.
    void popRequested();

private:
    struct Session;

    bool mounted() const { return services_ && !disposed_; }
    void rebuild();
    void run(QCoro::Task<> task, const char *what);
    void runtimeChanged();
    void resumedChanged();
    void listen(const std::shared_ptr<BabyMonitorRuntime> &runtime);
    BabyMonitorPageCopy copy() const;
    void receivedTrack(const platform::LocalAudioTrack &track, BabyMonitorCheck valid);
    bool imagesWanted() const;
    // Runs the one-second rebuild while the runtime's recording capture is active.
    void followRecording(const BabyMonitorRuntime &runtime);

    AppServices *services_ = nullptr;
    std::shared_ptr<const AppLocalizations> texts_;
    QString localeName_ = QStringLiteral("en");
    std::shared_ptr<BabyMonitorPorts> ports_;
    std::shared_ptr<ApplicationState> lifecycle_;
    std::shared_ptr<ForegroundGate> gate_;
    std::shared_ptr<ImagePicker> images_;
    std::shared_ptr<wendl::TimeSource> time_;
    std::unique_ptr<wendl::Timer> ticker_;
    QPointer<QObject> context_;
    QString peerId_;
    QString peerName_;
    QString invitationText_;

    // What a close still reaches after the page object is gone.
    std::shared_ptr<Session> session_;
    std::optional<wendl::BabyMonitorRole> role_;
    std::optional<wendl::Future<void>> preparing_;
    std::optional<wendl::Future<void>> closing_;
    std::optional<wendl::Future<void>> stopping_;
    std::shared_ptr<QrImageScan> scan_;
    std::shared_ptr<platform::LocalMonitorVideoOutput> videoOutput_;
    bool busy_ = false;
    bool closed_ = false;
    bool canPop_ = false;
    bool warningOpen_ = false;
    std::optional<BabyMonitorPageError> pageError_;
    bool openingSettings_ = false;
    std::exception_ptr lastNotice_;
    std::optional<wendl::BabyMonitorStage> lastStage_;
    bool videoToggling_ = false;
    bool videoFailed_ = false;
    bool dimScreen_ = false;
    bool resumed_ = true;
    bool routeCurrent_ = true;
    bool disposed_ = false;
    std::optional<wendl::Future<void>> recordStarting_;
    std::optional<wendl::Future<void>> recordFinishing_;
    bool consentOpen_ = false;
    bool recordWorking_ = false;
    bool recordFailed_ = false;
    // The recording session's last error the page has logged.
    std::exception_ptr lastRecordError_;
    QMetaObject::Connection runtimeChanges_;
    QMetaObject::Connection lifecycleChanges_;
    QMetaObject::Connection videoChanges_;
    wendl::Liveness alive_;
};

} // namespace wendloper
