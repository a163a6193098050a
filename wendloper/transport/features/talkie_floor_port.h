#pragma once

#include "talkie/talkie_floor.h"

#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

namespace wendloper {

// The transport's one broadcast stream of floor observations, from every carrier and scope.
class TalkieFloorStream : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    void publish(const wendl::TalkieFloorObservation &observation);

Q_SIGNALS:
    void observed(const wendl::TalkieFloorObservation &observation);
};

// The part of the shared stream that belongs to one scope ("private:<peer>", "group:<group>" or
// "public").
class TalkieFloorObservations {
public:
    TalkieFloorObservations(TalkieFloorStream &stream, QString scope);

    const QString &scope() const { return scope_; }

    // Calls `handler` with every later observation of the scope until the connection is cut or
    // `context` is destroyed. An invalid connection once the stream is gone.
    QMetaObject::Connection listen(QObject *context,
                                   std::function<void(const wendl::TalkieFloorObservation &)> handler) const;

private:
    QPointer<TalkieFloorStream> stream_;
    QString scope_;
};

// What one talkie controller gets of its scope's floor: the observations of the scope, the way
// to announce its own intents, whether a peer's intents count at this moment, and the bounds
// for its floor. Built by the transport service, one per controller, and never changed.
struct TalkieFloorPort {
    using StillWanted = std::function<bool()>;
    // Completes once the intent was handed to the links or dropped (the carrier asks
    // `stillWanted` before each step); reports no delivery.
    using Send = std::function<QCoro::Task<>(wendl::TalkieFloorSignal signal, StillWanted stillWanted)>;
    using Accepts = std::function<bool(const QString &peerId)>;

    TalkieFloorObservations observations;
    Send send;
    Accepts accepts;
    int maxSpeakers = 1;
    int replayLimit = wendl::TalkieFloor::replayLimit;
};

} // namespace wendloper
