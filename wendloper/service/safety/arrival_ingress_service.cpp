/*
 * Moves queued check-ins from the store into the inbox. The database hook, the timer and the end
 * of the last pause all reach drain(), which sets dirty_ and joins or starts one shared run();
 * run() repeats pass() while new requests keep setting dirty_. A pass lists the rows, offers each
 * readable one to the inbox and removes it afterwards, so an interruption between the two leads to
 * a second offer and not to a lost check-in. closed() and pauses_ are tested before each row, and
 * the liveness watch before members are used after an await.
 */
#include "service/safety/arrival_ingress_service.h"

#include "service/safety/arrival_inbox_service.h"
#include "service/safety/arrival_ingress.h"
#include "service/safety/arrival_origin.h"
#include "service/safety/safety_log.h"
#include "service/storage/database_service.h"

#include "safety/arrival_check_in.h"

#include "core/errors.h"
#include "core/json.h"

namespace wendloper {

namespace {

const QString kIngress = QString::fromLatin1(ArrivalIngress::kNamespace);

struct QueuedCheckIn {
    ArrivalOrigin origin;
    wendl::ArrivalCheckIn checkIn;
};

// A row's origin (with its message id as content id) and check-in; none for a row that cannot
// be read, which stays queued until a history erasure covers it.
std::optional<QueuedCheckIn> readRow(const FeatureRecord &row)
{
    wendl::Json data;
    try {
        data = wendl::json::parse(row.data);
    } catch (const wendl::FormatError &) {
        return std::nullopt;
    }
    const wendl::Json *messageId = wendl::json::field(data, "messageId");
    const wendl::Json *origin = wendl::json::field(data, "origin");
    const wendl::Json *update = wendl::json::field(data, "update");
    if (!data.is_object() || !messageId || !messageId->is_string() || messageId->get_ref<const std::string &>().empty()
        || !origin || !origin->is_object() || !update) {
        return std::nullopt;
    }
    // The row keeps its message id beside the origin, so it is copied in as "contentId" before
    // parsing. That puts it under the origin's bounds too: an id of 513 UTF-16 units makes the
    // whole row unreadable.
    wendl::Json withContent = *origin;
    withContent["contentId"] = *messageId;
    std::optional<ArrivalOrigin> parsed = ArrivalOrigin::parse(withContent);
    std::optional<wendl::ArrivalCheckIn> checkIn = wendl::ArrivalCheckIn::tryParse(*update);
    if (!parsed || !checkIn) {
        return std::nullopt;
    }
    return QueuedCheckIn{std::move(*parsed), std::move(*checkIn)};
}

} // namespace

ArrivalIngressService::ArrivalIngressService(DatabaseService &database, ArrivalInboxService &inbox,
                                             std::shared_ptr<FeatureStore> store, wendl::TimeSource &time)
    : database_(database), inbox_(inbox), store_(std::move(store)), time_(time)
{
}

ArrivalIngressService::~ArrivalIngressService() = default;

void ArrivalIngressService::onInit()
{
    database_.setArrivalIngressWake(wakeCallback_);
    timer_ = time_.periodic(kRetryInterval, [this] { _wake(); });
    drain();
}

QCoro::Task<> ArrivalIngressService::onClose()
{
    if (closed()) {
        co_return;
    }
    co_await AppLifecycle::onClose();
    timer_.reset();
    // target() gives null when the database holds some other kind of callable, and the pointer
    // comparison tells this service's hook from that of another instance, which must stay
    // installed.
    const auto *hook = database_.arrivalIngressWake().target<WakeHook>();
    if (hook && hook->service == this) {
        database_.setArrivalIngressWake({});
    }
    if (passRunning()) {
        const wendl::Future<void> stopping = *running_;
        co_await stopping.settled();
    }
}

wendl::Future<void> ArrivalIngressService::drain()
{
    if (closed()) {
        return wendl::Future<void>::ready();
    }
    // Set even when a run is under way: run() clears the flag before each pass, so several
    // requests during one pass together cause a single further pass. The future returned below
    // covers that pass as well.
    dirty_ = true;
    if (pauses_ > 0) {
        return wendl::Future<void>::ready();
    }
    if (!passRunning()) {
        running_ = wendl::share(run());
    }
    return *running_;
}

void ArrivalIngressService::_wake()
{
    if (!closed()) {
        drain();
    }
}

void ArrivalIngressService::endPause()
{
    // Pauses may overlap, so they are counted. With two held, the first to end leaves 1 and starts
    // nothing; the second reaches 0 and wakes the drain.
    --pauses_;
    if (pauses_ == 0 && !closed()) {
        _wake();
    }
}

QCoro::Task<> ArrivalIngressService::run()
{
    const wendl::Liveness::Watch alive = alive_.watch();
    do {
        // Cleared before the pass lists its rows. Clearing it afterwards would drop a request for
        // a row recorded after the listing, which would then wait for the timer.
        dirty_ = false;
        co_await pass();
        if (!alive.alive()) {
            co_return;
        }
    } while (dirty_ && !closed() && pauses_ == 0);
}

QCoro::Task<> ArrivalIngressService::pass()
{
    const wendl::Liveness::Watch alive = alive_.watch();
    std::vector<FeatureRecord> rows;
    try {
        rows = co_await store_->list(kIngress);
    } catch (const std::exception &) {
        qCWarning(lcSafety) << "Arrival ingress listing failed:" << wendl::describeException(std::current_exception());
        co_return;
    }
    for (const FeatureRecord &row : rows) {
        if (!alive.alive() || closed() || pauses_ > 0) {
            co_return;
        }
        std::optional<QueuedCheckIn> queued = readRow(row);
        if (!queued) {
            continue;
        }
        bool taken = true;
        try {
            co_await inbox_.receive(std::move(queued->origin), std::move(queued->checkIn));
        } catch (const std::exception &) {
            // Offered again at a later pass.
            qCDebug(lcSafety) << "Arrival check-in not taken yet:" << wendl::describeException(std::current_exception());
            taken = false;
        }
        // Tested for both outcomes, because the service may have gone while the inbox worked.
        // closed() and pauses_ are left out here on purpose of the row: one already taken is still
        // removed, or it would be offered again.
        if (!alive.alive()) {
            co_return;
        }
        if (!taken) {
            continue;
        }
        try {
            co_await store_->remove(kIngress, row.id);
        } catch (const std::exception &) {
            qCWarning(lcSafety) << "Arrival ingress row removal failed:"
                                << wendl::describeException(std::current_exception());
        }
    }
}

} // namespace wendloper
