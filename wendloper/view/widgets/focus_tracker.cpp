/*
 * Tracks the item of a window that was focused from the keyboard, scrolls it into view and keeps
 * its scene rectangle current. setWindow hooks two window signals: a focus change runs follow,
 * which picks the target and reveals it, and each frame runs place, which measures the target
 * again and signals only a difference.
 */
#include "view/widgets/focus_tracker.h"

#include <QVariant>

#include <algorithm>

namespace wendloper {

namespace {

void revealIn(QQuickItem &view, const QQuickItem &item)
{
    // The bounds are relative to the visible view and so already include its present scroll;
    // revealedOffset therefore adds them to the current offset.
    const QRectF bounds = item.mapRectToItem(&view, QRectF(0, 0, item.width(), item.height()));
    const auto axis = [&](const char *offsetName, const char *originName, const char *contentName,
                          const char *startMarginName, const char *endMarginName, qreal viewLength, qreal start,
                          qreal length) {
        const qreal offset = view.property(offsetName).toReal();
        // The origin need not be 0, since list views may shift it, so both limits are counted from
        // it.
        const qreal minOffset = view.property(originName).toReal() - view.property(startMarginName).toReal();
        const qreal maxOffset = view.property(originName).toReal() + view.property(contentName).toReal() +
                                view.property(endMarginName).toReal() - viewLength;
        const qreal revealed = FocusTracker::revealedOffset(offset, viewLength, start, length, minOffset, maxOffset,
                                                            FocusTracker::kRevealMargin);
        // qFuzzyCompare compares relative to the size of its values and is unreliable next to 0,
        // hence the 1 added to both sides.
        if (!qFuzzyCompare(revealed + 1, offset + 1)) {
            view.setProperty(offsetName, revealed);
        }
    };
    axis("contentY", "originY", "contentHeight", "topMargin", "bottomMargin", view.height(), bounds.y(),
         bounds.height());
    axis("contentX", "originX", "contentWidth", "leftMargin", "rightMargin", view.width(), bounds.x(),
         bounds.width());
}

} // namespace

FocusTracker::FocusTracker(QObject *parent) : QObject(parent) {}

bool FocusTracker::keyboardFocused(const QQuickItem &item)
{
    if (!item.hasActiveFocus() || !item.activeFocusOnTab()) {
        return false;
    }
    // Controls and text fields keep the reason of their last focus; an item without one draws its
    // own focus.
    const QVariant reason = item.property("focusReason");
    if (!reason.isValid()) {
        return false;
    }
    switch (Qt::FocusReason(reason.toInt())) {
    case Qt::TabFocusReason:
    case Qt::BacktabFocusReason:
    case Qt::ShortcutFocusReason:
        return true;
    default:
        return false;
    }
}

qreal FocusTracker::revealedOffset(qreal offset, qreal viewLength, qreal start, qreal length, qreal minOffset,
                                   qreal maxOffset, qreal margin)
{
    qreal revealed = offset;
    if (start - margin < 0 || length + 2 * margin > viewLength) {
        revealed = offset + start - margin;
    } else if (start + length + margin > viewLength) {
        // With a view of 100 at offset 50, a span at 90 of length 20 and a margin of 8, the new
        // offset is 50 + 118 - 100 = 68; the span then ends at 92, 8 before the edge.
        revealed = offset + start + length + margin - viewLength;
    }
    // Content shorter than its view puts maxOffset below minOffset, which std::clamp does not
    // allow; the inner max then pins the view to minOffset.
    return std::clamp(revealed, minOffset, std::max(minOffset, maxOffset));
}

void FocusTracker::reveal(QQuickItem &item)
{
    for (QQuickItem *view = item.parentItem(); view; view = view->parentItem()) {
        // The name test also matches derived views such as ListView. Each outer view measures the
        // item anew, after the inner ones have scrolled.
        if (view->inherits("QQuickFlickable")) {
            revealIn(*view, item);
        }
    }
}

void FocusTracker::setWindow(QQuickWindow *window)
{
    if (window == window_) {
        return;
    }
    // Without this the former window would go on driving the tracker.
    disconnect(focusConnection_);
    disconnect(frameConnection_);
    window_ = window;
    if (window_) {
        focusConnection_ = connect(window_, &QQuickWindow::activeFocusItemChanged, this, &FocusTracker::follow);
        // A focused control moves with its page (a scroll, a transition, a layout): the ring follows
        // it each frame.
        frameConnection_ = connect(window_, &QQuickWindow::afterAnimating, this, &FocusTracker::place);
    }
    Q_EMIT windowChanged();
    // The new window may already have a focused item, and a null window must clear the old target.
    follow();
}

void FocusTracker::follow()
{
    QQuickItem *focused = window_ ? window_->activeFocusItem() : nullptr;
    target_ = focused && keyboardFocused(*focused) ? focused : nullptr;
    if (target_) {
        reveal(*target_);
    }
    place();
    Q_EMIT changed();
}

void FocusTracker::place()
{
    const QRectF placed =
        target_ ? target_->mapRectToScene(QRectF(0, 0, target_->width(), target_->height())) : QRectF();
    // Visibility is compared too, because a target can be hidden without moving.
    if (placed == rect_ && shown() == wasShown_) {
        return;
    }
    rect_ = placed;
    wasShown_ = shown();
    Q_EMIT changed();
}

} // namespace wendloper
