/*
 * Takes decoded frames from a video sink registered under a texture id and paints the latest one.
 * Setting an id moves the sink's registration and drops the old picture; each frame then replaces
 * the image and requests a repaint.
 */
#include "view/widgets/babyphone/received_video_view.h"

#include "platform/media/media_video_sinks.h"

#include <QPainter>
#include <QVideoFrame>
#include <QVideoSink>

namespace wendloper {

ReceivedVideoView::ReceivedVideoView(QQuickItem *parent)
    : QQuickPaintedItem(parent)
    , sink_(std::make_unique<QVideoSink>())
{
    connect(sink_.get(), &QVideoSink::videoFrameChanged, this, &ReceivedVideoView::show);
}

ReceivedVideoView::~ReceivedVideoView()
{
    release();
}

void ReceivedVideoView::release()
{
    // Another view may have attached its own sink to this id since; detaching without the
    // comparison would cut that view off.
    if (textureId_ >= 0 && platform::MediaVideoSinks::sink(textureId_) == sink_.get())
        platform::MediaVideoSinks::detach(textureId_);
}

void ReceivedVideoView::setTextureId(qint64 id)
{
    if (id < 0)
        id = -1;
    if (id == textureId_)
        return;
    // This must come before the new id is stored, because release works on textureId_.
    release();
    textureId_ = id;
    if (id >= 0)
        platform::MediaVideoSinks::attach(id, sink_.get());
    // Noted before the image is cleared, so that hasFrameChanged is sent only if there was a
    // picture.
    const bool had = hasFrame();
    image_ = QImage();
    update();
    Q_EMIT textureIdChanged();
    if (had)
        Q_EMIT hasFrameChanged();
}

void ReceivedVideoView::show(const QVideoFrame &frame)
{
    const bool had = hasFrame();
    // An invalid frame clears the picture, leaving just the black background.
    image_ = frame.isValid() ? frame.toImage() : QImage();
    update();
    if (had != hasFrame())
        Q_EMIT hasFrameChanged();
}

QRectF ReceivedVideoView::pictureRect() const
{
    if (image_.isNull() || width() <= 0 || height() <= 0)
        return {};
    // A 640 by 480 picture in a 400 by 400 view is scaled to 400 by 300 and placed at x 0, y 50.
    const QSizeF fitted = QSizeF(image_.size()).scaled(QSizeF(width(), height()), Qt::KeepAspectRatio);
    return QRectF(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
}

void ReceivedVideoView::paint(QPainter *painter)
{
    painter->fillRect(QRectF(0, 0, width(), height()), Qt::black);
    const QRectF target = pictureRect();
    if (target.isEmpty())
        return;
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->drawImage(target, image_);
}

} // namespace wendloper
