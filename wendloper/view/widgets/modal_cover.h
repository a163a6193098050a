#pragma once

#include <QList>
#include <QMetaObject>
#include <QPointer>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

namespace wendloper {

// The content of a frame, which a modal popup of its window covers: while one shows, `covered`
// is set and the content stands in the accessibility tree as one hidden node with nothing below
// it, so that a screen reader offers the popup alone and no control of the page beneath it. Its
// QML declaration leaves the tree while nothing covers it (Accessible.ignored: !covered), so that
// the content's own nodes stand where they would without it.
class ModalCover : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool covered READ covered NOTIFY coveredChanged)

public:
    explicit ModalCover(QQuickItem *parent = nullptr);

    bool covered() const { return covered_; }

Q_SIGNALS:
    void coveredChanged();

protected:
    void itemChange(ItemChange change, const ItemChangeData &value) override;

private Q_SLOTS:
    void follow();

private:
    void watchWindow();
    void watchOverlay();

    QPointer<QQuickItem> root_;
    QPointer<QQuickItem> overlay_;
    QMetaObject::Connection rootConnection_;
    QMetaObject::Connection overlayConnection_;
    QList<QMetaObject::Connection> popupConnections_;
    bool covered_ = false;
};

} // namespace wendloper
