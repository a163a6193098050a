#pragma once

// The recording preview screen's model: plays one stored recording through its preview
// controller, shows what monitor_recording_preview_page_decisions decides from the controller's
// state, and runs the play control, the slider, Keep, Delete (after its confirmation), Retry and
// the leave that gives the controller back. Event loop only.

#include "view/pages/monitor/monitor_recording_preview_page_decisions.h"

#include "model/monitor_recording.h"

#include "core/async.h"
#include "core/liveness.h"

#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QVariant>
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
class MonitorRecordingPreview;

inline constexpr const char *kMonitorRecordingPreviewPageUrl =
    "qrc:/Wendloper/qml/pages/monitor/MonitorRecordingPreviewPage.qml";

// Opens the preview screen of `recording` over `context`'s screen and completes when it is closed.
QCoro::Task<> showMonitorRecordingPreview(QObject *context, MonitorRecording recording,
                                          std::optional<QString> peerName);

class MonitorRecordingPreviewPage : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(MonitorRecordingPreviewPageModel)
    // Every field of MonitorRecordingPreviewPageView by its name; "control" is "play", "pause" or
    // "replay", the slider's values are in microseconds.
    Q_PROPERTY(QVariantMap view READ view NOTIFY changed)
    // The selected recording's card (RecordingSummary's map); empty without a selection.
    Q_PROPERTY(QVariantMap summary READ summary NOTIFY changed)
    // The picture's texture id and aspect ratio; -1 and 0 without a picture.
    Q_PROPERTY(qint64 textureId READ textureId NOTIFY changed)
    Q_PROPERTY(double aspectRatio READ aspectRatio NOTIFY changed)
    Q_PROPERTY(bool canPop READ canPop NOTIFY changed)

public:
    explicit MonitorRecordingPreviewPage(QObject *parent = nullptr);
    ~MonitorRecordingPreviewPage() override;

    // From the page's QML: `recording` as showMonitorRecordingPreview passes it; installs the
    // preview controller of the QML scope's registry and opens the recording.
    Q_INVOKABLE void begin(const QVariant &recording, const QString &peerName);

    // Plays `recording` through `controller`, which the page closes when it is left (and gives
    // back to `services` when it is registered there). `foreground` says whether the screen is
    // visible and the window has the focus; the page calls setForeground when that changes.
    void attach(std::shared_ptr<MonitorRecordingPreview> controller, MonitorRecording recording,
                std::optional<QString> peerName, std::shared_ptr<const AppLocalizations> texts, QString localeName,
                AppServices *services = nullptr);

    QVariantMap view() const;
    MonitorRecordingPreviewPageView decided() const;
    QVariantMap summary() const;
    qint64 textureId() const;
    double aspectRatio() const;
    bool canPop() const { return canPop_; }
    bool failed() const { return failed_; }
    bool busy() const;
    const std::shared_ptr<MonitorRecordingPreview> &controller() const { return controller_; }

    Q_INVOKABLE void toggle();
    // The slider's thumb while it is dragged, in microseconds.
    Q_INVOKABLE void drag(double position);
    // The drag ended: seeks to the dragged position.
    Q_INVOKABLE void release();
    Q_INVOKABLE void keep();
    Q_INVOKABLE void remove();
    Q_INVOKABLE void retry();
    // From the page's QML: the route became current or stopped being so, or the window's focus
    // changed.
    Q_INVOKABLE void setForeground(bool routeCurrent);
    Q_INVOKABLE void focusChanged() { setForeground(foreground_); }
    Q_INVOKABLE void back();
    Q_INVOKABLE void dispose();

    // The operations behind the invokables, for tests that wait for their end.
    QCoro::Task<> _prepare();
    QCoro::Task<> _install();
    QCoro::Task<> _perform(std::function<QCoro::Task<>()> action);
    QCoro::Task<> _delete();
    QCoro::Task<> _suspend();
    QCoro::Task<> _leave();
    wendl::Future<void> _closeOwned();
    // Mounted, not leaving, the current route, the program resumed and its window focused.
    bool _foreground() const;

Q_SIGNALS:
    void changed();
    // The controller is given back; the route may pop now.
    void popRequested();

private:
    MonitorRecordingPreviewPageInputs inputs() const;
    void run(QCoro::Task<> task, const char *what);

    std::shared_ptr<MonitorRecordingPreview> controller_;
    // The controller as the page's close sees it, also once installed after the page went.
    std::shared_ptr<std::shared_ptr<MonitorRecordingPreview>> held_ =
        std::make_shared<std::shared_ptr<MonitorRecordingPreview>>();
    std::optional<MonitorRecording> recording_;
    std::optional<QString> peerName_;
    std::shared_ptr<const AppLocalizations> texts_;
    QString localeName_ = QStringLiteral("en");
    AppServices *services_ = nullptr;
    QMetaObject::Connection changes_;
    QMetaObject::Connection lifecycleChanges_;
    std::shared_ptr<ApplicationState> lifecycle_;
    std::shared_ptr<ForegroundGate> gate_;
    std::optional<wendl::Future<void>> preparing_;
    // The preparation has taken its last step (its future may not be ready yet).
    bool prepared_ = false;
    std::optional<wendl::Future<void>> closing_;
    std::optional<double> drag_;
    bool busy_ = false;
    bool failed_ = false;
    bool leaving_ = false;
    bool canPop_ = false;
    bool disposed_ = false;
    bool foreground_ = true;
    wendl::Liveness alive_;
};

} // namespace wendloper
