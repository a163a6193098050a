#pragma once

// A baby monitor port kept listening in a whole-stack fuzz target.

#include "transport/hub/transport_service.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>

namespace wendl::fuzz {

// A monitor port of one node for a contact over the session the seeds use, listening, so that
// monitor signals go through the receive path's parse to a live port; built again once its check
// latched false.
struct MonitorListener {
    wendloper::BabyMonitorPort port;
    std::unique_ptr<QObject> context;
    std::int64_t heard = 0;

    void keep(wendloper::TransportService &own, const QString &contact)
    {
        if (port.allowed && port.allowed()) {
            return;
        }
        context = std::make_unique<QObject>();
        port = own.babyMonitorPort(contact, QStringLiteral("monitorsessionmonitor000"));
        port.listen(context.get(), [this](const wendl::BabyMonitorSignal &signal) {
            heard += signal.toJson().is_object() ? 1 : 0;
        });
    }
};

} // namespace wendl::fuzz
