#pragma once

// One line of a private Bitchat text, laid out and painted with QTextLayout so that the reading
// pass can ask where its words are on screen: the tight boxes of every run of characters that are
// not white space, in global coordinates, and whether any of them shows inside the viewport.

#include <QColor>
#include <QFont>
#include <QList>
#include <QQuickPaintedItem>
#include <QRectF>
#include <QString>
#include <QTextLayout>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

namespace wendloper {

class BitchatPrivateLine : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(QFont font READ font WRITE setFont NOTIFY fontChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
    Q_PROPERTY(bool rightToLeft READ rightToLeft WRITE setRightToLeft NOTIFY rightToLeftChanged)

public:
    explicit BitchatPrivateLine(QQuickItem *parent = nullptr);
    ~BitchatPrivateLine() override;

    QString text() const { return text_; }
    void setText(const QString &text);
    QFont font() const { return font_; }
    void setFont(const QFont &font);
    QColor color() const { return color_; }
    void setColor(const QColor &color);
    bool rightToLeft() const { return rightToLeft_; }
    void setRightToLeft(bool rightToLeft);

    // The boxes of the word runs as laid out for the present width, in the item's coordinates,
    // in the order of the text; a run cut by a line break or by a change of direction gives one
    // box per piece.
    QList<QRectF> wordBoxes() const;
    // The same in global coordinates; none while the item is in no window or not laid out.
    std::optional<QList<QRectF>> globalWordBoxes() const;
    // Whether some word shows in `viewport` (global coordinates): a box cut to the viewport that
    // is not empty and that `uncovered` reports partly uncovered. White space alone never counts.
    bool painted(const QRectF &viewport, const std::function<bool(const QRectF &)> &uncovered) const;

    // An item's box in global coordinates: its origin taken to global and extended by its size;
    // none when it is missing, in no window or has no size.
    static std::optional<QRectF> globalBox(const QQuickItem *item);

    void paint(QPainter *painter) override;

Q_SIGNALS:
    void textChanged();
    void fontChanged();
    void colorChanged();
    void rightToLeftChanged();

protected:
    void geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry) override;

private:
    void relayout();

    QString text_;
    QFont font_;
    QColor color_ = Qt::black;
    bool rightToLeft_ = false;
    QTextLayout layout_;
    qreal laidOutWidth_ = -1;
};

} // namespace wendloper
