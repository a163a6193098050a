#include "view/widgets/common/idle_release.h"

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#if defined(WENDL_MIMALLOC)
#include <QRunnable>

#include <mimalloc.h>
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

namespace wendloper {

IdleRelease::IdleRelease(QQuickWindow &window) : QObject(&window), window_(&window)
{
    setObjectName(QStringLiteral("idleRelease"));
    timer_.setSingleShot(true);
    timer_.setInterval(delay);
    connect(&timer_, &QTimer::timeout, this, &IdleRelease::release);
}

void IdleRelease::schedule(QQuickItem *item)
{
    QQuickWindow *window = item ? item->window() : nullptr;
    if (!window) {
        return;
    }
    auto *releaser = window->findChild<IdleRelease *>(QString(), Qt::FindDirectChildrenOnly);
    if (!releaser) {
        releaser = new IdleRelease(*window);
    }
    if (QQmlEngine *engine = qmlEngine(item)) {
        releaser->engine_ = engine;
    }
    releaser->timer_.start();
}

int IdleRelease::releases(const QQuickWindow *window)
{
    const auto *releaser = window ? window->findChild<IdleRelease *>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
    return releaser ? releaser->releases_ : 0;
}

void IdleRelease::release()
{
    if (!window_) {
        return;
    }
    ++releases_;
    // Objects of destroyed pages first, so that what they held is free before the rest.
    if (engine_) {
        engine_->collectGarbage();
        // The compiled types of pages no longer shown; opening one again reads its compiled unit anew.
        engine_->trimComponentCache();
    }
    window_->releaseResources();
    // The graphics resources released above are freed only when a frame ends, so one is drawn.
    window_->update();
#if defined(WENDL_MIMALLOC)
    // A thread gives back a page it freed only when it allocates or collects again after mimalloc's
    // delay, and the render thread and this one wait now. Until the second collection the pages
    // freed go back at once: the scene graph's resources freed by the render thread, collected
    // after the frame that frees them, and the objects the collection deleted later on this thread.
    // Read before any release set it: releases can overlap.
    static const long decommitDelay = mi_option_get(mi_option_decommit_delay);
    mi_option_set(mi_option_decommit_delay, 0);
    window_->scheduleRenderJob(QRunnable::create([] { mi_collect(true); }), QQuickWindow::AfterSwapStage);
    mi_collect(true);
    QTimer::singleShot(collectAgainAfter, this, [] {
        mi_collect(true);
        mi_option_set(mi_option_decommit_delay, decommitDelay);
    });
#elif defined(__GLIBC__)
    malloc_trim(0);
#endif
}

} // namespace wendloper
