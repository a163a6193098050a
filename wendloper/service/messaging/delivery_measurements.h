#pragma once

#include <QString>

namespace wendloper {

// Where the acknowledgement service reports how long private messages wait for their receipts:
// the field test recorder, registered under this port when it exists.
class DeliveryMeasurements {
public:
    virtual ~DeliveryMeasurements() = default;
    // The message with this unique id starts waiting for its delivery receipt.
    virtual void beginDelivery(const QString &messageId) = 0;
    // A delivered or read receipt for that message was applied.
    virtual void completeDelivery(const QString &messageId) = 0;
};

} // namespace wendloper
