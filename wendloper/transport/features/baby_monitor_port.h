#pragma once

#include "monitor/baby_monitor_signal.h"

#include <QMetaObject>
#include <QObject>
#include <QPropertyNotifier>
#include <QString>

#include <functional>
#include <list>

namespace wendloper {

// The transport's one stream of received monitor signals, from every admitted contact and
// session; each port passes on the part that belongs to its contact and session. It also tells
// the ports when an input of their checks changed.
class BabyMonitorSignalStream : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    void publish(const QString &peerId, const wendl::BabyMonitorSignal &signal);
    void notifyAccess();

    // Calls `handler` with every later signal of that contact and session until the connection is
    // cut or `context` is destroyed, while `live` holds.
    QMetaObject::Connection listen(QObject *context, QString peerId, QString sessionId, std::function<bool()> live,
                                   std::function<void(const wendl::BabyMonitorSignal &)> handler);
    // Calls `changed` at every later access change until the connection is cut or `context` is
    // destroyed.
    QMetaObject::Connection watchAccess(QObject *context, std::function<void()> changed);

Q_SIGNALS:
    void received(const QString &peerId, const wendl::BabyMonitorSignal &signal);
    void accessChanged();
};

// What the live monitor ports share: the receiver's place in the transport's feature slots and
// the observers of the inputs of their checks. Built with the first port, it goes with the last.
struct BabyMonitorAttachment {
    BabyMonitorAttachment() = default;
    BabyMonitorAttachment(const BabyMonitorAttachment &) = delete;
    BabyMonitorAttachment &operator=(const BabyMonitorAttachment &) = delete;
    ~BabyMonitorAttachment()
    {
        observers.clear();
        if (detach) {
            detach();
        }
    }

    std::function<bool()> detach;
    // A list, so that a linked notifier never moves.
    std::list<QPropertyNotifier> observers;
};

} // namespace wendloper
