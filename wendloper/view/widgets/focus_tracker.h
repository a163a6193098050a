#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRectF>
#include <QtQml/qqmlregistration.h>

namespace wendloper {

// Follows the keyboard focus of one window: while a control holds the focus that the keyboard gave
// it (Tab, Backtab or a shortcut), `shown` is set and `rect` is that control's bounds in the
// window's coordinates; each such focus change scrolls every list or page the control lies in so
// that it shows whole. The window's focus ring draws from it.
class FocusTracker : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QQuickWindow *window READ window WRITE setWindow NOTIFY windowChanged)
    // The window's own root item, above its overlay (an ApplicationWindow's contentItem is its
    // content area, below it).
    Q_PROPERTY(QQuickItem *windowRoot READ windowRoot NOTIFY windowChanged)
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(QRectF rect READ rect NOTIFY changed)
    Q_PROPERTY(QQuickItem *target READ target NOTIFY changed)

public:
    // The room left between a revealed control and its view's edge.
    static constexpr qreal kRevealMargin = 8;

    explicit FocusTracker(QObject *parent = nullptr);

    // Whether `item` holds a focus that it took from the keyboard.
    static bool keyboardFocused(const QQuickItem &item);
    // The content offset of a view `viewLength` long, now at `offset`, that shows a span starting at
    // `start` (from the view's start) and `length` long with `margin` around it, moving as little as
    // possible and never past [minOffset, maxOffset]; a span longer than the view shows its start.
    static qreal revealedOffset(qreal offset, qreal viewLength, qreal start, qreal length, qreal minOffset,
                                qreal maxOffset, qreal margin);
    // Scrolls each flickable `item` lies in, the innermost first, so that `item` shows whole.
    static void reveal(QQuickItem &item);

    QQuickWindow *window() const { return window_; }
    QQuickItem *windowRoot() const { return window_ ? window_->contentItem() : nullptr; }
    void setWindow(QQuickWindow *window);
    bool shown() const { return target_ && target_->isVisible(); }
    QRectF rect() const { return rect_; }
    QQuickItem *target() const { return target_; }

Q_SIGNALS:
    void windowChanged();
    void changed();

private:
    void follow();
    void place();

    QPointer<QQuickWindow> window_;
    QPointer<QQuickItem> target_;
    QRectF rect_;
    bool wasShown_ = false;
    QMetaObject::Connection focusConnection_;
    QMetaObject::Connection frameConnection_;
};

} // namespace wendloper
