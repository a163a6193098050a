#pragma once

#include "monitor/baby_monitor_signal.h"

#include <QMetaObject>
#include <QObject>
#include <QString>

#include <functional>

namespace wendloper {

// The transport's one stream of received monitor signals, from every admitted contact and
// session; each port passes on the part that belongs to its contact and session.
class BabyMonitorSignalStream : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    void publish(const QString &peerId, const wendl::BabyMonitorSignal &signal);

    // Calls `handler` with every later signal of that contact and session until the connection is
    // cut or `context` is destroyed, while `live` holds.
    QMetaObject::Connection listen(QObject *context, QString peerId, QString sessionId, std::function<bool()> live,
                                   std::function<void(const wendl::BabyMonitorSignal &)> handler);

Q_SIGNALS:
    void received(const QString &peerId, const wendl::BabyMonitorSignal &signal);
};

} // namespace wendloper
