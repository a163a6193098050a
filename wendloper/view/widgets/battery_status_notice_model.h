#pragma once

// The battery notice: shown while battery mode saves energy on a low or critical battery, with the
// band's title and the hint; nothing without a registered battery mode service.

#include "transport/ble/battery_mode_service.h"
#include "transport/ble/power_schedule.h"

#include <QObject>
#include <QPointer>
#include <QProperty>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <vector>

namespace wendloper {

class AppLocalizations;

struct BatteryNoticeView {
    bool shown = false;
    // The error colours for a critical battery, the secondary ones for a low one.
    bool critical = false;
    QString title;
    QString hint;
    // What assistive technology reads: the title, ". " and the hint.
    QString accessibleLabel;
};

BatteryNoticeView decideBatteryNotice(BatteryBand band, RuntimePowerMode mode, const AppLocalizations &texts);

class BatteryStatusNoticeModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(bool critical READ critical NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString hint READ hint NOTIFY changed)
    Q_PROPERTY(QString accessibleLabel READ accessibleLabel NOTIFY changed)
    // Whether a battery mode service is registered.
    Q_PROPERTY(bool available READ available NOTIFY changed)

public:
    explicit BatteryStatusNoticeModel(QObject *parent = nullptr);
    ~BatteryStatusNoticeModel() override;

    void classBegin() override {}
    void componentComplete() override;
    void attach(BatteryModeService &service);

    bool shown() const { return view_.shown; }
    bool critical() const { return view_.critical; }
    QString title() const { return view_.title; }
    QString hint() const { return view_.hint; }
    QString accessibleLabel() const { return view_.accessibleLabel; }
    bool available() const { return bool(service_); }

Q_SIGNALS:
    void changed();

private:
    void redraw();

    QPointer<BatteryModeService> service_;
    std::vector<QPropertyNotifier> watches_;
    BatteryNoticeView view_;
};

} // namespace wendloper
