#include "platform/avahi_service_publisher.h"

#include "core/async.h"
#include "core/errors.h"
#include "core/utf8.h"
#include "platform/platform_log.h"

#include <QSocketNotifier>
#include <QTimer>

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/timeval.h>
#include <avahi-common/watch.h>

#include <set>

// Avahi's poll interface on the Qt event loop. Freeing from inside a callback is allowed, so the
// callbacks touch nothing of their watch or timeout after calling out.
struct AvahiWatch {
    int fd = -1;
    AvahiWatchEvent events = AvahiWatchEvent(0);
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
        notifier->deleteLater();
    }
    delete watch;
}

void updateTimeout(AvahiTimeout *timeout, const struct timeval *due)
{
    timeout->timer->stop();
    if (!due) {
        return;
    }
    // avahi_age is how long ago `due` was, in microseconds.
    const AvahiUsec ahead = -avahi_age(due);
    timeout->timer->start(ahead <= 0 ? 0 : int((ahead + 999) / 1000));
}

AvahiTimeout *newTimeout(const AvahiPoll *, const struct timeval *due, AvahiTimeoutCallback callback, void *userdata)
{
    auto *timeout = new AvahiTimeout;
    timeout->callback = callback;
    timeout->userdata = userdata;
    timeout->timer = new QTimer;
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

[[noreturn]] void unavailable(int error)
{
    wendl::raise<wendl::StateError>(QStringLiteral("Local service announcement unavailable: ") +
                                    QString::fromLatin1(avahi_strerror(error)));
}

// One registered entry group; shared with the start that waits for it.
struct Group {
    AvahiEntryGroup *group = nullptr;
    std::optional<wendl::Completer<void>> established;

    void settle(std::exception_ptr error)
    {
        if (!established || established->isCompleted()) {
            return;
        }
        if (error) {
            established->fail(error);
        } else {
            established->complete();
        }
    }
    void release()
    {
        if (group) {
            avahi_entry_group_free(group);
            group = nullptr;
        }
    }
};

std::exception_ptr failure(int error)
{
    try {
        unavailable(error);
    } catch (...) {
        return std::current_exception();
    }
}

} // namespace

struct AvahiServicePublisher::Private {
    AvahiPoll poll{};
    AvahiClient *client = nullptr;
    std::set<std::shared_ptr<Group>> groups;

    Private()
    {
        poll.userdata = this;
        poll.watch_new = newWatch;
        poll.watch_update = updateWatch;
        poll.watch_get_events = watchEvents;
        poll.watch_free = freeWatch;
        poll.timeout_new = newTimeout;
        poll.timeout_update = updateTimeout;
        poll.timeout_free = freeTimeout;
    }

    ~Private()
    {
        for (const auto &group : groups) {
            group->release();
            group->settle(failure(AVAHI_ERR_DISCONNECTED));
        }
        dropClient();
    }

    void dropClient()
    {
        if (client) {
            avahi_client_free(client);
            client = nullptr;
        }
    }

    static void clientChanged(AvahiClient *changed, AvahiClientState state, void *userdata)
    {
        auto *self = static_cast<Private *>(userdata);
        if (state != AVAHI_CLIENT_FAILURE) {
            return;
        }
        const int error = avahi_client_errno(changed);
        qCWarning(lcPlatform) << "mDNS client failed:" << avahi_strerror(error);
        // The daemon went away: every group is gone with it.
        for (const auto &group : self->groups) {
            group->group = nullptr;
            group->settle(failure(error));
        }
    }

    AvahiClient *ensureClient()
    {
        if (client && avahi_client_get_state(client) != AVAHI_CLIENT_FAILURE) {
            return client;
        }
        dropClient();
        int error = 0;
        client = avahi_client_new(&poll, AvahiClientFlags(0), clientChanged, this, &error);
        if (!client) {
            unavailable(error);
        }
        return client;
    }
};

namespace {

void groupChanged(AvahiEntryGroup *, AvahiEntryGroupState state, void *userdata)
{
    auto *group = static_cast<Group *>(userdata);
    switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
        group->settle(nullptr);
        break;
    case AVAHI_ENTRY_GROUP_COLLISION:
        group->settle(failure(AVAHI_ERR_COLLISION));
        break;
    case AVAHI_ENTRY_GROUP_FAILURE:
        group->settle(failure(AVAHI_ERR_FAILURE));
        break;
    case AVAHI_ENTRY_GROUP_UNCOMMITED:
    case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
}

class AvahiPublication final : public wendl::ServicePublication {
public:
    AvahiPublication(std::weak_ptr<AvahiServicePublisher::Private> publisher, wendl::LocalService service)
        : publisher_(std::move(publisher)), service_(std::move(service))
    {
    }

    ~AvahiPublication() override { withdraw(); }

    QCoro::Task<> start() override
    {
        auto publisher = publisher_.lock();
        if (!publisher || group_) {
            unavailable(AVAHI_ERR_BAD_STATE);
        }
        AvahiClient *client = publisher->ensureClient();
        auto group = std::make_shared<Group>();
        group->established.emplace();
        group->group = avahi_entry_group_new(client, groupChanged, group.get());
        if (!group->group) {
            unavailable(avahi_client_errno(client));
        }
        group_ = group;
        publisher->groups.insert(group);
        AvahiStringList *txt = nullptr;
        for (const auto &[key, value] : service_.attributes) {
            txt = avahi_string_list_add_pair(txt, wendl::utf8::encodeStd(key).c_str(),
                                             wendl::utf8::encodeStd(value).c_str());
        }
        int result = avahi_entry_group_add_service_strlst(
            group->group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
            wendl::utf8::encodeStd(service_.instanceName).c_str(), wendl::utf8::encodeStd(service_.serviceType).c_str(),
            nullptr, nullptr, service_.port, txt);
        avahi_string_list_free(txt);
        if (result >= 0) {
            result = avahi_entry_group_commit(group->group);
        }
        if (result < 0) {
            withdraw();
            unavailable(result);
        }
        wendl::Future<void> established = group->established->future();
        co_await established;
    }

    QCoro::Task<> stop() override
    {
        withdraw();
        co_return;
    }

private:
    void withdraw()
    {
        if (!group_) {
            return;
        }
        group_->release();
        group_->settle(failure(AVAHI_ERR_DISCONNECTED));
        if (auto publisher = publisher_.lock()) {
            publisher->groups.erase(group_);
        }
        group_.reset();
    }

    std::weak_ptr<AvahiServicePublisher::Private> publisher_;
    wendl::LocalService service_;
    std::shared_ptr<Group> group_;
};

} // namespace

AvahiServicePublisher::AvahiServicePublisher() : d_(std::make_shared<Private>()) {}

AvahiServicePublisher::~AvahiServicePublisher() = default;

std::unique_ptr<wendl::ServicePublication> AvahiServicePublisher::publication(wendl::LocalService service)
{
    return std::make_unique<AvahiPublication>(d_, std::move(service));
}

} // namespace wendloper
