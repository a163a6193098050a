#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>

class QQmlEngine;
class QQuickItem;
class QQuickWindow;

namespace wendloper {

// Gives back what closed pages leave behind once the window has been idle for a moment after a
// page closed or a tab was left: JavaScript objects nothing references, the compiled types of
// pages no longer shown, the scene graph's cached resources and the images no item shows, and the
// freed heap the allocator keeps (under glibc's allocator the process keeps up to 64 MB of it for
// the transport's buffers; it goes back here, not after every free).
// A page opened within the delay puts the release off, so navigating quickly pays nothing.
class IdleRelease final : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds delay{1500};
    // After a release, when the main thread collects its heap again.
    static constexpr std::chrono::milliseconds collectAgainAfter{250};

    // Starts (or restarts) the delay of the release of the window that shows `item` (a QML item,
    // whose engine's garbage is collected); nothing while it is in no window.
    static void schedule(QQuickItem *item);
    // The releases `window` has had; for tests.
    static int releases(const QQuickWindow *window);

private:
    explicit IdleRelease(QQuickWindow &window);
    void release();

    QPointer<QQuickWindow> window_;
    QPointer<QQmlEngine> engine_;
    QTimer timer_;
    int releases_ = 0;
};

} // namespace wendloper
