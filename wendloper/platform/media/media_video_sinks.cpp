/*
 * Keeps a process-wide table from texture id to video sink without owning the sinks.
 */
#include "platform/media/media_video_sinks.h"

#include <QHash>
#include <QPointer>
#include <QVideoSink>

namespace wendloper::platform::MediaVideoSinks {
namespace {

// Ids start at 1 and only count up, so 0 is not handed out.
qint64 lastId = 0;

QHash<qint64, QPointer<QVideoSink>> &sinks()
{
    static QHash<qint64, QPointer<QVideoSink>> table;
    return table;
}

} // namespace

qint64 newTextureId()
{
    return ++lastId;
}

void attach(qint64 textureId, QVideoSink *sink)
{
    if (sink) {
        sinks().insert(textureId, sink);
    } else {
        sinks().remove(textureId);
    }
}

void detach(qint64 textureId)
{
    sinks().remove(textureId);
}

QVideoSink *sink(qint64 textureId)
{
    // Null for an unknown id and for a sink already destroyed.
    return sinks().value(textureId);
}

} // namespace wendloper::platform::MediaVideoSinks
