#include "transport/features/app_sharing_hotspot.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "crypto/random.h"
#include "lan/hotspot_lan_reservation.h"
#include "lan/lan_log.h"

#include <QObject>
#include <QTimer>

namespace wendloper {

namespace {

constexpr qsizetype kTokenBytes = 18;

} // namespace

struct AppSharingHotspot::State : std::enable_shared_from_this<State> {
    Question confirmation;
    Teardown onStop;
    ReservationFactory reservations;
    std::function<bool()> owner;
    std::shared_ptr<wendl::HotspotNative> driver;
    Question radios;
    QString token;
    wendl::Completer<void> retiredSignal;
    std::unique_ptr<QObject> subscription; // the lost-token connections' context
    std::shared_ptr<wendl::HotspotLanReservation> reservation;
    std::optional<wendl::HotspotHostNetwork> network;
    std::optional<wendl::Future<wendl::HotspotHostNetwork>> started;
    std::optional<wendl::Future<void>> closing;
    bool retired = false;
    bool stopped = false;
    bool hostingStarted = false;
    bool closeScheduled = false;
    int closeAttempts = 0;

    void retire()
    {
        retired = true;
        network.reset();
        if (!retiredSignal.isCompleted()) {
            retiredSignal.complete();
        }
    }

    bool current()
    {
        if (retired) {
            return false;
        }
        bool wanted = false;
        try {
            wanted = owner && owner();
        } catch (...) {
            retire();
            throw;
        }
        if (!wanted) {
            retire();
        }
        return !retired;
    }

    void check()
    {
        if (!current()) {
            wendl::raise<wendl::StateError>("Sharing network ended");
        }
    }

    std::function<bool()> currencyTest()
    {
        return [weak = weak_from_this()] {
            const std::shared_ptr<State> s = weak.lock();
            return s && s->current();
        };
    }

    void networkLost()
    {
        if (stopped) {
            return;
        }
        retire();
        if (!closeScheduled) {
            closeScheduled = true;
            // A separate task: the loss may arrive inside a driver call.
            QTimer::singleShot(0, subscription.get(), [self = shared_from_this()] {
                self->close().whenSettled([](const wendl::Future<void> &closed) {
                    if (closed.hasError()) {
                        qCDebug(wendl::lanLog) << "sharing network close after its loss failed:"
                                             << wendl::exceptionMessage(closed.error());
                    }
                });
            });
        }
    }

    QCoro::Task<wendl::HotspotHostNetwork> run()
    {
        const std::shared_ptr<State> self = shared_from_this();
        check();
        const wendl::HotspotNativeState state = co_await driver->state();
        check();
        if (!state.canHost) {
            wendl::raise<wendl::StateError>("Sharing network unavailable");
        }
        const bool confirmed = co_await confirmation(currencyTest(), retiredSignal.future());
        check();
        if (!confirmed) {
            wendl::raise<wendl::StateError>("Sharing network was not approved");
        }
        reservation = reservations();
        const wendl::Future<void> paused = reservation->pause();
        co_await paused;
        check();
        const bool ready = co_await radios(currencyTest(), retiredSignal.future());
        check();
        if (!ready) {
            throw wendl::HotspotPermissionRequired();
        }
        hostingStarted = true;
        const wendl::HotspotHostNetwork hosted = co_await driver->host(token);
        check();
        network = hosted;
        co_return hosted;
    }

    wendl::Future<void> close()
    {
        if (closing) {
            return *closing;
        }
        if (stopped) {
            return wendl::Future<void>::ready();
        }
        retire();
        const wendl::Future<void> running = wendl::share(stop());
        closing = running;
        const int attempt = ++closeAttempts;
        running.whenSettled([weak = weak_from_this(), attempt](const wendl::Future<void> &settled) {
            // A failed teardown is run again by the next close.
            const std::shared_ptr<State> s = weak.lock();
            if (s && settled.hasError() && s->closeAttempts == attempt) {
                s->closing.reset();
            }
        });
        return running;
    }

    QCoro::Task<> stop()
    {
        const std::shared_ptr<State> self = shared_from_this();
        std::exception_ptr failure;
        const auto step = [&failure](QCoro::Task<> task) -> QCoro::Task<> {
            try {
                co_await std::move(task);
            } catch (...) {
                if (!failure) {
                    failure = std::current_exception();
                }
            }
        };
        if (onStop) {
            co_await step(onStop());
        }
        if (hostingStarted) {
            co_await step(driver->stop(token));
        }
        if (started) {
            // Its outcome is the starter's; here only its end counts.
            const wendl::Future<wendl::HotspotHostNetwork> start = *started;
            try {
                co_await start;
            } catch (...) {
            }
        }
        if (hostingStarted) {
            co_await step(driver->stop(token));
        }
        if (!failure && reservation) {
            const std::shared_ptr<wendl::HotspotLanReservation> held = reservation;
            co_await step([](std::shared_ptr<wendl::HotspotLanReservation> held) -> QCoro::Task<> {
                const wendl::Future<void> closed = held->close();
                co_await closed;
            }(held));
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
        subscription.reset();
        stopped = true;
    }
};

AppSharingHotspot::AppSharingHotspot(Question confirmation, Teardown onStop, ReservationFactory reservations,
                                     std::function<bool()> owner, std::shared_ptr<wendl::HotspotNative> driver,
                                     Question radios)
    : state_(std::make_shared<State>())
{
    State &s = *state_;
    s.confirmation = std::move(confirmation);
    s.onStop = std::move(onStop);
    s.reservations = std::move(reservations);
    s.owner = std::move(owner);
    s.driver = std::move(driver);
    s.radios = std::move(radios);
    s.token = wendl::base64UrlEncode(wendl::crypto::randomBytes(kTokenBytes), true);
    s.subscription = std::make_unique<QObject>();
    wendl::HotspotLostTokens &lost = s.driver->lostTokens();
    const std::weak_ptr<State> weak = state_;
    QObject::connect(&lost, &wendl::HotspotLostTokens::lost, s.subscription.get(), [weak](const QString &token) {
        if (const std::shared_ptr<State> s = weak.lock(); s && token == s->token) {
            s->networkLost();
        }
    });
    const auto ended = [weak] {
        if (const std::shared_ptr<State> s = weak.lock()) {
            s->networkLost();
        }
    };
    QObject::connect(&lost, &wendl::HotspotLostTokens::ended, s.subscription.get(), ended);
    if (lost.isEnded()) {
        // Delivered as the stream would: after the creator has its hotspot.
        QTimer::singleShot(0, s.subscription.get(), ended);
    }
}

AppSharingHotspot::~AppSharingHotspot() = default;

const QString &AppSharingHotspot::token() const
{
    return state_->token;
}

wendl::Future<wendl::HotspotHostNetwork> AppSharingHotspot::start()
{
    State &s = *state_;
    if (!s.current()) {
        return wendl::Future<wendl::HotspotHostNetwork>::failed(
            std::make_exception_ptr(wendl::StateError(QStringLiteral("Sharing network ended"))));
    }
    if (!s.started) {
        s.started = wendl::share(s.run());
        // Its failure is the caller's to read, never an unhandled one.
        s.started->whenSettled([](const wendl::Future<wendl::HotspotHostNetwork> &) {});
    }
    return *s.started;
}

bool AppSharingHotspot::current()
{
    return state_->current();
}

std::optional<wendl::HotspotHostNetwork> AppSharingHotspot::network()
{
    return state_->current() ? state_->network : std::nullopt;
}

std::shared_ptr<wendl::HotspotLanReservation> AppSharingHotspot::reservation()
{
    State &s = *state_;
    s.check();
    if (!s.reservation || !s.network) {
        wendl::raise<wendl::StateError>("Sharing network is not ready");
    }
    return s.reservation;
}

wendl::Future<void> AppSharingHotspot::close()
{
    return state_->close();
}

bool AppSharingHotspot::isRetired() const
{
    return state_->retired;
}

bool AppSharingHotspot::isClosed() const
{
    return state_->stopped;
}

} // namespace wendloper
