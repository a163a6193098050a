#pragma once

// The device's battery as the services read it: one reading at a time, change notices, and an
// end after which every read gives the empty reading.

#include <QObject>
#include <QCoro/QCoroTask>

#include <optional>

namespace wendloper {

// Percent and charging; both none is the empty reading, the absence of battery information.
struct BatteryReading {
    std::optional<int> percent;
    std::optional<bool> charging;

    bool isEmpty() const { return !percent && !charging; }
    bool operator==(const BatteryReading &) const = default;
};

class BatterySource : public QObject {
    Q_OBJECT

public:
    ~BatterySource() override = default;

    virtual QCoro::Task<BatteryReading> read() = 0;
    // Afterwards read() gives the empty reading.
    virtual QCoro::Task<> dispose() = 0;

Q_SIGNALS:
    // The battery state may have changed.
    void changes();
    // The change notices ended with an error; no further notice follows.
    void changesFailed();
};

} // namespace wendloper
