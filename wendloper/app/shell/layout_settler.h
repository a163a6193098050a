#pragma once

#include <QObject>
#include <QPointer>

class QQuickItem;
class QQuickWindow;

namespace wendloper {

// A Qt Quick layout lets go of a removed child only when it is next polished: asked for its size
// before then (by the layout around it, when a resize lays that one out), it reads its items as
// they were, a child deleted since included. Settling polishes every layout below `root`,
// innermost first, without drawing a frame or running the event loop.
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
