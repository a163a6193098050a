#pragma once

// The video sinks that show received pictures, by the texture id of the renderer that draws into
// them: a page's video output registers its sink under the id its renderer reports, and the
// renderer hands each decoded frame to whichever sink holds that id at the moment. Qt thread only.

#include <QtGlobal>

class QVideoSink;

namespace wendloper::platform {

namespace MediaVideoSinks {

qint64 newTextureId();
// Replaces the sink of `textureId`; a null sink removes it. A destroyed sink drops out by itself.
void attach(qint64 textureId, QVideoSink *sink);
void detach(qint64 textureId);
QVideoSink *sink(qint64 textureId);

} // namespace MediaVideoSinks

} // namespace wendloper::platform
