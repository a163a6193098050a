/*
 * Sets up a hotspot link to a peer, as host or as the joining side, and offers it as a prepared
 * fast lane. prepare creates one HotspotPreparation, whose run gets approval, reserves the LAN,
 * readies the radios and then hosts or joins. run ends once setup is done; watch waits for the
 * byte link and delivers it later through connection(). Every wait is followed by a check that the
 * attempt is still wanted, and closeOnce undoes the steps in a fixed order. The backend holds at
 * most one preparation, which stays current after success until it is cancelled or the backend
 * closes.
 */
#include "transport/features/hotspot_fast_lane_backend.h"

#include "core/errors.h"
#include "fastlane/fastlane_log.h"
#include "lan/hotspot_byte_link.h"
#include "lan/hotspot_lan_reservation.h"
#include "lan/hotspot_native.h"
#include "lan/hotspot_parameters.h"
#include "lan/hotspot_sockets.h"
#include "session/session_incoming.h"

#include <QCborMap>
#include <QCborValue>
#include <QObject>

#include <utility>

namespace wendloper {

using wendl::FastLanePlatform;
using wendl::FastLaneRole;
using wendl::Json;

namespace {

const QString kCancelled = QStringLiteral("Hotspot cancelled");

// Only strings, integers and booleans keep their value; doubles, arrays and nested objects become
// null. Anything but an object gives an empty map.
QCborMap cborOf(const Json &map)
{
    QCborMap out;
    if (!map.is_object()) {
        return out;
    }
    for (const auto &[key, value] : map.items()) {
        const QString name = QString::fromStdString(key);
        if (value.is_string()) {
            out.insert(name, QString::fromStdString(value.get<std::string>()));
        } else if (value.is_number_integer()) {
            out.insert(name, qint64(value.get<std::int64_t>()));
        } else if (value.is_boolean()) {
            out.insert(name, value.get<bool>());
        } else {
            out.insert(name, QCborValue(QCborValue::Null));
        }
    }
    return out;
}

// Integers stay integers, and every other value is read as a string, which is empty when the value
// is not one.
Json jsonOf(const QCborMap &map)
{
    Json out = Json::object();
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        const std::string key = it.key().toString().toStdString();
        if (it.value().isInteger()) {
            out[key] = it.value().toInteger();
        } else {
            out[key] = it.value().toString().toStdString();
        }
    }
    return out;
}

bool isMobile(FastLanePlatform platform)
{
    return platform == FastLanePlatform::android || platform == FastLanePlatform::apple;
}

// Pumps a pull-based hotspot link into the incoming stream a session listens to.
class HotspotFastLink final : public wendl::FastLaneLink {
public:
    explicit HotspotFastLink(std::shared_ptr<wendl::HotspotByteLink> link)
        : pumped_(std::make_shared<Pumped>(std::move(link)))
    {
        // The task is not kept: a QCoro task starts at once and runs on without its handle. It
        // holds its own reference to Pumped, so it may outlive this link object.
        pump(pumped_);
    }
    wendl::SessionIncoming &incoming() override { return pumped_->incoming; }
    QCoro::Task<> write(QByteArray bytes) override { return pumped_->link->write(std::move(bytes)); }
    QCoro::Task<> close() override
    {
        // The local reference keeps the link and the stream alive across the wait, even if this
        // object is destroyed meanwhile.
        const std::shared_ptr<Pumped> pumped = pumped_;
        co_await pumped->link->close();
        pumped->incoming.end();
    }

private:
    struct Pumped {
        explicit Pumped(std::shared_ptr<wendl::HotspotByteLink> link) : link(std::move(link)) {}
        std::shared_ptr<wendl::HotspotByteLink> link;
        wendl::SessionIncoming incoming;
    };

    static QCoro::Task<> pump(std::shared_ptr<Pumped> pumped)
    {
        try {
            while (!pumped->incoming.isEnded()) {
                const std::optional<QByteArray> message = co_await pumped->link->next();
                // An empty result is the normal end of the link. Like a caught exception, it leads
                // to end() below, so the listening session learns that nothing more will come.
                if (!message) {
                    break;
                }
                pumped->incoming.push(wendl::SessionLinkMessage(*message));
            }
        } catch (const std::exception &error) {
            qCDebug(wendl::fastLaneLog) << "hotspot link ended:" << error.what();
        }
        pumped->incoming.end();
    }

    std::shared_ptr<Pumped> pumped_;
};

} // namespace

std::shared_ptr<wendl::FastLaneLink> hotspotFastLaneLink(std::shared_ptr<wendl::HotspotByteLink> link)
{
    return std::make_shared<HotspotFastLink>(std::move(link));
}

struct HotspotFastLaneBackend::State {
    std::shared_ptr<const HotspotFastLaneBackendDeps> deps;
    bool closed = false;
    // Owned here from prepare until cancel, close or a failed prepare clears it; while it is set,
    // prepare refuses a second attempt.
    std::shared_ptr<class HotspotPreparation> current;
};

// One hotspot attempt, given to the coordinator as its prepared lane.
class HotspotPreparation final : public wendl::PreparedFastLane,
                                 public std::enable_shared_from_this<HotspotPreparation> {
public:
    using Deps = HotspotFastLaneBackendDeps;

    HotspotPreparation(std::shared_ptr<const Deps> deps, std::weak_ptr<HotspotFastLaneBackend::State> backend,
                       wendl::FastLanePreparation preparation)
        : deps_(std::move(deps)), backend_(std::move(backend)), preparation_(std::move(preparation))
    {
    }

    ~HotspotPreparation() override
    {
        // The connections have no context object, so Qt would keep them for as long as the sender
        // lives unless they are cut here.
        QObject::disconnect(lostSubscription_);
        QObject::disconnect(updateSubscription_);
    }

    static std::shared_ptr<HotspotPreparation> create(std::shared_ptr<const Deps> deps,
                                                      std::weak_ptr<HotspotFastLaneBackend::State> backend,
                                                      wendl::FastLanePreparation preparation)
    {
        auto self = std::make_shared<HotspotPreparation>(std::move(deps), std::move(backend), std::move(preparation));
        // The handlers capture a weak pointer, as a strong one would let the connection keep the
        // preparation alive and its destructor would never run.
        std::weak_ptr<HotspotPreparation> weak = self;
        self->lostSubscription_ = QObject::connect(&self->deps_->driver->lostTokens(), &wendl::HotspotLostTokens::lost,
                                                   [weak](const QString &token) {
                                                       if (const auto self = weak.lock()) {
                                                           self->tokenLost(token);
                                                       }
                                                   });
        if (self->preparation_.parameterUpdates) {
            self->updateSubscription_ =
                QObject::connect(self->preparation_.parameterUpdates.get(), &wendl::FastLaneParameterUpdates::updated,
                                 [weak](const Json &parameters) {
                                     if (const auto self = weak.lock()) {
                                         self->intake(parameters);
                                     }
                                 });
        }
        // Runs after the subscription and uses the same path as an update, so parameters may come
        // with the request or later.
        self->intake(self->preparation_.parameters);
        return self;
    }

    const QString &token() const { return preparation_.token; }

    wendl::Future<std::shared_ptr<wendl::FastLaneLink>> connection() override { return connection_.future(); }
    Json parameters() const override { return Json::object(); }
    QCoro::Task<> close() override
    {
        if (closeDone_) {
            co_return;
        }
        // The captured reference keeps the preparation alive until closing has finished, even if
        // the caller lets go of it.
        const std::shared_ptr<HotspotPreparation> self = shared_from_this();
        const wendl::Future<void> closing = closing_.run([self]() { return self->closeOnce(); });
        co_await closing;
    }

    wendl::Future<void> start()
    {
        // The shared future is kept because closeOnce waits on it; a second start gets the same
        // run and not a new one.
        if (!started_) {
            started_ = wendl::share(run(shared_from_this()));
        }
        return *started_;
    }

    bool wanted() const
    {
        // Asked anew each time: a stopped preparation, a closed or destroyed backend, or an
        // available() that has turned false ends the attempt at the next check.
        const auto backend = backend_.lock();
        return !stopped_ && backend && !backend->closed && deps_->available && deps_->available();
    }

private:
    void check() const
    {
        if (!wanted()) {
            wendl::raise<wendl::StateError>(kCancelled);
        }
    }

    std::function<bool()> wantedTest() const
    {
        // Weak, so a callee that stores the test does not hold the preparation; once it is gone
        // the test answers false.
        std::weak_ptr<const HotspotPreparation> weak = weak_from_this();
        return [weak] {
            const auto self = weak.lock();
            return self && self->wanted();
        };
    }

    // `operation`'s outcome, or "Hotspot cancelled" as soon as the preparation stops.
    template <typename T>
    wendl::Future<T> raced(wendl::Future<T> operation)
    {
        // Whichever side settles first decides, and the isCompleted tests drop the other. The
        // operation itself is not stopped on cancel; only the wait for it ends.
        wendl::Completer<T> out;
        operation.whenSettled([out](const wendl::Future<T> &settled) mutable {
            if (!out.isCompleted()) {
                out.completeFrom(settled);
            }
        });
        cancelled_.future().onSettled([out]() mutable {
            if (!out.isCompleted()) {
                out.fail(wendl::StateError(kCancelled));
            }
        });
        return out.future();
    }

    void intake(const Json &map)
    {
        // Only the joining side takes parameters, and only the first non-empty map counts. An
        // empty one is skipped, so a request without parameters keeps waiting for an update.
        if (preparation_.physicalRole != FastLaneRole::connector || stopped_ || parameters_.isCompleted() ||
            !map.is_object() || map.empty()) {
            return;
        }
        try {
            parameters_.complete(wendl::HotspotParameters::fromPrivateMap(cborOf(map)));
        } catch (...) {
            // Malformed parameters fail the waiting run instead of throwing into the signal
            // handler that called this.
            parameters_.fail(std::current_exception());
        }
    }

    void tokenLost(const QString &token)
    {
        // The signal carries the token of whichever network was lost, so other tokens are ignored,
        // as is a loss that arrives once closing has begun.
        if (token != preparation_.token || stopped_) {
            return;
        }
        // Must come before the close, which would otherwise fail the connection as cancelled and
        // hide the real reason. A link already delivered is ended by the close alone.
        if (!connection_.isCompleted()) {
            connection_.fail(wendl::FastLaneConnectionException(QStringLiteral("Hotspot network lost")));
        }
        closeIgnoringFailure(shared_from_this());
    }

    static QCoro::Task<> closeIgnoringFailure(std::shared_ptr<HotspotPreparation> self)
    {
        try {
            co_await self->close();
        } catch (const std::exception &error) {
            qCWarning(wendl::fastLaneLog) << "hotspot preparation close failed:" << error.what();
        }
    }

    QCoro::Task<> prepareRadios()
    {
        // The callee gets both a test to poll and a future that settles on cancel, so it can stop
        // in either style.
        HotspotRadioRequest request{preparation_.mayPrompt, preparation_.physicalRole, wantedTest(),
                                    cancelled_.future()};
        const bool ready = co_await raced(wendl::share(deps_->prepareRadios(std::move(request))));
        check();
        if (ready) {
            co_return;
        }
        // When the request allowed a prompt, a refusal is reported as missing approval; when it
        // did not, the user was never asked and it is a plain state error.
        if (preparation_.mayPrompt) {
            throw wendl::FastLaneApprovalRequired();
        }
        wendl::raise<wendl::StateError>("Hotspot permission unavailable");
    }

    QCoro::Task<wendl::HotspotJoinedNetwork> join(wendl::HotspotParameters parameters)
    {
        const bool mobile = isMobile(deps_->platform);
        // Reported on mobile platforms only, and in pairs: true before the join and false after
        // it.
        const auto notify = [&](bool joining) {
            if (mobile && preparation_.reportNetworkChange) {
                preparation_.reportNetworkChange(joining);
            }
        };
        notify(true);
        std::exception_ptr failure;
        std::optional<wendl::HotspotJoinedNetwork> joined;
        try {
            joined = co_await deps_->driver->join(preparation_.token, std::move(parameters));
        } catch (...) {
            // The failure is stored so that notify(false) runs on both outcomes before the error
            // goes on.
            failure = std::current_exception();
        }
        notify(false);
        if (!failure) {
            co_return *joined;
        }
        try {
            std::rethrow_exception(failure);
        } catch (const wendl::HotspotPermissionRequired &) {
            // Passed on unchanged, because prepare recognises this type and runs the permission
            // help for it.
            throw;
        } catch (...) {
            // On mobile any other join failure becomes a request for approval; elsewhere the
            // original error goes on.
            if (mobile) {
                throw wendl::FastLaneApprovalRequired();
            }
            throw;
        }
    }

    static QCoro::Task<> run(std::shared_ptr<HotspotPreparation> self)
    {
        // The by-value self keeps the preparation alive while this coroutine is suspended, so the
        // reference into its deps stays valid.
        const Deps &deps = *self->deps_;
        const bool approved =
            co_await self->raced(wendl::share(deps.approval(self->preparation_, self->wantedTest(),
                                                            self->cancelled_.future())));
        self->check();
        // Comes after the check, so a cancelled attempt is reported as cancelled and not as
        // refused.
        if (!approved) {
            throw wendl::FastLaneApprovalRequired();
        }
        const wendl::HotspotNativeState state = co_await deps.driver->state();
        self->check();
        const bool connector = self->preparation_.physicalRole == FastLaneRole::connector;
        if (connector ? !state.canJoin : !state.canHost) {
            wendl::raise<wendl::StateError>("Hotspot role unavailable");
        }
        // Stored before the pause is awaited, so closeOnce can also close the reservation when the
        // pause fails or the attempt is cancelled during it.
        self->reservation_ = deps.reservations();
        co_await self->reservation_->pause();
        self->check();

        if (connector) {
            // Waits until intake has accepted a map. No time limit is set here; a cancel ends the
            // wait through raced.
            const wendl::HotspotParameters parameters = co_await self->raced(self->parameters_.future());
            self->check();
            co_await self->prepareRadios();
            const wendl::HotspotJoinedNetwork joined = co_await self->join(parameters);
            self->check();
            // Not awaited: setup is complete once the network is joined, and the socket's result
            // reaches the coordinator through connection_.
            self->watch_ = wendl::share(watch(self, deps.sockets->connect(self->preparation_.token, parameters, joined)));
            co_return;
        }
        co_await self->prepareRadios();
        const wendl::HotspotHostNetwork network = co_await deps.driver->host(self->preparation_.token);
        self->check();
        // The sockets listen before the parameters are published, so a peer that reacts at once
        // already finds an open port.
        self->host_ = co_await deps.sockets->listen(self->preparation_.token, network.addresses());
        self->check();
        // Combines two sources: address and port come from the listening socket, password and
        // network name from the hosted network.
        const wendl::HotspotParameters parameters(self->host_->address(), network.password(), self->host_->port(),
                                                  network.ssid());
        if (self->preparation_.publishParameters) {
            co_await self->preparation_.publishParameters(jsonOf(parameters.toPrivateMap()));
        }
        self->check();
        // The host's connection is watched the same way as the joining side's, so both roles share
        // one delivery path.
        self->watch_ = wendl::share(watch(self, wendl::toTask(self->host_->connection())));
    }

    static QCoro::Task<> watch(std::shared_ptr<HotspotPreparation> self,
                               QCoro::Task<std::shared_ptr<wendl::HotspotByteLink>> arriving)
    {
        try {
            std::shared_ptr<wendl::HotspotByteLink> raw = co_await std::move(arriving);
            // Stored before the test below, so closeOnce, which waits for this task first, also
            // finds a link that arrived late.
            self->link_ = hotspotFastLaneLink(std::move(raw));
            // A link that arrives after a cancel is closed here and not handed out, since
            // connection_ has already failed by then.
            if (self->wanted()) {
                if (!self->connection_.isCompleted()) {
                    self->connection_.complete(self->link_);
                }
            } else {
                co_await self->link_->close();
            }
        } catch (...) {
            // A connection failed earlier, by a lost network or a close, keeps its first reason.
            if (!self->connection_.isCompleted()) {
                self->connection_.fail(std::current_exception());
            }
        }
    }

    QCoro::Task<> closeOnce()
    {
        const std::shared_ptr<HotspotPreparation> self = shared_from_this();
        // Set before the first wait, so that wanted() is false for every step that resumes while
        // closing goes on.
        stopped_ = true;
        if (!cancelled_.isCompleted()) {
            // Releases the waits wrapped in raced, such as an open approval dialog or missing
            // parameters; without it the wait for started_ below might not end.
            cancelled_.complete();
        }
        if (!connection_.isCompleted()) {
            connection_.fail(wendl::StateError(kCancelled));
        }
        // Comes before the wait for run, which may itself be suspended in a driver call for this
        // token.
        co_await deps_->driver->stop(preparation_.token);
        // run must have ended before its results are read: it may still set host_, watch_ or
        // reservation_ until then. settled() is awaited so that a failed run does not break off
        // the cleanup.
        if (started_) {
            co_await started_->settled();
        }
        if (host_) {
            // Closed before the wait for watch_, which on the host side is waiting for this host's
            // connection.
            co_await host_->close();
        }
        // watch_ is what sets link_, so the link is looked at only after this wait.
        if (watch_) {
            co_await watch_->settled();
        }
        if (link_) {
            co_await link_->close();
        }
        // Released last, after the hotspot's own sockets and link are closed.
        if (reservation_) {
            co_await reservation_->close();
        }
        QObject::disconnect(lostSubscription_);
        QObject::disconnect(updateSubscription_);
        // Set only at the very end, so a close that threw partway is not taken for done.
        closeDone_ = true;
    }

    std::shared_ptr<const Deps> deps_;
    // Weak, because the backend's State owns the preparation and a strong reference back would
    // keep both alive for good.
    std::weak_ptr<HotspotFastLaneBackend::State> backend_;
    wendl::FastLanePreparation preparation_;
    // Completed once, by closeOnce; raced, the approval and the radio request all listen to it.
    wendl::Completer<void> cancelled_;
    wendl::Completer<wendl::HotspotParameters> parameters_;
    // Settled exactly once: with the link, with the reason it failed, or as cancelled. Each place
    // that settles it tests isCompleted first.
    wendl::Completer<std::shared_ptr<wendl::FastLaneLink>> connection_;
    QMetaObject::Connection lostSubscription_;
    QMetaObject::Connection updateSubscription_;
    std::shared_ptr<wendl::HotspotLanReservation> reservation_;
    std::unique_ptr<wendl::HotspotSocketHost> host_;
    std::shared_ptr<wendl::FastLaneLink> link_;
    std::optional<wendl::Future<void>> started_;
    std::optional<wendl::Future<void>> watch_;
    wendl::SharedTask<void> closing_;
    bool stopped_ = false;
    bool closeDone_ = false;
};

namespace {

using StatePtr = std::shared_ptr<HotspotFastLaneBackend::State>;

QCoro::Task<> cancelPreparation(StatePtr s, QString token)
{
    const std::shared_ptr<HotspotPreparation> current = s->current;
    // A token of an earlier attempt does nothing, so a late cancel cannot end the preparation that
    // followed it.
    if (!current || current->token() != token) {
        co_return;
    }
    co_await current->close();
    // During the wait a failing prepare may have cleared the slot and a new one filled it, so only
    // the preparation closed here is removed.
    if (s->current == current) {
        s->current.reset();
    }
}

} // namespace

HotspotFastLaneBackend::HotspotFastLaneBackend(HotspotFastLaneBackendDeps deps)
    : state_(std::make_shared<State>())
{
    state_->deps = std::make_shared<const HotspotFastLaneBackendDeps>(std::move(deps));
}

HotspotFastLaneBackend::~HotspotFastLaneBackend() = default;

bool HotspotFastLaneBackend::hasCurrentPreparation() const
{
    return state_->current != nullptr;
}

std::shared_ptr<wendl::HotspotNative> HotspotFastLaneBackend::driver() const
{
    return state_->deps->driver;
}

std::function<std::shared_ptr<wendl::HotspotLanReservation>()> HotspotFastLaneBackend::reservations() const
{
    return state_->deps->reservations;
}

QCoro::Task<wendl::FastLaneCapabilities> HotspotFastLaneBackend::capabilities()
{
    const StatePtr s = state_;
    const std::shared_ptr<const HotspotFastLaneBackendDeps> deps = s->deps;
    const wendl::HotspotNativeState state = co_await deps->driver->state();
    std::set<wendl::FastLaneMedium> media;
    // A closed backend offers no medium, though the flags below still report what the driver can
    // do.
    if (!s->closed && (state.canHost || state.canJoin)) {
        media.insert(wendl::FastLaneMedium::hotspot);
    }
    wendl::FastLaneCapabilityFlags flags;
    flags.canHostHotspot = state.canHost;
    flags.canJoinHotspot = state.canJoin;
    // An unset callback counts as a shared network not in use.
    flags.sharedNetworkInUse = deps->sharedNetworkInUse && deps->sharedNetworkInUse();
    co_return wendl::FastLaneCapabilities(deps->platform, std::move(media), std::move(flags));
}

QCoro::Task<std::shared_ptr<wendl::PreparedFastLane>>
HotspotFastLaneBackend::prepare(wendl::FastLanePreparation preparation)
{
    const StatePtr s = state_;
    const std::shared_ptr<const HotspotFastLaneBackendDeps> deps = s->deps;
    // All conditions are tested before anything is created, so a refused request leaves no state
    // behind and does not disturb the current attempt.
    if (s->closed || s->current || !deps->available || !deps->available() ||
        (deps->sharedNetworkInUse && deps->sharedNetworkInUse()) ||
        preparation.medium != wendl::FastLaneMedium::hotspot || !wendl::validFastLaneToken(preparation.token)) {
        wendl::raise<wendl::StateError>("Hotspot unavailable or already owned");
    }
    // The original is moved into the preparation, and the help callbacks need a copy after that
    // has been closed.
    const wendl::FastLanePreparation asked = preparation;
    const std::shared_ptr<HotspotPreparation> current = HotspotPreparation::create(deps, s, std::move(preparation));
    // Set before the first wait, so a second prepare that arrives during setup is refused and
    // cancel can find this attempt.
    s->current = current;

    std::exception_ptr failure;
    try {
        co_await current->start();
        // A last test after setup: a cancel may have come between the end of run and this point.
        if (current->wanted()) {
            co_return current;
        }
        wendl::raise<wendl::StateError>(kCancelled);
    } catch (...) {
        // Kept for later because C++ does not allow co_await inside a catch handler, and the
        // cleanup below has to wait.
        failure = std::current_exception();
    }
    try {
        co_await current->close();
    } catch (const std::exception &error) {
        // A failed cleanup is only logged, so the caller still gets the reason the setup failed.
        qCWarning(wendl::fastLaneLog) << "hotspot preparation close failed:" << error.what();
    }
    if (s->current == current) {
        s->current.reset();
    }
    // An exception from a help callback is logged and dropped, so it cannot replace the result the
    // caller acts on.
    const auto help = [&](const std::function<void(const wendl::FastLanePreparation &)> &callback) {
        try {
            if (callback) {
                callback(asked);
            }
        } catch (const std::exception &error) {
            qCWarning(wendl::fastLaneLog) << "hotspot help failed:" << error.what();
        }
    };
    try {
        // Only the two types below lead to help and then to FastLaneApprovalRequired. Any other
        // failure, a cancel or a refused approval for example, leaves from here as it is.
        std::rethrow_exception(failure);
    } catch (const wendl::HotspotPublicNetworkRequired &) {
        help(deps->publicNetworkHelp);
    } catch (const wendl::HotspotPermissionRequired &) {
        help(deps->permissionHelp);
    }
    throw wendl::FastLaneApprovalRequired();
}

QCoro::Task<> HotspotFastLaneBackend::cancel(QString token)
{
    return cancelPreparation(state_, std::move(token));
}

QCoro::Task<> HotspotFastLaneBackend::close()
{
    const StatePtr s = state_;
    // Set before the first wait: it blocks new prepares and makes wanted() false for the running
    // one at once.
    s->closed = true;
    if (const std::shared_ptr<HotspotPreparation> current = s->current) {
        co_await cancelPreparation(s, current->token());
    }
    // The driver closes last, because closing the preparation still calls its stop.
    co_await s->deps->driver->close();
}

} // namespace wendloper
