/*
 * Routes fast-lane calls to the backend mapped to each medium and lets a single token own the
 * temporary radio. prepare() claims ownership and hands out a wrapped lane; closing that lane,
 * cancel() and close() all release it through cancelToken(). The coroutines keep the shared State
 * alive and read ownership from it again after they resume, because a stop may have run meanwhile.
 */
#include "transport/features/composite_fast_lane_backend.h"

#include "core/errors.h"

#include <set>
#include <utility>
#include <vector>

namespace wendloper {

using wendl::FastLaneBackend;
using wendl::FastLaneMedium;
using wendl::PreparedFastLane;

// Held by shared pointer, so a suspended call or a lane that outlives the composite still finds
// its data.
struct CompositeFastLaneBackend::State {
    wendl::FastLanePlatform platform;
    Backends backends;
    // This and the next four fields describe one ownership. prepare() fills them step by step and
    // stopOwned() clears them together; an engaged token is what marks the radio as taken.
    std::optional<QString> ownedToken;
    std::shared_ptr<FastLaneBackend> owningBackend;
    std::optional<FastLaneMedium> ownedMedium;
    std::optional<wendl::Future<std::shared_ptr<PreparedFastLane>>> prepareResult;
    std::shared_ptr<PreparedFastLane> preparedLane;
    // Joins concurrent cancels into one stop; prepare() also reads its pending state to learn that
    // its lane must not be handed out.
    wendl::SharedTask<void> stop;
    bool closed = false;

    // Lists a backend once even if it serves several media: with two media mapped to A and one to
    // B, the result is A and B. Otherwise A would be asked or closed twice. Null entries are
    // skipped.
    std::vector<std::shared_ptr<FastLaneBackend>> distinctBackends() const
    {
        std::vector<std::shared_ptr<FastLaneBackend>> out;
        std::set<FastLaneBackend *> seen;
        for (const auto &[medium, backend] : backends) {
            if (backend && seen.insert(backend.get()).second) {
                out.push_back(backend);
            }
        }
        return out;
    }
};

namespace {

using StatePtr = std::shared_ptr<CompositeFastLaneBackend::State>;

[[noreturn]] void unavailable()
{
    wendl::raise<wendl::StateError>("Temporary radio already owned or unavailable");
}

// Cancels the backend's work first, then waits for the pending prepare, then closes the lane and
// gives up ownership. If cancel() or the lane's close() throws, the fields stay set, so the token
// still owns the radio and a later cancel can try again.
QCoro::Task<> stopOwned(StatePtr s, QString token)
{
    const std::shared_ptr<FastLaneBackend> backend = s->owningBackend;
    if (backend) {
        co_await backend->cancel(token);
    }
    if (const auto pending = s->prepareResult) {
        try {
            co_await *pending;
        } catch (...) {
            // the prepare reports its own failure
        }
    }
    // The lane is known only once prepare() has resumed and stored it. If prepare() resumes later
    // than this, it sees the stop or the lost token and closes the lane itself.
    if (const std::shared_ptr<PreparedFastLane> lane = s->preparedLane) {
        co_await lane->close();
    }
    if (s->ownedToken == token) {
        s->ownedToken.reset();
        s->owningBackend.reset();
        s->ownedMedium.reset();
        s->prepareResult.reset();
        s->preparedLane.reset();
    }
}

// A token that does not own the radio returns quietly, so a late or repeated cancel cannot stop
// the next owner's lane.
QCoro::Task<> cancelToken(StatePtr s, QString token)
{
    if (!s->ownedToken || *s->ownedToken != token) {
        co_return;
    }
    const wendl::Future<void> stopping = s->stop.run([s, token]() { return stopOwned(s, token); });
    co_await stopping;
}

// The owned lane as the coordinator sees it: closing it gives the radio back.
class OwnedPreparation final : public PreparedFastLane {
public:
    OwnedPreparation(std::shared_ptr<PreparedFastLane> inner, StatePtr state, QString token)
        : inner_(std::move(inner)), state_(std::move(state)), token_(std::move(token))
    {
    }
    wendl::Future<std::shared_ptr<wendl::FastLaneLink>> connection() override { return inner_->connection(); }
    wendl::Json parameters() const override { return inner_->parameters(); }
    QCoro::Task<> close() override { return cancelToken(state_, token_); }

private:
    std::shared_ptr<PreparedFastLane> inner_;
    StatePtr state_;
    QString token_;
};

} // namespace

CompositeFastLaneBackend::CompositeFastLaneBackend(wendl::FastLanePlatform platform, Backends backends)
    : state_(std::make_shared<State>(State{platform, std::move(backends), {}, {}, {}, {}, {}, {}, false}))
{
}

CompositeFastLaneBackend::~CompositeFastLaneBackend() = default;

QCoro::Task<wendl::FastLaneCapabilities> CompositeFastLaneBackend::capabilities()
{
    const StatePtr s = state_;
    // Taken before the first await and used by index below, so asked[i] belongs to backends[i].
    const std::vector<std::shared_ptr<FastLaneBackend>> backends = s->distinctBackends();
    std::vector<wendl::Future<wendl::FastLaneCapabilities>> asked;
    asked.reserve(backends.size());
    for (const std::shared_ptr<FastLaneBackend> &backend : backends) {
        // Requests are all issued before the first answer is awaited, so a slow backend does not
        // hold up the question to the others.
        asked.push_back(wendl::share(backend->capabilities()));
    }
    std::map<FastLaneBackend *, wendl::FastLaneCapabilities> answers;
    for (std::size_t i = 0; i < backends.size(); ++i) {
        try {
            answers.emplace(backends[i].get(), co_await asked[i]);
        } catch (...) {
            // a backend that cannot answer serves no medium now
        }
    }
    std::set<FastLaneMedium> media;
    wendl::FastLaneCapabilityFlags flags;
    if (!s->closed) {
        for (const auto &[medium, backend] : s->backends) {
            const auto answer = answers.find(backend.get());
            // A medium counts only if the backend mapped to it lists it; another backend that also
            // lists it does not help.
            if (answer != answers.end() && answer->second.media().contains(medium)) {
                media.insert(medium);
            }
        }
    }
    // Flags are joined by "or" over the backends that answered: one that can host and one that can
    // join together give a composite that can do both.
    for (const auto &[backend, answer] : answers) {
        flags.awareModes.insert(answer.awareModes().begin(), answer.awareModes().end());
        flags.googlePlayServices = flags.googlePlayServices || answer.googlePlayServices();
        flags.canHostHotspot = flags.canHostHotspot || answer.canHostHotspot();
        flags.canJoinHotspot = flags.canJoinHotspot || answer.canJoinHotspot();
        flags.sharedNetworkInUse = flags.sharedNetworkInUse || answer.sharedNetworkInUse();
        flags.wifiAwareInUse = flags.wifiAwareInUse || answer.wifiAwareInUse();
        flags.nearbyInUse = flags.nearbyInUse || answer.nearbyInUse();
    }
    // The composite's own claim counts as use even before the backend reports it.
    if (s->ownedMedium == FastLaneMedium::wifiAware) {
        flags.wifiAwareInUse = true;
    }
    if (s->ownedMedium == FastLaneMedium::nearby) {
        flags.nearbyInUse = true;
    }
    co_return wendl::FastLaneCapabilities(s->platform, std::move(media), std::move(flags));
}

QCoro::Task<wendl::Json> CompositeFastLaneBackend::createOfferParameters(FastLaneMedium medium)
{
    const StatePtr s = state_;
    const auto found = s->backends.find(medium);
    if (found == s->backends.end() || !found->second || !found->second->offersParameters()) {
        co_return wendl::Json::object();
    }
    const std::shared_ptr<FastLaneBackend> backend = found->second;
    co_return co_await backend->createOfferParameters(medium);
}

QCoro::Task<std::shared_ptr<PreparedFastLane>> CompositeFastLaneBackend::prepare(wendl::FastLanePreparation preparation)
{
    const StatePtr s = state_;
    const auto found = s->backends.find(preparation.medium);
    if (s->closed || s->ownedToken || found == s->backends.end() || !found->second) {
        unavailable();
    }
    const QString token = preparation.token;
    const std::shared_ptr<FastLaneBackend> backend = found->second;
    // Claimed before the first suspension, so a second prepare() that starts while this one waits
    // is turned away.
    s->ownedToken = token;
    s->owningBackend = backend;
    s->ownedMedium = preparation.medium;

    // The exception is stored because C++ allows no co_await inside a catch handler, and the
    // release below has to wait.
    std::exception_ptr failure;
    try {
        // Shared, so that stopOwned() can await the same result as this call.
        const wendl::Future<std::shared_ptr<PreparedFastLane>> pending =
            wendl::share(backend->prepare(std::move(preparation)));
        s->prepareResult = pending;
        std::shared_ptr<PreparedFastLane> lane = co_await pending;
        if (s->ownedToken == token) {
            s->preparedLane = lane;
        }
        // Ownership may have ended during the wait. Then the lane is closed here, and the error
        // raised below runs through the same release path as a backend failure.
        if (!s->closed && !s->stop.isPending() && s->ownedToken == token) {
            co_return std::make_shared<OwnedPreparation>(std::move(lane), s, token);
        }
        co_await lane->close();
        wendl::raise<wendl::StateError>("Temporary preparation cancelled");
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        co_await cancelToken(s, token);
    } catch (...) {
        // the preparation's own failure is the one to report
    }
    std::rethrow_exception(failure);
}

QCoro::Task<> CompositeFastLaneBackend::cancel(QString token)
{
    return cancelToken(state_, std::move(token));
}

QCoro::Task<> CompositeFastLaneBackend::close()
{
    const StatePtr s = state_;
    // Set first, so that no new prepare() gets in while the owned lane is being stopped.
    s->closed = true;
    if (s->ownedToken) {
        co_await cancelToken(s, *s->ownedToken);
    }
    std::vector<wendl::Future<void>> closing;
    for (const std::shared_ptr<FastLaneBackend> &backend : s->distinctBackends()) {
        closing.push_back(wendl::share(backend->close()));
    }
    std::exception_ptr failure;
    for (const wendl::Future<void> &each : closing) {
        // Waits for each backend to settle before looking at errors, so one failure does not cut
        // short the wait for the rest; the first failure in list order is rethrown at the end.
        co_await each.settled();
        if (!failure && each.hasError()) {
            failure = each.error();
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

std::optional<QString> CompositeFastLaneBackend::ownedToken() const
{
    return state_->ownedToken;
}

std::shared_ptr<wendl::FastLaneBackend> CompositeFastLaneBackend::backendFor(wendl::FastLaneMedium medium) const
{
    const auto found = state_->backends.find(medium);
    return found == state_->backends.end() ? nullptr : found->second;
}

bool CompositeFastLaneBackend::isClosed() const
{
    return state_->closed;
}

} // namespace wendloper
