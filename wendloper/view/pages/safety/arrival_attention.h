#pragma once

// The banner above every screen while a received check-in is overdue or the own trip has reached
// its expected arrival; its one action opens the arrival check-ins page.

#include "model/outgoing_arrival.h"
#include "service/safety/arrival_origin.h"

#include "core/timestamp.h"

#include <QObject>
#include <QPropertyNotifier>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace wendl {
class Timer;
class TimeSource;
}

namespace wendloper {

class AppLocalizations;
class AppServices;
class AppUi;

struct ArrivalAttentionView {
    bool shown = false;
    QString identifier;
    QString text;
    // Something is active and the gate is open: the banner follows the clock.
    bool ticking = false;
};

// Overdue received check-ins (in the inbox's order) win over the own trip's confirmation.
ArrivalAttentionView decideArrivalAttention(const QList<ReceivedArrival> &received,
                                            const std::optional<OutgoingArrival> &trip, wendl::Timestamp now,
                                            bool allowed, const AppLocalizations &l);

class ArrivalAttentionModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(QString identifier READ identifier NOTIFY changed)
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(bool foreground READ foreground WRITE setForeground NOTIFY foregroundChanged)

public:
    static constexpr std::chrono::seconds kTick{60};

    struct Collaborators {
        std::function<QList<ReceivedArrival>()> received;
        std::function<std::optional<OutgoingArrival>()> trip;
        std::function<wendl::Timestamp()> now;
        std::function<bool()> allowed;
        // Subscribes `changed` to the signals read above.
        std::function<std::vector<QPropertyNotifier>(std::function<void()>)> watch;
        std::function<void()> open;
        wendl::TimeSource *time = nullptr;
        std::shared_ptr<const AppLocalizations> texts;
    };

    explicit ArrivalAttentionModel(QObject *parent = nullptr);
    ~ArrivalAttentionModel() override;

    void classBegin() override {}
    // Without the arrival feature the banner stays hidden.
    void componentComplete() override;
    void attach(Collaborators collaborators);

    bool shown() const { return view_.shown; }
    QString identifier() const { return view_.identifier; }
    QString text() const { return view_.text; }
    bool foreground() const { return foreground_; }
    void setForeground(bool foreground);
    bool timerRunning() const;

    Q_INVOKABLE void open();
    void rebuild();

Q_SIGNALS:
    void changed();
    void foregroundChanged();

private:
    Collaborators c_;
    bool attached_ = false;
    bool foreground_ = true;
    ArrivalAttentionView view_;
    std::vector<QPropertyNotifier> observers_;
    std::unique_ptr<wendl::Timer> timer_;
};

} // namespace wendloper
