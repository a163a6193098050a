/*
 * Fans one signal out to listeners that each see a single scope: publish emits to every
 * connection, and the lambda connected in listen drops the other scopes.
 */
#include "transport/features/talkie_floor_port.h"

namespace wendloper {

void TalkieFloorStream::publish(const wendl::TalkieFloorObservation &observation)
{
    Q_EMIT observed(observation);
}

TalkieFloorObservations::TalkieFloorObservations(TalkieFloorStream &stream, QString scope)
    : stream_(&stream), scope_(std::move(scope))
{
}

QMetaObject::Connection TalkieFloorObservations::listen(
    QObject *context, std::function<void(const wendl::TalkieFloorObservation &)> handler) const
{
    if (!stream_) {
        return {};
    }
    // The lambda owns copies of scope and handler, so the connection does not depend on this
    // object's lifetime.
    return QObject::connect(stream_.data(), &TalkieFloorStream::observed, context,
                            [scope = scope_, handler = std::move(handler)](
                                const wendl::TalkieFloorObservation &observation) {
                                if (observation.scope == scope) {
                                    handler(observation);
                                }
                            });
}

} // namespace wendloper
