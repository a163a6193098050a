#pragma once

#include <QImage>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

#include <memory>

class QVideoFrame;
class QVideoSink;

namespace wendloper {

// The pictures a media renderer decodes for its texture id, painted as large as they fit with
// their proportions kept, centred on black. The view holds the id's sink while it is set; -1
// holds none. A view that is given another id, or goes, lets go only of a sink that is still its
// own.
class ReceivedVideoView : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(qint64 textureId READ textureId WRITE setTextureId NOTIFY textureIdChanged)
    Q_PROPERTY(bool hasFrame READ hasFrame NOTIFY hasFrameChanged)

public:
    explicit ReceivedVideoView(QQuickItem *parent = nullptr);
    ~ReceivedVideoView() override;

    qint64 textureId() const { return textureId_; }
    void setTextureId(qint64 id);
    bool hasFrame() const { return !image_.isNull(); }
    const QImage &image() const { return image_; }
    // Where the picture is painted in the current size; empty without one.
    QRectF pictureRect() const;

    void paint(QPainter *painter) override;

Q_SIGNALS:
    void textureIdChanged();
    void hasFrameChanged();

private:
    void release();
    void show(const QVideoFrame &frame);

    std::unique_ptr<QVideoSink> sink_;
    qint64 textureId_ = -1;
    QImage image_;
};

} // namespace wendloper
