/*
 * Runs both ends of a ping/pong exchange on one shared State. A request registers its id in the
 * pending table, sends its envelope and waits; receive() later finds that entry by id and peer and
 * settles it. Incoming requests go from receive() through a duplicate check and two rate windows
 * into background coroutines that call the handler and send the answer. These coroutines hold the
 * State by shared pointer, so it can outlive the control object. Closing sets one flag, fails the
 * pending requests and lets work already begun run out.
 */
#include "fastlane/private_transfer_control.h"

#include "codec/binary_codec.h"
#include "core/async.h"
#include "core/bytes.h"
#include "core/ordered_map.h"
#include "crypto/random.h"
#include "fastlane/fastlane_log.h"
#include "session/noise_session_policy.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <map>

namespace wendl {

namespace {

const char *const kUnavailable = "Private transfer control unavailable";
const char *const kOversized = "Oversized private transfer control";
const char *const kClosed = "Private control closed";

QString newId()
{
    // 18 bytes are 144 bits, at 6 bits a character exactly 24 characters with nothing left to pad:
    // the length validId() demands.
    return base64UrlEncode(crypto::randomBytes(PrivateTransferControl::kIdBytes), true);
}

// {"type", "payload": {"timestamp": id}, "fastLane": control}: to a device without the channel
// this is an ordinary heartbeat.
Json envelopeOf(const char *type, const QString &id, Json control)
{
    // A device that echoes the timestamp in a plain pong hands the id back, which is how receive()
    // finds the waiting request without a control object.
    Json payload = Json::object();
    payload["timestamp"] = json::fromString(id);
    Json envelope = Json::object();
    envelope["type"] = type;
    envelope["payload"] = std::move(payload);
    envelope["fastLane"] = std::move(control);
    return envelope;
}

Json controlHead(const QString &id, const char *kind)
{
    Json control = Json::object();
    control["id"] = json::fromString(id);
    control["version"] = PrivateTransferControl::kVersion;
    control["kind"] = kind;
    return control;
}

Json requestEnvelope(const QString &id, const QString &method, Json body)
{
    Json control = controlHead(id, "request");
    control["method"] = json::fromString(method);
    control["body"] = std::move(body);
    return envelopeOf("ping", id, std::move(control));
}

Json responseEnvelope(const QString &id, Json body, std::optional<std::int64_t> retryAfterMs = std::nullopt)
{
    Json control = controlHead(id, "response");
    control["body"] = std::move(body);
    // Present only in a refusal: settleResponse() takes a value in range as a throttle and does
    // not look at the body.
    if (retryAfterMs) {
        control["retryAfterMs"] = *retryAfterMs;
    }
    return envelopeOf("pong", id, std::move(control));
}

bool oversized(const Json &envelope)
{
    // The limit is inclusive: 6144 encoded bytes pass, 6145 do not.
    return BinaryCodec::encodeMap(envelope).size() > PrivateTransferControl::kMaxEnvelopeBytes;
}

void checkSize(const Json &envelope)
{
    if (oversized(envelope)) {
        raise<FormatError>(kOversized);
    }
}

// A request of one peer: its id comes first, so the pair is one unambiguous text.
QString requestKey(const QString &peerId, const QString &id)
{
    return id + peerId;
}

// Whole milliseconds, rounded up so that a peer waiting that long finds the window open.
std::int64_t wholeMillis(Micros duration)
{
    // 1500 microseconds give 2 ms (2499 / 1000), 2000 give 2, and 0 stays 0. Rounding down would
    // announce 1 ms for 1500, and the peer would come back 500 microseconds early.
    return (duration.count() + 999) / 1000;
}

} // namespace

struct PrivateTransferControl::State {
    // One request waiting for its answer. The peer is kept so that an answer with the right id
    // from a different peer settles nothing.
    struct Pending {
        Completer<std::optional<Json>> done;
        QString peer;
    };

    State(ProtocolNow clock, TimeSource &timeSource)
        : now(clock), time(&timeSource), outgoing(clock), incoming(clock), throttleAnswers(clock)
    {
    }

    ProtocolNow now;
    TimeSource *time;
    Handler handler;
    ErrorReporter reportError;
    Eligibility eligible;
    Send send;
    // Three separate windows: requests sent, requests accepted and refusals sent. They are claimed
    // independently, so a peer whose request is refused can still be told how long to wait.
    NoiseSessionPolicy outgoing;
    NoiseSessionPolicy incoming;
    NoiseSessionPolicy throttleAnswers;
    QHash<QString, Pending> pending;
    // Keys of requests whose answer is being prepared or sent; a repeat that arrives meanwhile is
    // dropped.
    QSet<QString> inProgress;
    // Request keys with the time they were answered or throttled, oldest first; at most kMaxRecent.
    OrderedMap<QString, Timestamp> answered;
    OrderedMap<QString, Timestamp> throttled;
    // Background work by run number, so that a finished run can erase its own entry and close()
    // can wait for the rest.
    std::map<std::uint64_t, Future<void>> running;
    std::uint64_t runs = 0;
    bool closed = false;

    // An empty `eligible` admits nobody, and once `closed` is set no peer is admitted again.
    bool admits(const QString &peerId) const { return !closed && eligible && eligible(peerId); }

    // Forgets every entry older than the lifetime, or dated after now.
    void purge(OrderedMap<QString, Timestamp> &recent)
    {
        // The clock is read once, so all entries are measured against the same moment. An entry
        // aged exactly 60 s goes.
        const std::int64_t at = now().micros();
        for (auto it = recent.begin(); it != recent.end();) {
            const std::int64_t age = at - it->second.micros();
            if (age < 0 || age >= kRecentLifetime.count()) {
                it = recent.erase(it);
            } else {
                ++it;
            }
        }
    }

    void remember(OrderedMap<QString, Timestamp> &recent, const QString &key)
    {
        // With 30 keys stored, the first gives way to the new one; a later repeat of the dropped
        // request then counts as new.
        if (recent.size() >= std::size_t(kMaxRecent)) {
            recent.erase(recent.begin());
        }
        recent.insert_or_assign(key, now());
    }

    // Static, with the State passed by value, so that the coroutine's frame owns a share of it.
    // What `work` throws goes to the reporter and no further.
    static QCoro::Task<> reported(std::shared_ptr<State> self, QCoro::Task<> work)
    {
        try {
            co_await std::move(work);
        } catch (...) {
            if (self->reportError) {
                self->reportError(std::current_exception());
            }
        }
    }

    // Keeps background work until it ends, so that closing can wait for it.
    static void track(const std::shared_ptr<State> &self, QCoro::Task<> work)
    {
        const Future<void> done = share(reported(self, std::move(work)));
        // Work that ended without suspending needs no entry, since there is nothing left to wait
        // for.
        if (done.isReady()) {
            return;
        }
        const std::uint64_t run = ++self->runs;
        self->running.emplace(run, done);
        // The future sits in `running`, inside the State; a shared pointer in its listener would
        // make the State hold itself while the work runs.
        const std::weak_ptr<State> weak = self;
        done.onSettled([weak, run] {
            if (const std::shared_ptr<State> state = weak.lock()) {
                state->running.erase(run);
            }
        });
    }

    static QCoro::Task<> answer(std::shared_ptr<State> self, QString peerId, QString id, QString method, Json body)
    {
        const QString key = requestKey(peerId, id);
        std::exception_ptr failure;
        try {
            if (!self->closed && self->eligible(peerId)) {
                QCoro::Task<std::optional<Json>> asking = self->handler(peerId, method, std::move(body));
                const std::optional<Json> reply = co_await std::move(asking);
                // The handler may have taken a while, in which the control can close or the peer
                // lose its eligibility; the reply is then dropped unsent.
                if (self->admits(peerId)) {
                    Json envelope = responseEnvelope(id, reply && reply->is_object() ? *reply : Json::object());
                    checkSize(envelope);
                    // Remembered after the size check but before the send. A handler that throws
                    // or a reply that is too large leaves nothing in `answered`, so the same id
                    // may be tried again, while a failed send still counts as answered.
                    self->remember(self->answered, key);
                    QCoro::Task<> sending = self->send(peerId, std::move(envelope));
                    co_await std::move(sending);
                }
            }
        } catch (...) {
            failure = std::current_exception();
        }
        // Reached on success and failure alike. A key left behind would block this id for good,
        // because purge() does not look at `inProgress`.
        self->inProgress.remove(key);
        if (failure) {
            std::rethrow_exception(failure);
        }
    }

    static QCoro::Task<> answerThrottled(std::shared_ptr<State> self, QString peerId, QString id,
                                         std::int64_t retryAfterMs)
    {
        if (!self->admits(peerId)) {
            co_return;
        }
        QCoro::Task<> sending = self->send(peerId, responseEnvelope(id, Json::object(), retryAfterMs));
        co_await std::move(sending);
    }

    // Fails the race as soon as the request could not be sent.
    static QCoro::Task<> sendRequest(QCoro::Task<> sending, Completer<std::optional<Json>> first)
    {
        // A send that succeeds leaves `first` open, since delivery is not yet an answer. When it
        // fails, the answer or the time-out may already have settled `first`, hence the check.
        try {
            co_await std::move(sending);
        } catch (...) {
            if (!first.isCompleted()) {
                first.fail(std::current_exception());
            }
        }
    }

    void admitRequest(const std::shared_ptr<State> &self, const QString &peerId, const QString &id,
                      const QString &method, const Json &body)
    {
        // Expired keys go first, so an id remembered 60 s ago counts as new. The duplicate check
        // comes before both claims, so a repeat does not touch a rate window.
        purge(answered);
        purge(throttled);
        const QString key = requestKey(peerId, id);
        if (inProgress.contains(key) || answered.count(key) > 0 || throttled.count(key) > 0) {
            return; // the same request again, by another route or a second time
        }
        if (incoming.claim(peerId)) {
            // The key must be in place before answer() is called: the coroutine starts at once,
            // and if it ended without suspending, a key inserted afterwards would never be
            // removed.
            inProgress.insert(key);
            track(self, answer(self, peerId, id, method, body));
            return;
        }
        // Refusals are rationed too, or every request over the limit would cost a message back.
        // The refused id is remembered, so asking again soon takes a new id, which request() makes
        // for each call.
        if (throttleAnswers.claim(peerId)) {
            remember(throttled, key);
            track(self, answerThrottled(self, peerId, id, wholeMillis(incoming.retryAfter(peerId))));
            return;
        }
        // The peer hears nothing in this case, and its request is left to its own time-out.
        qCDebug(fastLaneLog) << "transfer control request dropped: both windows are full";
    }

    void settleResponse(const QString &peerId, const QString &id, const Json &control)
    {
        // Answers to an unknown id, from another peer or to a settled request are ignored; late
        // and repeated answers end here.
        const auto found = pending.constFind(id);
        if (found == pending.cend() || found->peer != peerId || found->done.isCompleted()) {
            return;
        }
        // Copied out of the table, since settling may resume request(), which erases the entry
        // that `found` points to.
        Completer<std::optional<Json>> done = found->done;
        // Tested before the body, because a throttle answer also carries an empty object that
        // would pass for a normal reply. 0 and 60000 are both in range; with -1 or 60001 the value
        // is ignored and the body decides.
        const std::optional<std::int64_t> retryAfterMs = json::intField(control, "retryAfterMs");
        if (retryAfterMs && *retryAfterMs >= 0 && *retryAfterMs <= kMaxRetryAfterMs) {
            done.fail(PrivateTransferControlThrottled(std::chrono::milliseconds(*retryAfterMs)));
            return;
        }
        const Json *body = json::field(control, "body");
        if (body && body->is_object()) {
            done.complete(std::optional<Json>(*body));
        }
        // Anything else leaves the request to its time-out.
    }
};

PrivateTransferControl::PrivateTransferControl(ProtocolNow clock, TimeSource &time, Handler handler,
                                               ErrorReporter reportError, Eligibility eligible, Send send)
    : state_(std::make_shared<State>(std::move(clock), time))
{
    state_->handler = std::move(handler);
    state_->reportError = std::move(reportError);
    state_->eligible = std::move(eligible);
    state_->send = std::move(send);
}

PrivateTransferControl::~PrivateTransferControl()
{
    // Requests still waiting end now instead of holding the state through their time-outs.
    beginClose();
}

bool PrivateTransferControl::validId(const Json &id)
{
    if (!id.is_string()) {
        return false;
    }
    const std::string &text = id.get_ref<const std::string &>();
    if (qsizetype(text.size()) != kIdLength) {
        return false;
    }
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

bool PrivateTransferControl::isClosed() const
{
    return state_->closed;
}

QCoro::Task<std::optional<Json>> PrivateTransferControl::request(QString peerId, QString method, Json body)
{
    // A share of its own: the control may be destroyed while the request waits, and the clean-up
    // below still needs the tables.
    const std::shared_ptr<State> s = state_;
    if (!s->admits(peerId)) {
        raise<StateError>(kUnavailable);
    }
    if (!s->outgoing.claim(peerId)) {
        throw PrivateTransferControlThrottled(s->outgoing.retryAfter(peerId));
    }
    // Both refusals above come before the id is registered, so they leave nothing to clean up.
    const QString id = newId();
    Completer<std::optional<Json>> done;
    s->pending.insert(id, State::Pending{done, peerId});

    std::optional<Json> answer;
    std::exception_ptr failure;
    // The answer may come while the send is still under way; a failed send ends the request.
    Completer<std::optional<Json>> first;
    try {
        Json envelope = requestEnvelope(id, method, std::move(body));
        checkSize(envelope);
        const Future<std::optional<Json>> reply = done.future();
        // `done` is settled by receive() or beginClose(), `first` by that outcome or a failed
        // send, whichever comes sooner. The check keeps the later one from settling `first` again.
        reply.whenSettled([first](const Future<std::optional<Json>> &reply) mutable {
            if (!first.isCompleted()) {
                first.completeFrom(reply);
            }
        });
        // Not awaited: the coroutine has already started and goes on by itself, and it catches the
        // send's errors, so dropping the task loses nothing.
        State::sendRequest(s->send(peerId, std::move(envelope)), first);
        const Future<std::optional<Json>> bounded = withTimeout(
            first.future(), kRequestTimeout, *s->time, QStringLiteral("Private transfer control timed out"));
        answer = co_await bounded;
    } catch (...) {
        // Held back until the entry is gone, so that an answer, a time-out, a failed send and
        // closing share one clean-up. After beginClose() the table is already empty and the lookup
        // finds nothing.
        failure = std::current_exception();
    }
    const auto found = s->pending.constFind(id);
    if (found != s->pending.cend() && found->peer == peerId) {
        s->pending.erase(found);
    }
    // Nobody waits for either any more: settling them lets go of what their listeners hold.
    if (!first.isCompleted()) {
        first.complete(std::nullopt);
    }
    if (!done.isCompleted()) {
        done.complete(std::nullopt);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return answer;
}

bool PrivateTransferControl::receive(const QString &peerId, const Json &envelope)
{
    const std::shared_ptr<State> &s = state_;
    if (!s->admits(peerId) || !envelope.is_object()) {
        return false;
    }
    const std::optional<QString> type = json::textField(envelope, "type");
    const Json *control = json::field(envelope, "fastLane");
    if (!control) {
        // A plain pong echoing one of our ids: the peer has no transfer control.
        const Json *payload = json::field(envelope, "payload");
        const std::optional<QString> id = payload ? json::textField(*payload, "timestamp") : std::nullopt;
        if (type != QLatin1String("pong") || !payload || !payload->is_object() || !id) {
            return false;
        }
        const auto found = s->pending.constFind(*id);
        // A pong whose timestamp matches no waiting request of this peer stays with the caller as
        // an ordinary heartbeat.
        if (found == s->pending.cend() || found->peer != peerId || found->done.isCompleted()) {
            return false;
        }
        Completer<std::optional<Json>> done = found->done;
        done.complete(std::nullopt);
        return true;
    }

    const Json *id = json::field(*control, "id");
    if (!control->is_object() || json::intField(*control, "version") != kVersion || !id || !validId(*id)) {
        return false;
    }
    // From here on the envelope is known as transfer control by its id and version, so it is
    // consumed even when unusable; encoding raises for values without a binary form.
    try {
        if (oversized(envelope)) {
            qCDebug(fastLaneLog) << "oversized transfer control dropped";
            return true;
        }
    } catch (const WendlError &error) {
        qCDebug(fastLaneLog) << "transfer control without a binary form dropped:" << error.message();
        return true;
    }
    const QString requestId = json::toQString(*id);
    const std::optional<QString> kind = json::textField(*control, "kind");
    // Kind and type have to agree: a response inside a ping, or a request inside a pong, falls
    // through to the malformed case.
    if (kind == QLatin1String("response") && type == QLatin1String("pong")) {
        s->settleResponse(peerId, requestId, *control);
        return true;
    }
    if (kind == QLatin1String("request") && type == QLatin1String("ping")) {
        const std::optional<QString> method = json::textField(*control, "method");
        const Json *body = json::field(*control, "body");
        if (method && method->size() <= kMaxMethodLength && body && body->is_object()) {
            s->admitRequest(s, peerId, requestId, *method, *body);
            return true;
        }
    }
    qCDebug(fastLaneLog) << "malformed transfer control dropped";
    return true;
}

void PrivateTransferControl::beginClose()
{
    State &s = *state_;
    // Set before any request fails, so that code resumed by such a failure cannot start another
    // request or get an envelope admitted.
    s.closed = true;
    // The entries are moved out first: a request that resumes while the loop runs looks in
    // s.pending, not in the hash being walked.
    const QHash<QString, State::Pending> pending = std::exchange(s.pending, {});
    for (State::Pending entry : pending) {
        if (!entry.done.isCompleted()) {
            entry.done.fail(StateError(QString::fromLatin1(kClosed)));
        }
    }
    s.answered.clear();
    s.throttled.clear();
}

QCoro::Task<> PrivateTransferControl::close()
{
    const std::shared_ptr<State> s = state_;
    beginClose();
    // receive() admits nobody once closed, so no work is added and the loop ends with the work
    // already begun. Number and future are copied because the listener from track() may erase the
    // entry during the wait; the erase below then finds nothing.
    while (!s->running.empty()) {
        const std::uint64_t run = s->running.begin()->first;
        const Future<void> work = s->running.begin()->second;
        co_await work.settled();
        s->running.erase(run);
    }
}

} // namespace wendl
