/*
 * Lets Avahi wait for sockets and deadlines through Qt objects. Each watch owns a read and a write
 * notifier, and each timeout a timer; their signals call Avahi's callbacks with the stored
 * userdata. Avahi reaches all this through the function pointers that useQtEventLoop fills in, so
 * the objects come into being on the thread that calls them, which must run a Qt event loop.
 */
#include "platform/avahi_qt_poll.h"

#include <QSocketNotifier>
#include <QTimer>

#include <avahi-common/timeval.h>

// Avahi's poll interface on the Qt event loop. Freeing from inside a callback is allowed, so the
// callbacks touch nothing of their watch or timeout after calling out.
struct AvahiWatch {
    int fd = -1;
    AvahiWatchEvent events = AvahiWatchEvent(0);
    // The event delivered last; it keeps its value after the callback returns.
    AvahiWatchEvent happened = AvahiWatchEvent(0);
    AvahiWatchCallback callback = nullptr;
    void *userdata = nullptr;
    QSocketNotifier *reading = nullptr;
    QSocketNotifier *writing = nullptr;
};

struct AvahiTimeout {
    AvahiTimeoutCallback callback = nullptr;
    void *userdata = nullptr;
    QTimer *timer = nullptr;
};

namespace wendloper {

namespace {

void updateWatch(AvahiWatch *watch, AvahiWatchEvent events)
{
    watch->events = events;
    watch->reading->setEnabled((events & AVAHI_WATCH_IN) != 0);
    watch->writing->setEnabled((events & AVAHI_WATCH_OUT) != 0);
}

void fire(AvahiWatch *watch, AvahiWatchEvent event)
{
    // Stored before calling out, so that watchEvents gives the right answer from within the
    // callback.
    watch->happened = event;
    watch->callback(watch, watch->fd, event, watch->userdata);
}

AvahiWatch *newWatch(const AvahiPoll *, int fd, AvahiWatchEvent events, AvahiWatchCallback callback, void *userdata)
{
    auto *watch = new AvahiWatch;
    watch->fd = fd;
    watch->callback = callback;
    watch->userdata = userdata;
    watch->reading = new QSocketNotifier(fd, QSocketNotifier::Read);
    watch->writing = new QSocketNotifier(fd, QSocketNotifier::Write);
    QObject::connect(watch->reading, &QSocketNotifier::activated, [watch] { fire(watch, AVAHI_WATCH_IN); });
    QObject::connect(watch->writing, &QSocketNotifier::activated, [watch] { fire(watch, AVAHI_WATCH_OUT); });
    // New notifiers start enabled. The unwanted one must be switched off at once, as an idle
    // socket is nearly always writable and would keep firing.
    updateWatch(watch, events);
    return watch;
}

AvahiWatchEvent watchEvents(AvahiWatch *watch)
{
    return watch->happened;
}

void freeWatch(AvahiWatch *watch)
{
    for (QSocketNotifier *notifier : {watch->reading, watch->writing}) {
        notifier->setEnabled(false);
        QObject::disconnect(notifier, nullptr, nullptr, nullptr);
        // This may run inside the notifier's own signal, so its deletion waits for the event loop.
        // The lambdas hold the bare watch pointer and are disconnected before it is deleted.
        notifier->deleteLater();
    }
    delete watch;
}

void updateTimeout(AvahiTimeout *timeout, const struct timeval *due)
{
    timeout->timer->stop();
    // No due time leaves the timeout disarmed but alive, ready for a later update.
    if (!due) {
        return;
    }
    // avahi_age is how long ago `due` was, in microseconds.
    const AvahiUsec ahead = -avahi_age(due);
    // Rounded up so that it does not fire early: 1500 microseconds ahead become 2 ms. A time
    // already past gives 0 and fires on the next pass of the loop.
    timeout->timer->start(ahead <= 0 ? 0 : int((ahead + 999) / 1000));
}

AvahiTimeout *newTimeout(const AvahiPoll *, const struct timeval *due, AvahiTimeoutCallback callback, void *userdata)
{
    auto *timeout = new AvahiTimeout;
    timeout->callback = callback;
    timeout->userdata = userdata;
    timeout->timer = new QTimer;
    // Fires once per arming; Avahi sets a new time for a repeat.
    timeout->timer->setSingleShot(true);
    QObject::connect(timeout->timer, &QTimer::timeout,
                     [timeout] { timeout->callback(timeout, timeout->userdata); });
    updateTimeout(timeout, due);
    return timeout;
}

void freeTimeout(AvahiTimeout *timeout)
{
    timeout->timer->stop();
    QObject::disconnect(timeout->timer, nullptr, nullptr, nullptr);
    timeout->timer->deleteLater();
    delete timeout;
}

} // namespace

void useQtEventLoop(AvahiPoll &poll)
{
    poll.watch_new = newWatch;
    poll.watch_update = updateWatch;
    poll.watch_get_events = watchEvents;
    poll.watch_free = freeWatch;
    poll.timeout_new = newTimeout;
    poll.timeout_update = updateTimeout;
    poll.timeout_free = freeTimeout;
}

} // namespace wendloper
