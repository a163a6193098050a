/*
 * Browses for DNS-SD services with the Avahi client library and turns its callbacks into
 * ServiceBrowserEvents. AvahiBrowser is a thin front; the handles, listeners and known services
 * live in a shared State that Avahi's C callbacks reach through a raw userdata pointer. The order
 * of calls is initialize(), which connects the client, then start(), which begins browsing, then
 * resolve() for a service already found. Events go to the listeners through the microtask queue.
 * Once ended, by stop() or by a failure while running, a browser does not start again.
 */
#include "platform/avahi_service_browser.h"

#include "platform/avahi_qt_poll.h"

#include "core/errors.h"
#include "core/microtask_queue.h"
#include "platform/platform_log.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>

#include <map>
#include <set>
#include <utility>

namespace wendloper {

namespace {

using Kind = wendl::ServiceBrowserEvent::Kind;
using Path = std::pair<AvahiIfIndex, AvahiProtocol>;

[[noreturn]] void unavailable(int error)
{
    wendl::raise<wendl::StateError>(QStringLiteral("Local service browsing unavailable: ") +
                                    QString::fromLatin1(avahi_strerror(error)));
}

QString keyOf(const QString &name, const QString &type)
{
    return type.toLower() + QLatin1Char(':') + name.toLower();
}

// One service, merged over the interface and protocol pairs it was seen on. An entry in the map
// keeps at least one path; resolved turns true with the first answer and decides between a
// resolved and an updated event.
struct Found {
    wendl::BrowsedService service;
    std::set<Path> paths;
    bool resolved = false;
};

// Must be owned by a shared_ptr: posted tasks take weak_from_this() and do nothing once the
// browser is gone.
struct State : std::enable_shared_from_this<State> {
    AvahiPoll poll{};
    AvahiClient *client = nullptr;
    AvahiServiceBrowser *browser = nullptr;
    QString serviceType;
    bool started = false;
    bool stopped = false;
    std::map<int, wendl::ServiceBrowser::Listener> listeners;
    int nextListener = 0;
    std::map<QString, Found> found;
    // The running resolvers and the service key each resolves.
    std::map<AvahiServiceResolver *, QString> resolvers;

    ~State() { release(); }

    bool running() const { return started && !stopped; }

    // Resolvers and the browser go before the client, because avahi_client_free frees whatever
    // still hangs on it and the pointers kept here would then dangle. Clearing them makes a second
    // call, such as the destructor's after end(), do nothing.
    void release()
    {
        for (const auto &[resolver, key] : resolvers) {
            avahi_service_resolver_free(resolver);
        }
        resolvers.clear();
        if (browser) {
            avahi_service_browser_free(browser);
            browser = nullptr;
        }
        if (client) {
            avahi_client_free(client);
            client = nullptr;
        }
    }

    // Events reach the listeners after the current callback, one at a time.
    void report(Kind kind, wendl::BrowsedService service)
    {
        std::weak_ptr<State> weak = weak_from_this();
        wendl::MicrotaskQueue::post([weak, event = wendl::ServiceBrowserEvent{kind, std::move(service)}] {
            if (const std::shared_ptr<State> state = weak.lock()) {
                // Iterates over a copy, so a listener may subscribe or unsubscribe while it is
                // called. A listener removed during an event can still receive that one event.
                const auto listeners = state->listeners;
                for (const auto &[id, listener] : listeners) {
                    listener(event);
                }
            }
        });
    }

    // Ends browsing after the current callback, so Avahi never frees what is calling out.
    void endLater()
    {
        std::weak_ptr<State> weak = weak_from_this();
        wendl::MicrotaskQueue::post([weak] {
            if (const std::shared_ptr<State> state = weak.lock()) {
                state->end();
            }
        });
    }

    // Works once; later calls return at the top. The found services are dropped without a lost
    // event for each, and stopped is reported only if browsing had started. The listeners are
    // kept, since that event still has to reach them.
    void end()
    {
        if (stopped) {
            return;
        }
        const bool wasStarted = started;
        stopped = true;
        found.clear();
        release();
        if (wasStarted) {
            report(Kind::stopped, {});
        }
    }
};

wendl::BrowsedService named(const char *name, const char *type)
{
    wendl::BrowsedService service;
    service.instanceName = QString::fromUtf8(name);
    service.serviceType = QString::fromUtf8(type);
    return service;
}

void clientChanged(AvahiClient *client, AvahiClientState clientState, void *userdata)
{
    auto *state = static_cast<State *>(userdata);
    // Inside avahi_client_new this can run before state->client is assigned; the comparison then
    // fails and initialize() reports the error instead.
    if (clientState == AVAHI_CLIENT_FAILURE && state->client == client && state->running()) {
        qCWarning(lcPlatform) << "mDNS client failed:" << avahi_strerror(avahi_client_errno(client));
        state->endLater();
    }
}

void resolved(AvahiServiceResolver *resolver, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event, const char *,
              const char *, const char *, const char *, const AvahiAddress *address, uint16_t port,
              AvahiStringList *txt, AvahiLookupResultFlags, void *userdata)
{
    // Resolvers are freed with their state, so the state is alive here.
    auto *state = static_cast<State *>(userdata);
    const auto running = state->resolvers.find(resolver);
    if (running == state->resolvers.end()) {
        return;
    }
    // The key is copied before the erase invalidates the iterator. A resolver serves for one
    // answer, success or failure, and is then freed, so later changes of the service need another
    // resolve().
    const QString key = running->second;
    state->resolvers.erase(running);
    avahi_service_resolver_free(resolver);
    const auto entry = state->found.find(key);
    // The service may have been lost while the resolver ran; its late answer is then dropped.
    if (event != AVAHI_RESOLVER_FOUND || entry == state->found.end() || !state->running()) {
        return;
    }
    Found &found = entry->second;
    // A copy, so that it can be compared with the stored service below. Addresses add up over the
    // answers of several paths, while port and attributes come from the latest answer alone.
    wendl::BrowsedService next = found.service;
    next.port = port;
    if (address) {
        char text[AVAHI_ADDRESS_STR_MAX] = {};
        avahi_address_snprint(text, sizeof text, address);
        const QString host = QString::fromLatin1(text);
        if (!next.addresses.contains(host)) {
            next.addresses.push_back(host);
        }
    }
    next.attributes.clear();
    for (AvahiStringList *item = txt; item; item = avahi_string_list_get_next(item)) {
        // Avahi allocates both strings, so they go back through avahi_free. An entry without an
        // equals sign has no value and is stored with a null string.
        char *key = nullptr;
        char *value = nullptr;
        if (avahi_string_list_get_pair(item, &key, &value, nullptr) == 0) {
            next.attributes.insert(QString::fromUtf8(key), value ? QString::fromUtf8(value) : QString());
            avahi_free(key);
            avahi_free(value);
        }
    }
    // With two paths, the first answer gives resolved, a second one with another address gives
    // updated, and a second one with the same data gives no event.
    if (found.resolved && next.port == found.service.port && next.addresses == found.service.addresses &&
        next.attributes == found.service.attributes) {
        return;
    }
    const Kind kind = found.resolved ? Kind::updated : Kind::resolved;
    found.resolved = true;
    found.service = next;
    state->report(kind, std::move(next));
}

void browsed(AvahiServiceBrowser *, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
             const char *name, const char *type, const char *, AvahiLookupResultFlags, void *userdata)
{
    auto *state = static_cast<State *>(userdata);
    if (!state->running()) {
        return;
    }
    switch (event) {
    case AVAHI_BROWSER_NEW: {
        const wendl::BrowsedService service = named(name, type);
        const QString key = keyOf(service.instanceName, service.serviceType);
        // Avahi reports a service once for each interface and protocol. Seen on two, it has two
        // paths but gives one found event; the first removal leaves one path, and the second
        // empties the set and gives lost.
        auto [entry, added] = state->found.try_emplace(key, Found{service, {}, false});
        entry->second.paths.insert({interface, protocol});
        if (added) {
            state->report(Kind::found, service);
        }
        return;
    }
    case AVAHI_BROWSER_REMOVE: {
        const wendl::BrowsedService service = named(name, type);
        const auto entry = state->found.find(keyOf(service.instanceName, service.serviceType));
        if (entry == state->found.end()) {
            return;
        }
        entry->second.paths.erase({interface, protocol});
        if (entry->second.paths.empty()) {
            state->found.erase(entry);
            state->report(Kind::lost, service);
        }
        return;
    }
    case AVAHI_BROWSER_FAILURE:
        qCWarning(lcPlatform) << "mDNS browsing failed:"
                              << avahi_strerror(avahi_client_errno(state->client));
        state->endLater();
        return;
    // These two tell how far the listing has come and concern no single service.
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
    case AVAHI_BROWSER_ALL_FOR_NOW:
        return;
    }
}

class AvahiBrowser final : public wendl::ServiceBrowser {
public:
    // The client keeps the address of poll, and the callbacks get that of State, so both live in
    // the shared heap object, whose address stays the same.
    explicit AvahiBrowser(QString serviceType) : state_(std::make_shared<State>())
    {
        useQtEventLoop(state_->poll);
        state_->poll.userdata = state_.get();
        state_->serviceType = std::move(serviceType);
    }

    QCoro::Task<> initialize() override
    {
        // A second call keeps the existing client. If creation fails, client stays null and the
        // call can be repeated.
        if (state_->client || state_->stopped) {
            co_return;
        }
        int error = 0;
        state_->client = avahi_client_new(&state_->poll, AvahiClientFlags(0), clientChanged, state_.get(), &error);
        if (!state_->client) {
            unavailable(error);
        }
    }

    // The returned function removes this listener. Ids are not reused, so calling it twice cannot
    // hit another listener, and after the browser is gone it does nothing.
    std::function<void()> subscribe(Listener listener) override
    {
        const int id = state_->nextListener++;
        state_->listeners.emplace(id, std::move(listener));
        std::weak_ptr<State> weak = state_;
        return [weak, id] {
            if (const std::shared_ptr<State> state = weak.lock()) {
                state->listeners.erase(id);
            }
        };
    }

    QCoro::Task<> start() override
    {
        if (state_->started || state_->stopped) {
            co_return;
        }
        if (!state_->client) {
            unavailable(AVAHI_ERR_BAD_STATE);
        }
        const QByteArray type = state_->serviceType.toUtf8();
        state_->browser = avahi_service_browser_new(state_->client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                    type.constData(), nullptr, AvahiLookupFlags(0), browsed,
                                                    state_.get());
        if (!state_->browser) {
            unavailable(avahi_client_errno(state_->client));
        }
        // Set only after the Avahi browser exists, so a failed start can be tried again.
        state_->started = true;
    }

    void resolve(const wendl::BrowsedService &service) override
    {
        if (!state_->running()) {
            return;
        }
        const QString key = keyOf(service.instanceName, service.serviceType);
        const auto entry = state_->found.find(key);
        if (entry == state_->found.end()) {
            return;
        }
        // Uses the spelling Avahi reported, not the caller's, which only has to match without
        // regard to case.
        const QByteArray name = entry->second.service.instanceName.toUtf8();
        const QByteArray type = entry->second.service.serviceType.toUtf8();
        // One resolver per path, since each interface and protocol may answer with a different
        // address. One that cannot be created is skipped, and the others still run.
        for (const Path &path : entry->second.paths) {
            AvahiServiceResolver *resolver = avahi_service_resolver_new(
                state_->client, path.first, path.second, name.constData(), type.constData(), nullptr,
                AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0), resolved, state_.get());
            if (resolver) {
                state_->resolvers.emplace(resolver, key);
            }
        }
    }

    QCoro::Task<> stop() override
    {
        // Ends at once instead of through endLater(): listeners run from the microtask queue, so a
        // stop() made by one is not inside an Avahi callback.
        state_->end();
        co_return;
    }

private:
    std::shared_ptr<State> state_;
};

} // namespace

std::unique_ptr<wendl::ServiceBrowser> AvahiServiceBrowsing::browser(QString serviceType)
{
    return std::make_unique<AvahiBrowser>(std::move(serviceType));
}

} // namespace wendloper
