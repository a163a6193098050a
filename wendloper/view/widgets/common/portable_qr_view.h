#pragma once

#include <QQuickPaintedItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace wendloper {

class PortableQr;

// Draws a QR symbol as the largest square that fits, at most 320 logical pixels, centred: white,
// then one black rectangle per dark cell without anti-aliasing, on a layer of its own. It is
// redrawn only when it is given another PortableQr object. In QML the symbol comes from `text`;
// `label` is what assistive technology reads for the one image it is.
class PortableQrView : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(QString label READ label WRITE setLabel NOTIFY labelChanged)

public:
    static constexpr qreal maxSide = 320;

    explicit PortableQrView(QQuickItem *parent = nullptr);
    ~PortableQrView() override;

    QString text() const { return text_; }
    // A text that cannot be drawn (empty, too long) leaves the view blank.
    void setText(const QString &text);
    QString label() const { return label_; }
    void setLabel(const QString &label);
    void setQr(std::shared_ptr<const PortableQr> qr);

    // The square drawn in the current size.
    QRectF square() const;
    int paints() const { return paints_; }

    void paint(QPainter *painter) override;

Q_SIGNALS:
    void textChanged();
    void labelChanged();

private:
    QString text_;
    QString label_;
    std::shared_ptr<const PortableQr> qr_;
    int paints_ = 0;
};

} // namespace wendloper
