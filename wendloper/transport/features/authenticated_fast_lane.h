#pragma once

// A direct fast lane to one contact whose peer authenticated itself on it. Packets sent on it are
// application packets; a send that waits for its receipt completes when the peer took it.

#include "session/transmission_scheduler.h"

#include <QByteArray>
#include <QCoro/QCoroTask>

namespace wendl {
class SecureSession;
}

namespace wendloper {

class AuthenticatedFastLane {
public:
    virtual ~AuthenticatedFastLane() = default;

    virtual bool connected() const = 0;
    // The secure session the lane runs on; none once it is gone.
    virtual wendl::SecureSession *session() const = 0;
    // StateError "Fast link closed" once the lane closed.
    virtual QCoro::Task<> send(QByteArray bytes, bool waitForReceipt, wendl::TransmissionPriority priority) = 0;
};

} // namespace wendloper
