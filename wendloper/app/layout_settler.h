#pragma once

#include <QObject>
#include <QPointer>

class QQuickItem;
class QQuickWindow;

namespace wendloper {

// A Qt Quick layout lets go of a removed child only when it is next polished, and until then a
// parent layout asking its size reads the child through the layout's cached items, even once the
// child is deleted. Settling polishes every layout below `root`, innermost first (a layout's size
// is read by the one around it), without drawing a frame or running the event loop.
void settleLayouts(QQuickItem &root);

// Settles a window's layouts before a resize reaches them: a row removed and deleted since the
// last frame must not be laid out again by the resize.
class LayoutSettler final : public QObject {
    Q_OBJECT

public:
    explicit LayoutSettler(QQuickWindow &window, QObject *parent = nullptr);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QPointer<QQuickWindow> window_;
};

} // namespace wendloper
