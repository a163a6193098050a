/*
 * Turns a text into a QR symbol and paints it cell by cell. A new text is encoded at once and
 * handed to setQr, which asks for a repaint; paint then fits the symbol into square() for the
 * item's current size.
 */
#include "view/widgets/common/portable_qr_view.h"

#include "core/errors.h"
#include "media/portable_qr.h"

#include <QPainter>

namespace wendloper {

PortableQrView::PortableQrView(QQuickItem *parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(false);
    setOpaquePainting(false);
    connect(this, &QQuickItem::widthChanged, this, [this] { update(); });
    connect(this, &QQuickItem::heightChanged, this, [this] { update(); });
}

PortableQrView::~PortableQrView() = default;

void PortableQrView::setText(const QString &text)
{
    if (text == text_) {
        return;
    }
    text_ = text;
    std::shared_ptr<const PortableQr> qr;
    try {
        qr = std::make_shared<const PortableQr>(text);
    } catch (const wendl::FormatError &) {
        qr = nullptr;
    }
    setQr(std::move(qr));
    Q_EMIT textChanged();
}

void PortableQrView::setLabel(const QString &label)
{
    if (label == label_) {
        return;
    }
    label_ = label;
    Q_EMIT labelChanged();
}

void PortableQrView::setQr(std::shared_ptr<const PortableQr> qr)
{
    // Compares the objects, not the symbols they hold, so an equal symbol in a new object is
    // painted again.
    if (qr == qr_) {
        return;
    }
    qr_ = std::move(qr);
    update();
}

QRectF PortableQrView::square() const
{
    // A 500 by 400 item gets side 320 at (90, 40), a 400 by 200 one side 200 at (100, 0).
    const qreal side = std::max<qreal>(0, std::min({width(), height(), maxSide}));
    return QRectF((width() - side) / 2, (height() - side) / 2, side, side);
}

void PortableQrView::paint(QPainter *painter)
{
    ++paints_;
    const QRectF area = square();
    if (!qr_ || area.isEmpty()) {
        return;
    }
    painter->setRenderHint(QPainter::Antialiasing, false);
    painter->fillRect(area, Qt::white);
    const int n = qr_->side();
    const qreal cell = area.width() / n;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            if (qr_->isDark(i, j)) {
                // Row i sets y and column j sets x; swapping them would mirror the symbol.
                painter->fillRect(QRectF(area.x() + j * cell, area.y() + i * cell, cell, cell), Qt::black);
            }
        }
    }
}

} // namespace wendloper
