/*
 * Keeps the service announcement in step with the newest wish while starting and stopping take
 * time. A publish call records the wish, then either joins the running change or starts one. The
 * change loop stops the old broadcast, starts the wanted one and repeats until the recorded key
 * equals the wanted key. Both sides work on one shared State, which the running coroutine keeps
 * alive even when the advertiser is gone.
 */
#include "lan/lan_advertiser.h"

#include "core/json.h"
#include "core/utf8.h"

#include <map>

namespace wendl {

BonjourBroadcast::BonjourBroadcast(ServicePublisher &publisher, LocalService service)
    : publisher_(publisher), service_(std::move(service))
{
}

QCoro::Task<> BonjourBroadcast::start()
{
    publication_ = publisher_.publication(service_);
    // Set before the wait, so a broadcast whose start fails can still be stopped.
    started_ = true;
    co_await publication_->start();
}

QCoro::Task<> BonjourBroadcast::stop()
{
    if (started_) {
        // Cleared before the wait, so a second call while the first is still stopping does
        // nothing.
        started_ = false;
        co_await publication_->stop();
    }
}

struct LanAdvertiser::State {
    explicit State(ServicePublisher &from) : publisher(from) {}

    ServicePublisher &publisher;
    std::optional<LocalService> wanted;
    std::optional<QString> wantedKey;
    std::unique_ptr<BonjourBroadcast> current;
    std::optional<QString> currentKey;
    std::optional<Future<void>> change;
    bool changing = false;
    bool closed = false;

    // The second part covers a broadcast that exists without a recorded key while nothing is
    // wanted; the keys alone would look equal then.
    bool differs() const { return currentKey != wantedKey || (current && !wanted); }
};

namespace {

using Shared = std::shared_ptr<LanAdvertiser::State>;

// Moves the announcement to the wanted service, one step at a time.
QCoro::Task<> drain(Shared state)
{
    while (true) {
        if (state->currentKey == state->wantedKey && (!state->current || state->wanted)) {
            co_return;
        }
        if (state->current) {
            // Taken out of the state before the wait, so a failing stop leaves the state showing
            // nothing announced.
            std::unique_ptr<BonjourBroadcast> running = std::move(state->current);
            state->currentKey.reset();
            co_await running->stop();
        }
        if (!state->wanted) {
            co_return;
        }
        // The wish may change during start. Recording the copied key, not the newest one, lets the
        // next round notice the difference.
        const std::optional<QString> key = state->wantedKey;
        state->current = std::make_unique<BonjourBroadcast>(state->publisher, *state->wanted);
        BonjourBroadcast *broadcast = state->current.get();
        // A handler may not contain co_await, so the exception is kept and the failed broadcast is
        // stopped after it.
        std::exception_ptr error;
        try {
            co_await broadcast->start();
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            std::unique_ptr<BonjourBroadcast> failed = std::move(state->current);
            state->currentKey.reset();
            try {
                co_await failed->stop();
            } catch (...) {
                // The start's failure is the one the caller hears.
            }
            std::rethrow_exception(error);
        }
        state->currentKey = key;
    }
}

// Runs changes until the announcement matches the newest wish; a failure ends the run.
QCoro::Task<> changeUntilSettled(Shared state)
{
    std::exception_ptr error;
    try {
        do {
            co_await drain(state);
        } while (state->differs());
    } catch (...) {
        error = std::current_exception();
    }
    // Cleared on success and failure alike; otherwise later calls would join a finished change and
    // their wish would not be carried out.
    state->changing = false;
    if (error) {
        std::rethrow_exception(error);
    }
}

} // namespace

LanAdvertiser::LanAdvertiser(ServicePublisher &publisher) : state_(std::make_shared<State>(publisher)) {}

LanAdvertiser::~LanAdvertiser() = default;

Future<void> LanAdvertiser::publish(std::optional<LocalService> service)
{
    // A service asked for after close is dropped with a finished future; a withdrawal still goes
    // through.
    if (state_->closed && service) {
        return Future<void>::ready();
    }
    // The wish is stored before the check for a running change, because that change reads it when
    // it compares again.
    state_->wantedKey = service ? std::optional<QString>(keyOf(*service)) : std::nullopt;
    state_->wanted = std::move(service);
    if (state_->changing) {
        return *state_->change;
    }
    // Set before the change starts, since a change that ends without waiting clears the flag
    // inside the next call.
    state_->changing = true;
    Future<void> change = share(changeUntilSettled(state_));
    // A change that finished at once has already cleared the flag.
    state_->change = change;
    return change;
}

Future<void> LanAdvertiser::close()
{
    state_->closed = true;
    return publish(std::nullopt);
}

QString LanAdvertiser::keyOf(const LocalService &service)
{
    // The key lists the attributes in key order, whatever order they are announced in.
    std::map<QString, QString> sorted(service.attributes.begin(), service.attributes.end());
    Json attributes = Json::object();
    for (const auto &[name, value] : sorted) {
        attributes[utf8::encodeStd(name)] = utf8::encodeStd(value);
    }
    const Json key = Json::array({utf8::encodeStd(service.instanceName), utf8::encodeStd(service.serviceType),
                                  service.port, attributes});
    return json::writeString(key);
}

} // namespace wendl
