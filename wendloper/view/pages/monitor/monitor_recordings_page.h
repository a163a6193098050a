#pragma once

// The recordings screen's model: the list controller's rows and state turned into what the screen
// shows by monitor_recordings_page_decisions, Retry and Show more handed back to the controller,
// and Play passed on to whoever opens the preview. Event loop only.

#include "view/pages/monitor/monitor_recordings_page_decisions.h"

#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace wendloper {

class AppLocalizations;
class MonitorRecordingsController;

inline constexpr const char *kMonitorRecordingsPageUrl = "qrc:/Wendloper/qml/pages/monitor/MonitorRecordingsPage.qml";

class MonitorRecordingsPage : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(MonitorRecordingsPageModel)
    // Every field of MonitorRecordingsPageView by its name.
    Q_PROPERTY(QVariantMap view READ view NOTIFY changed)
    // One map a row: "id", "summary" (for RecordingSummary), "play", "playEnabled", "deleteEnabled".
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)

public:
    explicit MonitorRecordingsPage(QObject *parent = nullptr);
    ~MonitorRecordingsPage() override;

    // Follows `controller` from now on; the controller loads its first page itself.
    void attach(std::shared_ptr<MonitorRecordingsController> controller, std::shared_ptr<const AppLocalizations> texts,
                QString localeName);

    QVariantMap view() const;
    QVariantList rows() const;

    Q_INVOKABLE void retry();
    Q_INVOKABLE void showMore();
    // Only a row whose Play is enabled is passed on.
    Q_INVOKABLE void play(const QString &id);

Q_SIGNALS:
    void changed();
    void playRequested(const QString &id);

private:
    MonitorRecordingsPageInputs inputs() const;

    std::shared_ptr<MonitorRecordingsController> controller_;
    std::shared_ptr<const AppLocalizations> texts_;
    QString localeName_;
    QMetaObject::Connection changes_;
};

} // namespace wendloper
