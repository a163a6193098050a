/*
 * Decodes photo bytes on a worker, takes the result back through a future watcher, paints it
 * fitted and then reports where it is on screen. The load counter ties these steps together: each
 * start raises it, so results and area queries that carry an older number yield nothing. A shared
 * holder of the item's address is nulled on destruction, which lets late callbacks notice that the
 * item is gone.
 */
#include "view/widgets/social/social_profile_photo.h"

#include <QBuffer>
#include <QFutureWatcher>
#include <QImageReader>
#include <QPainter>
#include <QQuickWindow>
#include <QtConcurrent/QtConcurrentRun>

namespace wendloper {

// Runs on a worker thread, so it must touch only its argument and locals.
std::optional<QImage> decodeProfilePhoto(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    if (!buffer.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    // The photo's limit is checked against the size its header gives before anything is
    // allocated. QImageReader's own allocation limit is process-wide: setting it here would
    // refuse every other large picture the program decodes afterwards.
    constexpr qint64 limit = qint64(SocialProfilePhoto::kAllocationLimitMb) << 20;
    // At 4 bytes a pixel, 2048 by 2048 is exactly 16777216 bytes and passes, while 2049 by 2048 is
    // refused. Widening the first factor keeps the product from overflowing int. A header that
    // gives no size counts as empty and is refused too.
    const auto withinLimit = [](QSize size) {
        return !size.isEmpty() && qint64(size.width()) * size.height() * 4 <= limit;
    };
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    if (!withinLimit(reader.size())) {
        return std::nullopt;
    }
    QImage image;
    // The real size is checked again because a decoded format may use more than 4 bytes a pixel.
    if (!reader.read(&image) || image.isNull() || image.sizeInBytes() > limit) {
        return std::nullopt;
    }
    return image;
}

QRectF fittedImageRect(const QSizeF &imageSize, const QRectF &box)
{
    if (imageSize.isEmpty() || box.isEmpty()) {
        return {};
    }
    // An image of 400 by 200 in a box of 100 by 100 becomes 100 by 50, placed 25 below the top.
    const QSizeF fitted = imageSize.scaled(box.size(), Qt::KeepAspectRatio);
    return QRectF(box.x() + (box.width() - fitted.width()) / 2, box.y() + (box.height() - fitted.height()) / 2,
                  fitted.width(), fitted.height());
}

SocialProfilePhoto::SocialProfilePhoto(QQuickItem *parent)
    : QQuickPaintedItem(parent), self_(std::make_shared<SocialProfilePhoto *>(this))
{
    setAcceptedMouseButtons(Qt::NoButton);
    // Needs self_ already set, since decoding takes a weak reference to it. With the initial empty
    // bytes this decode ends as failed unless new bytes arrive first.
    startDecoding();
}

SocialProfilePhoto::~SocialProfilePhoto()
{
    ++counter_;
    *self_ = nullptr;
    image_ = QImage();
}

void SocialProfilePhoto::setBytes(const QByteArray &bytes)
{
    if (bytes == bytes_) {
        return;
    }
    bytes_ = bytes;
    Q_EMIT bytesChanged();
    startDecoding();
}

void SocialProfilePhoto::startDecoding()
{
    // Raised first so that a decode still running becomes stale; it is not cancelled, only ignored
    // when it finishes.
    ++counter_;
    image_ = QImage();
    failed_ = false;
    Q_EMIT stateChanged();
    update();
    const int counter = counter_;
    const std::weak_ptr<SocialProfilePhoto *> weak = self_;
    // Has no parent, so it can outlive the item; it deletes itself once finished.
    auto *watcher = new QFutureWatcher<std::optional<QImage>>();
    QObject::connect(watcher, &QFutureWatcher<std::optional<QImage>>::finished, watcher, [watcher, weak, counter] {
        std::optional<QImage> result = watcher->result();
        watcher->deleteLater();
        const std::shared_ptr<SocialProfilePhoto *> alive = weak.lock();
        SocialProfilePhoto *self = alive ? *alive : nullptr;
        // A result for other bytes, or for a photo that is gone, is dropped.
        if (!self || self->counter_ != counter) {
            return;
        }
        if (result) {
            self->image_ = std::move(*result);
        } else {
            self->failed_ = true;
        }
        Q_EMIT self->stateChanged();
        self->update();
        // Requests updatePolish, which arranges the report of the displayed area.
        self->polish();
    });
    // Set after connecting so the finished signal cannot be missed. The worker gets its own copy
    // of the bytes, as bytes_ may change meanwhile.
    watcher->setFuture(QtConcurrent::run([bytes = bytes_] { return decodeProfilePhoto(bytes); }));
}

void SocialProfilePhoto::paint(QPainter *painter)
{
    if (image_.isNull()) {
        return;
    }
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->drawImage(fittedImageRect(image_.size(), boundingRect()), image_);
}

std::optional<QRectF> SocialProfilePhoto::drawnArea(int counter) const
{
    if (counter != counter_ || image_.isNull() || !window() || width() <= 0 || height() <= 0) {
        return std::nullopt;
    }
    const QRectF local = fittedImageRect(image_.size(), boundingRect());
    const QPointF global = mapToGlobal(local.topLeft());
    return QRectF(global, local.size());
}

void SocialProfilePhoto::updatePolish()
{
    if (!callback_ || image_.isNull() || reported_ == counter_ || !window()) {
        return;
    }
    // Marked before the frame is rendered, so further polishing for the same load does not connect
    // again.
    reported_ = counter_;
    const int counter = counter_;
    const std::weak_ptr<SocialProfilePhoto *> weak = self_;
    const qint64 drawn = image_.cacheKey();
    // Handed over once the frame that draws the image has been rendered.
    auto once = std::make_shared<QMetaObject::Connection>();
    *once = QObject::connect(window(), &QQuickWindow::afterRendering, this, [this, once, weak, counter, drawn] {
        QObject::disconnect(*once);
        // The signal can come from the render thread; the queued connection brings this call to
        // the item's thread.
        callback_([weak, counter, drawn]() -> std::optional<QRectF> {
            const std::shared_ptr<SocialProfilePhoto *> alive = weak.lock();
            SocialProfilePhoto *self = alive ? *alive : nullptr;
            if (!self || self->image_.cacheKey() != drawn) {
                return std::nullopt;
            }
            return self->drawnArea(counter);
        });
    }, Qt::QueuedConnection);
}

} // namespace wendloper
