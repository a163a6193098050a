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
//
// Popups stack: only the topmost modal popup, and what shows above it, stays in the tree; the
// popups under it stand as hidden leaves until it closes. The `notice` (the snack bar) stays in the
// tree while the content is covered, since it may answer the covering dialog's own action.
class ModalCover : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool covered READ covered NOTIFY coveredChanged)
    Q_PROPERTY(QQuickItem *notice READ notice WRITE setNotice NOTIFY noticeChanged)

public:
    explicit ModalCover(QQuickItem *parent = nullptr);
    ~ModalCover() override;

    bool covered() const { return covered_; }
    QQuickItem *notice() const { return notice_; }
    void setNotice(QQuickItem *notice);

    // Whether `popupItem` lies under a modal popup of its window.
    static bool buried(const QObject *popupItem);

Q_SIGNALS:
    void coveredChanged();
    void noticeChanged();

protected:
    void itemChange(ItemChange change, const ItemChangeData &value) override;

private Q_SLOTS:
    void follow();

private:
    void watchWindow();
    void watchOverlay();
    void bury(const QList<QQuickItem *> &under);
    void announceReorder(QObject *of);

    QPointer<QQuickItem> root_;
    QPointer<QQuickItem> overlay_;
    QPointer<QQuickItem> notice_;
    QMetaObject::Connection rootConnection_;
    QMetaObject::Connection overlayConnection_;
    QList<QMetaObject::Connection> popupConnections_;
    QList<QPointer<QQuickItem>> buried_;
    bool covered_ = false;
};

} // namespace wendloper
