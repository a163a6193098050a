/*
 * Lays a text out with QTextLayout at the item's width, paints that layout and tells where its
 * words lie on screen. A change of text, font, direction or width ends in relayout(), which
 * refills the one layout_ that both paint() and wordBoxes() read, so the boxes match what is
 * drawn. painted() takes those boxes to global coordinates and tests them against a viewport.
 */
#include "view/widgets/bitchat/bitchat_private_line.h"

#include <QGlyphRun>
#include <QPainter>
#include <QQuickWindow>
#include <QTextLine>
#include <QTextOption>

#include <algorithm>
#include <cmath>
#include <limits>

namespace wendloper {

namespace {

// The ranges (start, length) of the maximal runs of characters that are not white space.
QList<std::pair<int, int>> wordRuns(const QString &text)
{
    QList<std::pair<int, int>> runs;
    int start = -1;
    // The loop goes one step past the last character and counts the end as a space, so a word that
    // ends the text is closed too: "ab  cd" gives {0, 2} and {4, 2}.
    for (int at = 0; at <= text.size(); ++at) {
        const bool space = at == text.size() || text.at(at).isSpace();
        if (!space && start < 0) {
            start = at;
        } else if (space && start >= 0) {
            runs.append({start, at - start});
            start = -1;
        }
    }
    return runs;
}

} // namespace

BitchatPrivateLine::BitchatPrivateLine(QQuickItem *parent) : QQuickPaintedItem(parent)
{
    setOpaquePainting(false);
    relayout();
}

BitchatPrivateLine::~BitchatPrivateLine() = default;

void BitchatPrivateLine::setText(const QString &text)
{
    if (text == text_) {
        return;
    }
    text_ = text;
    // The layout is renewed before the signal, so a handler of textChanged already gets the boxes
    // of the new text.
    relayout();
    Q_EMIT textChanged();
}

void BitchatPrivateLine::setFont(const QFont &font)
{
    if (font == font_) {
        return;
    }
    font_ = font;
    relayout();
    Q_EMIT fontChanged();
}

void BitchatPrivateLine::setColor(const QColor &color)
{
    if (color == color_) {
        return;
    }
    color_ = color;
    // A colour moves no glyph, so a repaint is enough and the layout stays.
    update();
    Q_EMIT colorChanged();
}

void BitchatPrivateLine::setRightToLeft(bool rightToLeft)
{
    if (rightToLeft == rightToLeft_) {
        return;
    }
    rightToLeft_ = rightToLeft;
    relayout();
    Q_EMIT rightToLeftChanged();
}

void BitchatPrivateLine::geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry)
{
    QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
    // Line breaks depend on the width alone; a move or a new height keeps the layout.
    if (newGeometry.width() != laidOutWidth_) {
        relayout();
    }
}

void BitchatPrivateLine::relayout()
{
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // With a right-to-left direction Qt would mirror AlignRight to the left edge; AlignAbsolute in
    // the alignment below prevents that.
    option.setTextDirection(rightToLeft_ ? Qt::RightToLeft : Qt::LeftToRight);
    // The leading edge: the right one for a right-to-left line.
    option.setAlignment(Qt::AlignAbsolute | (rightToLeft_ ? Qt::AlignRight : Qt::AlignLeft));

    // The natural width, unwrapped, is the implicit width.
    QTextLayout natural(text_, font_);
    natural.setTextOption(option);
    natural.beginLayout();
    for (QTextLine line = natural.createLine(); line.isValid(); line = natural.createLine()) {
        // A width no text reaches, so that no line wraps while the natural width is measured.
        line.setLineWidth(std::numeric_limits<qreal>::max() / 4);
    }
    natural.endLayout();
    const qreal naturalWidth = std::ceil(natural.maximumWidth());

    laidOutWidth_ = width();
    // Without a width yet, the text is laid out at its natural width, rounded up so that a
    // fraction of a pixel cannot force a wrap.
    const qreal lineWidth = laidOutWidth_ > 0 ? laidOutWidth_ : naturalWidth;
    layout_.setText(text_);
    layout_.setFont(font_);
    layout_.setTextOption(option);
    layout_.setCacheEnabled(true);
    layout_.beginLayout();
    qreal y = 0;
    for (QTextLine line = layout_.createLine(); line.isValid(); line = layout_.createLine()) {
        line.setLineWidth(lineWidth);
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout_.endLayout();
    setImplicitWidth(naturalWidth);
    setImplicitHeight(std::ceil(y));
    update();
}

QList<QRectF> BitchatPrivateLine::wordBoxes() const
{
    QList<QRectF> boxes;
    const QList<std::pair<int, int>> runs = wordRuns(text_);
    for (const auto &[start, length] : runs) {
        for (int index = 0; index < layout_.lineCount(); ++index) {
            const QTextLine line = layout_.lineAt(index);
            // Cuts the word to this line. A word at 4 to 10 on lines that cover 0 to 7 and 7 to 12
            // gives the pieces 4 to 7 and 7 to 10; a line without a part of it gives from >= to.
            const int from = std::max(start, line.textStart());
            const int to = std::min(start + length, line.textStart() + line.textLength());
            if (from >= to) {
                continue;
            }
            for (const QGlyphRun &run : line.glyphRuns(from, to - from)) {
                const QRectF box = run.boundingRect().translated(layout_.position());
                if (box.width() > 0 && box.height() > 0) {
                    boxes.append(box);
                }
            }
        }
    }
    return boxes;
}

std::optional<QList<QRectF>> BitchatPrivateLine::globalWordBoxes() const
{
    // No value means that the place of the words is unknown, while an empty list means that the
    // text has no word to show.
    if (!window() || width() <= 0 || laidOutWidth_ != width()) {
        return std::nullopt;
    }
    QList<QRectF> boxes = wordBoxes();
    const QPointF origin = mapToGlobal(QPointF(0, 0));
    for (QRectF &box : boxes) {
        box.translate(origin);
    }
    return boxes;
}

bool BitchatPrivateLine::painted(const QRectF &viewport, const std::function<bool(const QRectF &)> &uncovered) const
{
    const std::optional<QList<QRectF>> boxes = globalWordBoxes();
    if (!boxes || !isVisible()) {
        return false;
    }
    for (const QRectF &box : *boxes) {
        const qreal left = std::max(box.left(), viewport.left());
        const qreal top = std::max(box.top(), viewport.top());
        const qreal right = std::min(box.right(), viewport.right());
        const qreal bottom = std::min(box.bottom(), viewport.bottom());
        // A box outside the viewport, or one that only touches its edge, leaves no area and is not
        // passed to uncovered().
        if (left >= right || top >= bottom) {
            continue;
        }
        if (uncovered(QRectF(QPointF(left, top), QPointF(right, bottom)))) {
            return true;
        }
    }
    return false;
}

std::optional<QRectF> BitchatPrivateLine::globalBox(const QQuickItem *item)
{
    if (!item || !item->window() || item->width() <= 0 || item->height() <= 0) {
        return std::nullopt;
    }
    return QRectF(item->mapToGlobal(QPointF(0, 0)), item->size());
}

void BitchatPrivateLine::paint(QPainter *painter)
{
    painter->setPen(color_);
    // Drawn at the item's origin, the same one that wordBoxes() measures from.
    layout_.draw(painter, QPointF(0, 0));
}

} // namespace wendloper
