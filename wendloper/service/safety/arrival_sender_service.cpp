/*
 * Turns the user's trip into stored deliveries, one per target, and keeps table_ and current_ as
 * the in-memory picture of the store. User operations, passes and the closing checkpoint go
 * through queue_, so one finishes before the next reads that state. create() leads through
 * userOperation() and createBody() to _stage(), which commits plan and deliveries together and
 * only then updates memory; publish() copies table_ into deliveries_. ready() shares the first
 * load, and pauses_ refuses user operations while history is being cleared.
 */
#include "service/safety/arrival_sender_service.h"

#include "model/pending_sos.h"
#include "service/messaging/message_service.h"
#include "service/safety/safety_log.h"
#include "service/safety/safety_transport.h"
#include "service/storage/database_service.h"

#include "crypto/random.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/utf8.h"

#include <QHash>
#include <QSet>

namespace wendloper {

namespace {

const QString kSender = QString::fromLatin1(ArrivalSenderService::kNamespace);
const QString kPlan = QString::fromLatin1(ArrivalSenderService::kPlanId);

QString deliveryRecord(const QString &owner, const ArrivalDelivery &delivery)
{
    // The owner is stored with each delivery so that _load() can refuse records written under
    // another local id.
    wendl::Json record = wendl::Json::object();
    record["owner"] = wendl::utf8::encodeStd(owner);
    record["delivery"] = delivery.toJson();
    return wendl::json::writeString(record);
}

// Whole seconds, a started second counting as a full one.
std::int64_t secondsUp(wendl::Micros span)
{
    constexpr std::int64_t perSecond = 1'000'000;
    // Division drops the fraction and the remainder adds it back as one second: 90,000,001 µs
    // gives 90 with remainder 1, so 91, while 90,000,000 µs stays 90.
    return span.count() / perSecond + (span.count() % perSecond > 0 ? 1 : 0);
}

// At most the record's bound, never cutting a surrogate pair in two.
QString boundedName(QString name)
{
    if (name.size() > ArrivalDelivery::maxAuthorNameLength) {
        name.truncate(ArrivalDelivery::maxAuthorNameLength);
        // When a pair straddles the bound, truncation leaves its first half at the end; dropping
        // that half makes the name one unit shorter than the bound.
        if (name.back().isHighSurrogate()) {
            name.chop(1);
        }
    }
    return name;
}

} // namespace

// The queue's hooks and the pass capture `this`, so onClose() must wait until the queue is idle. A
// pass is itself a queued job and therefore does not read table_ while _stage() is between its
// commit and its updates.
ArrivalSenderService::ArrivalSenderService(ArrivalSenderCollaborators collaborators)
    : c_(std::move(collaborators)),
      queue_(QString::fromLatin1(kClosed),
             OrderedQueue::Hooks{
                 [this] { return ready(); },
                 [this] { return closed(); },
                 [this] { return loaded_; },
                 [this] { return _load(); },
             }),
      pass_([this]() -> QCoro::Task<> { return queue_.run<void>([this] { return runPass(); }); })
{
}

ArrivalSenderService::~ArrivalSenderService() = default;

QString ArrivalSenderService::_newToken()
{
    // 18 bytes are 144 bits and fill exactly 24 base64 characters, so the token has no incomplete
    // last group.
    constexpr qsizetype tokenBytes = 18;
    return wendl::base64UrlEncode(wendl::crypto::randomBytes(tokenBytes), true);
}

wendl::Timestamp ArrivalSenderService::now() const
{
    // Stamps on trips and deliveries come from the transport's protocol clock, not from c_.time,
    // which drives the timer.
    return c_.transportService->protocolNow();
}

QString ArrivalSenderService::localId() const
{
    return c_.transportService->localGroupMemberId();
}

// ---- lifecycle -----------------------------------------------------------------------------

wendl::Future<void> ArrivalSenderService::ready()
{
    // The first caller starts the load and later callers share its future, so the records are not
    // read once per caller.
    if (!ready_) {
        ready_ = wendl::share(firstLoad());
    }
    return *ready_;
}

// Swallows the failure so that ready() settles either way. It shows in failed_, and loaded_ stays
// false, which the queue can see through its hooks and answer with another _load().
QCoro::Task<> ArrivalSenderService::firstLoad()
{
    bool failed = false;
    try {
        co_await _load();
    } catch (const std::exception &) {
        qCWarning(lcSafety) << "Arrival sender load failed:" << wendl::describeException(std::current_exception());
        failed = true;
    }
    if (failed) {
        failed_ = true;
    }
}

void ArrivalSenderService::onInit()
{
    // The guards here and at the timer keep a repeated call from connecting the signal twice or
    // starting a second timer.
    if (!updates_ && c_.messageService) {
        updates_ = connect(c_.messageService, &MessageService::updatedMessages, this,
                           [this](const Message &message) { onMessageUpdated(message); });
    }
    if (!timer_ && c_.time) {
        timer_ = c_.time->periodic(kPassInterval, [this] {
            if (!closed()) {
                startPass();
            }
        });
    }
    // The service is passed as an argument and not captured: a coroutine keeps its parameters in
    // its own frame, whereas captures live in the lambda object, which is gone once this statement
    // ends.
    wendl::runDetached(
        [](ArrivalSenderService *self) -> QCoro::Task<> {
            co_await self->ready();
            if (!self->closed()) {
                self->startPass();
            }
        }(this),
        QStringLiteral("arrival sender start"));
}

QCoro::Task<> ArrivalSenderService::onClose()
{
    if (closed()) {
        co_return;
    }
    // Timer and signal stop first, so neither brings new work while the checkpoint is written. The
    // checkpoint is queued before the base class closes, because work queued after that fails as
    // closed.
    timer_.reset();
    disconnect(updates_);
    std::exception_ptr failure;
    try {
        co_await queue_.run<void>([this] { return _saveCheckpoint(); });
    } catch (...) {
        // Kept until the end: a checkpoint that cannot be written must not stop the service from
        // closing, but the caller still learns of it.
        failure = std::current_exception();
    }
    co_await AppLifecycle::onClose();
    // Work queued meanwhile fails as closed; none of it outlives the service.
    co_await queue_.idle().settled();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// ---- loading and publishing ----------------------------------------------------------------

QCoro::Task<> ArrivalSenderService::_load()
{
    // The only await comes first and the results are built in locals. If the listing throws, the
    // earlier state stays whole; otherwise the members change together with no suspension in
    // between.
    const std::vector<FeatureRecord> records = co_await c_.recordStore->list(kSender);
    const QString owner = localId();
    const wendl::Timestamp at = now();
    wendl::OrderedMap<QString, ArrivalDelivery> table;
    std::optional<OutgoingArrival> trip;
    bool planUnreadable = false;
    int unreadable = 0;
    for (const FeatureRecord &record : records) {
        try {
            const wendl::Json data = wendl::json::parse(record.data);
            if (!data.is_object() || wendl::json::textField(data, "owner") != owner) {
                // Caught at the end of this same loop turn, so one bad record is counted in
                // `unreadable` and the remaining ones are still read.
                wendl::raise<wendl::FormatError>("Wrong owner");
            }
            if (record.id == kPlan) {
                trip = readArrivalPlan(data, at);
                continue;
            }
            const wendl::Json *value = wendl::json::field(data, "delivery");
            std::optional<ArrivalDelivery> delivery = value ? ArrivalDelivery::parse(*value) : std::nullopt;
            // The record id must equal the token, because evictions and _replace() address records
            // by token. Valid deliveries beyond kMaxDeliveries are counted as unreadable too.
            if (!delivery || delivery->token() != record.id || table.size() >= kMaxDeliveries) {
                wendl::raise<wendl::FormatError>("Invalid arrival delivery");
            }
            table.insert_or_assign(record.id, std::move(*delivery));
        } catch (const std::exception &) {
            ++unreadable;
            // Remembered apart from the count, because createBody() then refuses a new trip, which
            // would overwrite the unreadable record under the same id.
            planUnreadable = planUnreadable || record.id == kPlan;
        }
    }
    table_ = std::move(table);
    current_ = std::move(trip);
    planUnreadable_ = planUnreadable;
    unreadable_ = unreadable;
    checkpointAt_ = at;
    loaded_ = true;
    failed_ = false;
    publish();
}

void ArrivalSenderService::publish()
{
    // Filled aside and assigned once, so whoever reads deliveries_ never meets a half-built list.
    QList<ArrivalDelivery> list;
    list.reserve(qsizetype(table_.size()));
    for (const auto &[token, delivery] : table_) {
        list.append(delivery);
    }
    deliveries_ = list;
}

// ---- user operations -----------------------------------------------------------------------

QCoro::Task<> ArrivalSenderService::userOperation(std::function<QCoro::Task<>()> body)
{
    // Refused before the counter goes up, as nothing on this path would bring it down again.
    if (pauses_.paused()) {
        wendl::raise<wendl::StateError>(kHistoryBeingCleared);
    }
    // Counted because operations can overlap while they wait in the queue: with two under way, the
    // first to end leaves 1 and busy_ stays true.
    ++userOperations_;
    busy_ = true;
    const wendl::Liveness::Watch alive = alive_.watch();
    std::exception_ptr failure;
    try {
        co_await queue_.run<void>(std::move(body));
    } catch (...) {
        failure = std::current_exception();
    }
    // The service may have gone during the wait. The counters are members and are then left alone,
    // but the failure lives in this coroutine's frame and can still be thrown.
    if (!alive.alive()) {
        if (failure) {
            std::rethrow_exception(failure);
        }
        co_return;
    }
    --userOperations_;
    busy_ = userOperations_ > 0;
    if (failure) {
        std::rethrow_exception(failure);
    }
    // Reached only after success, so that freshly staged deliveries need not wait for the timer's
    // next pass.
    if (!closed()) {
        startPass();
    }
}

QCoro::Task<> ArrivalSenderService::create(wendl::Micros duration, QString note, QList<PrivateTarget> targets,
                                           ArrivalTextBuilder text)
{
    return userOperation([this, duration, note, targets, text] { return createBody(duration, note, targets, text); });
}

QCoro::Task<> ArrivalSenderService::createBody(wendl::Micros duration, QString note, QList<PrivateTarget> targets,
                                               ArrivalTextBuilder text)
{
    // Read inside the queued job, so it reflects the operations that ran before. An active trip
    // blocks a new one; a finished trip is replaced.
    const std::optional<OutgoingArrival> held = current_.value();
    if (planUnreadable_ || (held && held->watch.update().state() == wendl::ArrivalState::active)) {
        wendl::raise<wendl::StateError>(kNeedsAttention);
    }
    bool valid = c_.communicationAllowed() && duration >= kMinDuration && duration <= kMaxDuration
              && !targets.isEmpty() && targets.size() <= kMaxTargets;
    QSet<QString> keys;
    for (const PrivateTarget &target : targets) {
        if (!valid) {
            break;
        }
        // Refuses a target listed twice, one that would not read back equal from its JSON form,
        // and one with any issue at all. This is stricter than _stage(), which records an issue on
        // the delivery instead.
        valid = !keys.contains(target.key()) && PrivateTarget::parse(target.toJson()) == target
             && !targetIssue(target);
        keys.insert(target.key());
    }
    if (!valid) {
        wendl::raise<wendl::ArgumentError>(kInvalidSelection);
    }
    const wendl::ArrivalCheckIn checkIn(_newToken(), 0, wendl::ArrivalState::active, secondsUp(duration),
                                        note.trimmed());
    OutgoingArrival trip{wendl::ArrivalWatch::receive(checkIn, now()), targets, std::nullopt, std::nullopt};
    co_await _stage(std::move(trip), std::move(text), std::nullopt);
}

QCoro::Task<> ArrivalSenderService::_stage(OutgoingArrival trip, ArrivalTextBuilder textOf,
                                           std::optional<wendl::Timestamp> activityAt)
{
    if (!c_.communicationAllowed()) {
        wendl::raise<wendl::StateError>(kCommunicationUnavailable);
    }
    const wendl::ArrivalCheckIn &update = trip.watch.update();
    const QString text = textOf ? textOf(update) : QString();
    // One group among the targets is enough to put the shared text under the group limit, since
    // every delivery carries the same text.
    const bool toGroup = std::any_of(trip.targets.begin(), trip.targets.end(),
                                     [](const PrivateTarget &target) { return target.isGroup(); });
    if (!PendingSos::textFits(text, toGroup)) {
        wendl::raise<wendl::ArgumentError>(kInvalidFallbackText);
    }
    const wendl::Timestamp at = now();
    // An operation may bring the time of the gesture behind it, which then stamps the deliveries;
    // the plan is stamped with the present time in either case.
    const wendl::Timestamp created = activityAt.value_or(at);
    for (const PrivateTarget &target : trip.targets) {
        if (!target.isGroup() && !targetIssue(target)) {
            c_.transportService->recordLocalMessage(target.id, created);
        }
    }
    QSet<QString> superseded;
    for (const auto &[token, delivery] : table_) {
        // The new revision replaces earlier ones of the same trip, and delivered or abandoned
        // entries of any trip make room. Pending and failed deliveries of other trips stay.
        if (delivery.update().id() == update.id() || delivery.state() == ArrivalDeliveryState::delivered
            || delivery.state() == ArrivalDeliveryState::abandoned) {
            superseded.insert(token);
        }
    }
    // Unreadable records still take up places in the store and are counted. With 40 entries, 5
    // superseded, 3 targets and 2 unreadable the total is 40 - 5 + 3 + 2 = 40. The subtraction
    // cannot go below zero, because superseded tokens come from table_.
    const std::size_t total = table_.size() - std::size_t(superseded.size()) + std::size_t(trip.targets.size())
                            + std::size_t(unreadable_.value());
    if (total > kMaxDeliveries) {
        wendl::raise<wendl::StateError>(kWorkQueueFull);
    }
    // Counts unfinished deliveries per recipient, without those about to be evicted, so repeated
    // extensions of one trip do not fill a recipient's queue by themselves.
    QHash<QString, qsizetype> waiting;
    for (const auto &[token, delivery] : table_) {
        if (!superseded.contains(token) && delivery.unfinished()) {
            ++waiting[delivery.target().key()];
        }
    }
    const QString author = boundedName(c_.authorName ? c_.authorName() : QString());
    std::vector<ArrivalDelivery> added;
    for (const PrivateTarget &target : trip.targets) {
        if (waiting.value(target.key()) >= kRecipientQueueLimit) {
            wendl::raise<wendl::StateError>(kRecipientQueueFull);
        }
        const std::optional<ArrivalDeliveryIssue> issue = targetIssue(target);
        // A changed group or missing consent makes the delivery start as failed, while an
        // unavailable target starts as pending with the issue noted. One unreachable target thus
        // does not stop the revision for the others.
        const bool refused = issue == ArrivalDeliveryIssue::changed || issue == ArrivalDeliveryIssue::consent;
        added.emplace_back(_newToken(), target, update, text, created, author,
                           refused ? ArrivalDeliveryState::failed : ArrivalDeliveryState::pending, issue);
    }
    const QString owner = localId();
    // The plan, the new deliveries and the evictions go into one commit, so that the stored trip
    // and its deliveries belong to the same revision.
    FeatureStore::Records records;
    records.insert_or_assign(kPlan, wendl::json::writeString(arrivalPlanJson(trip, owner, at)));
    for (const ArrivalDelivery &delivery : added) {
        records.insert_or_assign(delivery.token(), deliveryRecord(owner, delivery));
    }
    QStringList evicted;
    for (const auto &[token, delivery] : table_) {
        if (superseded.contains(token)) {
            evicted.append(token);
        }
    }
    std::exception_ptr failure;
    try {
        co_await c_.recordStore->commit(kSender, std::move(records), evicted);
    } catch (...) {
        failure = std::current_exception();
    }
    // table_ and current_ have not been touched yet, so after a failed commit they still describe
    // what was stored before.
    if (failure) {
        failed_ = true;
        std::rethrow_exception(failure);
    }
    failed_ = false;
    for (const QString &token : evicted) {
        table_.erase(token);
    }
    for (ArrivalDelivery &delivery : added) {
        // Copied first, because moving the delivery may empty the token it holds.
        const QString token = delivery.token();
        table_.insert_or_assign(token, std::move(delivery));
    }
    current_ = std::move(trip);
    checkpointAt_ = at;
    publish();
}

// ---- reachability, replacing and checkpoints -----------------------------------------------

std::optional<ArrivalDeliveryIssue> ArrivalSenderService::targetIssue(const PrivateTarget &target) const
{
    // The order decides the answer: the general permission comes first, then block and consent for
    // a private target, or the group's state for a group target.
    const SafetyTransport &transport = *c_.transportService;
    if (!c_.communicationAllowed()) {
        return ArrivalDeliveryIssue::unavailable;
    }
    if (!target.isGroup()) {
        if (transport.isBlocked(target.id) || !transport.hasConversationConsent(target.id)) {
            return ArrivalDeliveryIssue::consent;
        }
        return std::nullopt;
    }
    // Tested before the group is looked up, so a group that merely cannot be read is reported as
    // unavailable. As `changed`, _stage() would mark its delivery failed at once.
    if (!transport.groupsAvailable() || transport.unreadableGroups().contains(target.id)) {
        return ArrivalDeliveryIssue::unavailable;
    }
    if (!transport.groupPermitted(target.id)) {
        return ArrivalDeliveryIssue::consent;
    }
    const std::optional<SafetyGroup> group = transport.groupById(target.id);
    const QString self = localId();
    // The target carries the epoch it was chosen with, so a group that has since moved to another
    // epoch counts as changed even if the user is still a member.
    if (!group || !group->accepted || group->declined || group->epoch != *target.epoch
        || !group->joined.contains(self) || !group->isMember(self)) {
        return ArrivalDeliveryIssue::changed;
    }
    // Someone else must be there to receive it: a group whose joined members are only the user and
    // a blocked person ends as `changed`.
    for (const QString &member : group->joined) {
        if (member != self && !transport.isBlocked(member)) {
            return std::nullopt;
        }
    }
    return ArrivalDeliveryIssue::changed;
}

QCoro::Task<> ArrivalSenderService::_replace(ArrivalDelivery delivery)
{
    // Stored before table_ changes, so a failed write leaves the former delivery in memory and
    // nothing is published.
    co_await c_.recordStore->put(kSender, delivery.token(), deliveryRecord(localId(), delivery));
    const QString token = delivery.token();
    table_.insert_or_assign(token, std::move(delivery));
    publish();
}

QCoro::Task<> ArrivalSenderService::_saveCheckpoint()
{
    // Works on a copy, which stays the same during the write. Without a trip nothing is written,
    // and checkpointAt_ moves only after the write has succeeded.
    const std::optional<OutgoingArrival> trip = current_.value();
    if (!trip) {
        co_return;
    }
    const wendl::Timestamp at = now();
    co_await c_.recordStore->put(kSender, kPlan, wendl::json::writeString(arrivalPlanJson(*trip, localId(), at)));
    checkpointAt_ = at;
}

QCoro::Task<std::optional<Message>> ArrivalSenderService::storedMessage(QString uniqueId)
{
    co_return co_await c_.database->getPrivateMessageByUniqueId(std::move(uniqueId));
}

} // namespace wendloper
