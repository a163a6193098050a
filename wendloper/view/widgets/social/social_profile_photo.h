#pragma once

// A decoded profile photo: the bytes are decoded on a worker (the first frame, under an
// allocation limit) and drawn fitted inside the item without cropping; undecodable bytes show
// the "unable to open" text instead.

#include <QByteArray>
#include <QImage>
#include <QQuickPaintedItem>
#include <QRectF>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

// The first frame of the bytes, or none when they do not decode within the limit.
std::optional<QImage> decodeProfilePhoto(const QByteArray &bytes);

// The rectangle an image of `imageSize` takes when fitted without cropping into `box`, centred.
QRectF fittedImageRect(const QSizeF &imageSize, const QRectF &box);

class SocialProfilePhoto : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QByteArray bytes READ bytes WRITE setBytes NOTIFY bytesChanged)
    Q_PROPERTY(bool failed READ failed NOTIFY stateChanged)
    Q_PROPERTY(bool decoding READ decoding NOTIFY stateChanged)
    Q_PROPERTY(bool decoded READ decoded NOTIFY stateChanged)

public:
    // Decoding memory: a profile photo is at most 448 pixels a side, far below this.
    static constexpr int kAllocationLimitMb = 16;

    // Answers the on-screen (global) rectangle of the drawn image, or none once stale.
    using DisplayedArea = std::function<std::optional<QRectF>()>;
    using DisplayedAreaCallback = std::function<void(DisplayedArea)>;

    explicit SocialProfilePhoto(QQuickItem *parent = nullptr);
    ~SocialProfilePhoto() override;

    QByteArray bytes() const { return bytes_; }
    void setBytes(const QByteArray &bytes);
    bool failed() const { return failed_; }
    bool decoding() const { return !failed_ && image_.isNull(); }
    bool decoded() const { return !image_.isNull(); }
    int loadCounter() const { return counter_; }
    const QImage &image() const { return image_; }

    // Called once per decoded image, after the frame that first draws it.
    void setDisplayedAreaCallback(DisplayedAreaCallback callback) { callback_ = std::move(callback); }

    void paint(QPainter *painter) override;

Q_SIGNALS:
    void bytesChanged();
    void stateChanged();

protected:
    void updatePolish() override;

private:
    void startDecoding();
    std::optional<QRectF> drawnArea(int counter) const;

    QByteArray bytes_;
    QImage image_;
    bool failed_ = false;
    int counter_ = 0;
    int reported_ = -1;
    DisplayedAreaCallback callback_;
    std::shared_ptr<SocialProfilePhoto *> self_;
};

} // namespace wendloper
