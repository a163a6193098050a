/*
 * Passes received monitor signals and access changes on to listeners through Qt signals. publish()
 * emits a signal together with its sender, and each listen() connection filters it by contact and
 * session before it calls its handler. notifyAccess() reaches the watchAccess() callbacks the same
 * way, but without a filter.
 */
#include "transport/features/baby_monitor_port.h"

namespace wendloper {

void BabyMonitorSignalStream::publish(const QString &peerId, const wendl::BabyMonitorSignal &signal)
{
    Q_EMIT received(peerId, signal);
}

void BabyMonitorSignalStream::notifyAccess()
{
    Q_EMIT accessChanged();
}

QMetaObject::Connection BabyMonitorSignalStream::listen(QObject *context, QString peerId, QString sessionId,
                                                        std::function<bool()> live,
                                                        std::function<void(const wendl::BabyMonitorSignal &)> handler)
{
    return QObject::connect(this, &BabyMonitorSignalStream::received, context,
                            [peerId = std::move(peerId), sessionId = std::move(sessionId), live = std::move(live),
                             handler = std::move(handler)](const QString &from, const wendl::BabyMonitorSignal &signal) {
                                // live() is tested last, so it is asked only about a signal that
                                // matches, and anew for each one, right before the handler runs.
                                if (from == peerId && signal.session() == sessionId && live()) {
                                    handler(signal);
                                }
                            });
}

QMetaObject::Connection BabyMonitorSignalStream::watchAccess(QObject *context, std::function<void()> changed)
{
    return QObject::connect(this, &BabyMonitorSignalStream::accessChanged, context, std::move(changed));
}

} // namespace wendloper
