/*
 * Sends one safety text to several groups and keeps trying until each target has taken it, is lost
 * for good, or the request expires. send writes the request to the store, and _dispatch posts to
 * its targets and strikes each one off in the store, so a restart resumes with what is left. _run
 * lets a single pass run at a time, whether it comes from send, the timer or the load. Lost groups
 * and expiry are merged into a stored notice, whose changes go through noticeChain_. clearing_
 * holds back new work while the request is abandoned.
 */
#include "service/safety/safety_status_service.h"

#include "platform/preference_store.h"
#include "service/safety/safety_groups.h"
#include "service/safety/safety_log.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "core/timestamp.h"
#include "core/utf8.h"
#include "crypto/crypto.h"

#include <QRegularExpression>
#include <QSet>

namespace wendloper {

namespace {

const QString kNs = QString::fromLatin1(SafetyStatusService::kNamespace);
const QString kPending = QString::fromLatin1(SafetyStatusService::kPendingId);
const QString kNotice = QString::fromLatin1(SafetyStatusService::kNoticeId);

// Keeps the first occurrence of each entry, in order, up to kMaxGroups: a, b, a gives a, b.
QStringList firstDistinct(const QStringList &ids)
{
    QStringList out;
    for (const QString &id : ids) {
        if (out.size() >= SafetyStatusService::kMaxGroups) {
            break;
        }
        if (!out.contains(id)) {
            out.append(id);
        }
    }
    return out;
}

std::string str(const QString &text)
{
    return wendl::utf8::encodeStd(text);
}

// Anything but a JSON string reads as an empty QString, so callers need no type check of their
// own.
QString text(const wendl::Json &value)
{
    return value.is_string() ? wendl::utf8::decode(value.get_ref<const std::string &>()) : QString();
}

// The request exactly as the table of its record allows it, else none.
std::optional<wendl::Json> validRequest(const QString &data, const QString &owner)
{
    // The length follows from the token's making: 18 random bytes are 144 bits, which base64
    // writes as 24 characters of 6 bits without padding.
    static const QRegularExpression tokenForm(QStringLiteral("^[A-Za-z0-9_-]{24}$"));
    wendl::Json value;
    try {
        value = wendl::json::parse(data);
    } catch (const wendl::FormatError &) {
        return std::nullopt;
    }
    if (!value.is_object()) {
        return std::nullopt;
    }
    const std::optional<QString> created = wendl::json::textField(value, "created");
    const std::optional<QString> storedOwner = wendl::json::textField(value, "owner");
    const std::optional<QString> token = wendl::json::textField(value, "token");
    const wendl::Json *body = wendl::json::field(value, "text");
    const wendl::Json *targets = wendl::json::field(value, "targets");
    // The order matters: each pointer and optional is tested before it is dereferenced, and the
    // text is known to be a string before its size is read. The size is counted in UTF-8 bytes,
    // not characters.
    if (!created || !wendl::Timestamp::parseIso(*created) || !storedOwner || *storedOwner != owner || !token ||
        !tokenForm.match(*token).hasMatch() || !body || !body->is_string() ||
        qsizetype(body->get_ref<const std::string &>().size()) > SafetyStatusService::kMaxTextBytes || !targets ||
        !targets->is_object() || qsizetype(targets->size()) > SafetyStatusService::kMaxGroups) {
        return std::nullopt;
    }
    // A single target whose epoch is not a non-negative integer rejects the whole request; the
    // targets are not filtered one by one.
    for (const auto &[id, epoch] : targets->items()) {
        const std::optional<std::int64_t> number = wendl::json::integer(epoch);
        if (!number || *number < 0) {
            return std::nullopt;
        }
    }
    // The names are only a help for the notice; anything else than a map of them is dropped.
    if (const wendl::Json *names = wendl::json::field(value, "names"); names && !names->is_object()) {
        value.erase("names");
    }
    return value;
}

} // namespace

// Derives the token from the request and the group alone, so every retry gives the same one and
// _dispatch can recognise a post it already made. Different groups get different tokens from the
// same request. The first 18 bytes of the digest encode to 24 characters, the same length as the
// request token.
QString safetyGroupToken(const QString &requestToken, const QString &groupId)
{
    constexpr qsizetype tokenBytes = 18;
    const QByteArray digest = wendl::crypto::sha256((requestToken + QLatin1Char(':') + groupId).toUtf8());
    return wendl::base64UrlEncode(QByteArrayView(digest).first(tokenBytes), true);
}

SafetyStatusService::SafetyStatusService(PreferenceStore &preferences, std::shared_ptr<FeatureStore> store,
                                         SafetyTransport &transport, wendl::TimeSource *time)
    : preferences_(preferences), store_(std::move(store)), transport_(transport), time_(time)
{
}

SafetyStatusService::~SafetyStatusService() = default;

// ---- lifecycle -----------------------------------------------------------------------------

wendl::Future<void> SafetyStatusService::ready()
{
    // The first load is started once and shared by all callers. firstLoad swallows its errors, so
    // this future also succeeds after a failed load; code that needs the data must go through
    // ensureLoaded, which looks at loaded_ and tries again.
    if (!ready_) {
        ready_ = wendl::share(firstLoad());
    }
    return *ready_;
}

QCoro::Task<> SafetyStatusService::firstLoad()
{
    try {
        co_await _load();
    } catch (const std::exception &) {
        // The next send or select loads again.
        qCWarning(lcSafety).noquote() << "Safety status not loaded:" << wendl::describeException(std::current_exception());
    }
}

void SafetyStatusService::onInit()
{
    // Without a time source there is no periodic retry; a pending request then moves on only
    // through the load, send or resume.
    if (time_) {
        timer_ = time_->periodic(kRetryInterval, [this] {
            if (request_ && !inFlight_ && !closed() && !clearing_) {
                startResume();
            }
        });
    }
    wendl::runDetached(
        [](wendl::Future<void> loading) -> QCoro::Task<> { co_await loading; }(ready()),
        QStringLiteral("Safety status load"));
}

QCoro::Task<> SafetyStatusService::onClose()
{
    timer_.reset();
    co_await AppLifecycle::onClose();
    if (inFlight_) {
        // The copy is needed because runBody resets inFlight_ before it completes the future.
        const wendl::Future<int> running = *inFlight_;
        try {
            co_await running;
        } catch (const std::exception &) {
            // Closing waits for the run whatever its outcome.
        }
    }
    // Notice changes are waited for after the run, since a run can still queue one.
    co_await noticeChain_.idle().settled();
    if (ready_) {
        co_await ready_->settled();
    }
}

void SafetyStatusService::startResume()
{
    // The object is passed as a parameter rather than captured: parameters are kept in the
    // coroutine's frame, while captures belong to the lambda, which is destroyed at the end of
    // this statement.
    wendl::runDetached(
        [](SafetyStatusService *self) -> QCoro::Task<> {
            try {
                co_await self->resume();
            } catch (const std::exception &) {
                // The timer tries again.
            }
        }(this),
        QStringLiteral("Safety status retry"));
}

// ---- load ----------------------------------------------------------------------------------

QCoro::Task<> SafetyStatusService::ensureLoaded()
{
    co_await ready();
    if (!loaded_) {
        co_await _load();
    }
}

QCoro::Task<> SafetyStatusService::_load()
{
    // The saved choice is not checked against the reachable groups here; sendBody does that when
    // it picks the targets.
    selectedGroups_ = firstDistinct(preferences_.getStringList(QString::fromLatin1(kSelectionKey)).value_or(QStringList()));

    const std::optional<QString> storedNotice = co_await store_->read(kNs, kNotice);
    if (storedNotice) {
        SafetyNotice read;
        bool readable = false;
        try {
            const wendl::Json value = wendl::json::parse(*storedNotice);
            if (value.is_object()) {
                if (const wendl::Json *groups = wendl::json::field(value, "groups"); groups && groups->is_array()) {
                    for (const wendl::Json &group : *groups) {
                        if (group.is_string() && read.groups.size() < kMaxGroups) {
                            read.groups.append(text(group));
                        }
                    }
                }
                read.expired = wendl::json::isTrue(value, "expired");
                readable = true;
            }
        } catch (const wendl::FormatError &) {
        }
        // A stored notice that cannot be parsed, or is not an object, still becomes a notice
        // instead of vanishing.
        if (!readable) {
            read = SafetyNotice{QStringList{QString()}, false};
        }
        // Each notice object made here or in _recordNotice takes a new serial, so two notices with
        // equal content still differ in id.
        read.id = ++noticeSerial_;
        notice_ = std::make_shared<const SafetyNotice>(std::move(read));
    }

    const std::optional<QString> storedRequest = co_await store_->read(kNs, kPending);
    if (!storedRequest) {
        loaded_ = true;
        co_return;
    }
    std::optional<wendl::Json> request = validRequest(*storedRequest, userId());
    if (!request) {
        qCInfo(lcSafety) << kInvalidRequest;
        // An invalid request, or one of another owner, is removed from the store, and the load
        // still counts as done. If the removal throws, loaded_ stays false and ensureLoaded loads
        // again.
        co_await store_->remove(kNs, kPending);
        loaded_ = true;
        co_return;
    }
    request_ = std::move(request);
    pending_ = true;
    loaded_ = true;
    // Comes last, with the notice already read, so that a group lost in this pass is merged into
    // the stored notice instead of replacing it.
    startResume();
}

// ---- choice of groups ----------------------------------------------------------------------

QList<SafetyGroup> SafetyStatusService::availableGroups() const
{
    QList<SafetyGroup> out;
    const QString self = userId();
    for (const SafetyGroup &group : transport_.groups()) {
        if (safetyGroupReachable(transport_, group, self)) {
            out.append(group);
        }
    }
    return out;
}

QCoro::Task<> SafetyStatusService::select(QStringList groupIds)
{
    co_await ensureLoaded();
    // The choice is frozen while a request is pending, and the same error is raised once the
    // service is closed.
    if (pending_.value() || closed()) {
        wendl::raise<wendl::StateError>(kPendingError);
    }
    QSet<QString> available;
    for (const SafetyGroup &group : availableGroups()) {
        available.insert(group.id);
    }
    // Keeps the caller's order and drops unreachable groups, duplicates and whatever exceeds
    // kMaxGroups without an error.
    QStringList kept;
    for (const QString &id : groupIds) {
        if (available.contains(id) && !kept.contains(id) && kept.size() < kMaxGroups) {
            kept.append(id);
        }
    }
    // Saved first and published after, so a failed save leaves the previous choice in force.
    if (!co_await preferences_.setStringList(QString::fromLatin1(kSelectionKey), kept)) {
        wendl::raise<wendl::StateError>(kSaveFailed);
    }
    selectedGroups_ = kept;
}

// ---- runs ----------------------------------------------------------------------------------

QCoro::Task<int> SafetyStatusService::_run(std::function<QCoro::Task<int>()> action)
{
    // A caller arriving during a run gets that run's result, and its own action is never called.
    // For send this means that the text passed in is not used.
    if (inFlight_) {
        const wendl::Future<int> running = *inFlight_;
        co_return co_await running;
    }
    const quint64 serial = ++runSerial_;
    wendl::Completer<int> done;
    const wendl::Future<int> result = done.future();
    // Set before the body is launched, so a call made while it runs already finds the run and
    // joins it.
    inFlight_ = result;
    sending_ = true;
    wendl::runDetached(runBody(std::move(action), serial, done), QStringLiteral("Safety status run"));
    co_return co_await result;
}

QCoro::Task<> SafetyStatusService::runBody(std::function<QCoro::Task<int>()> action, quint64 serial,
                                           wendl::Completer<int> done)
{
    std::optional<int> value;
    std::exception_ptr error;
    try {
        value = co_await action();
    } catch (...) {
        // The error is kept until the run's state has been reset, then handed on through the
        // future to those who wait for it.
        error = std::current_exception();
    }
    // The run is over before anyone waiting for it resumes.
    if (runSerial_ == serial) {
        inFlight_.reset();
        if (!closed()) {
            sending_ = false;
        }
    }
    if (error) {
        done.fail(error);
    } else {
        done.complete(*value);
    }
}

QCoro::Task<int> SafetyStatusService::send(QString text)
{
    return _run([this, text]() { return sendBody(text); });
}

QCoro::Task<int> SafetyStatusService::resume()
{
    // Answers zero at once instead of joining a run, because clearPending is waiting for the
    // current one to end.
    if (clearing_) {
        return []() -> QCoro::Task<int> { co_return 0; }();
    }
    return _run([this]() { return _dispatch(); });
}

QCoro::Task<int> SafetyStatusService::sendBody(QString text)
{
    co_await ensureLoaded();
    if (closed() || clearing_) {
        wendl::raise<wendl::StateError>(kUnavailable);
    }
    // With a request still pending no new one is made: the text passed in is ignored and the
    // stored request is dispatched again.
    if (!request_) {
        const QStringList chosen = selectedGroups_.value();
        QList<SafetyGroup> groups;
        // The choice is matched against the groups reachable now, so a chosen group that has since
        // become unreachable is left out, and only an empty result is an error.
        for (const SafetyGroup &group : availableGroups()) {
            if (chosen.contains(group.id)) {
                groups.append(group);
            }
        }
        if (groups.isEmpty()) {
            wendl::raise<wendl::StateError>(kNoGroups);
        }
        const QString trimmed = text.trimmed();
        // The limit applies to the text as passed in, surrounding spaces included, although only
        // the trimmed text is stored and sent.
        if (trimmed.isEmpty() || text.toUtf8().size() > kMaxTextBytes) {
            wendl::raise<wendl::ArgumentError>(kInvalidText);
        }
        constexpr qsizetype tokenBytes = 18;
        wendl::Json request = wendl::Json::object();
        request["owner"] = str(userId());
        request["token"] = str(wendl::base64UrlEncode(wendl::crypto::randomBytes(tokenBytes), true));
        request["created"] = str(transport_.protocolNow().toIsoUtc());
        request["text"] = str(trimmed);
        wendl::Json targets = wendl::Json::object();
        wendl::Json names = wendl::Json::object();
        for (const SafetyGroup &group : groups) {
            // Fixes the epoch at the time of sending; _permanentTarget gives a group up if it has
            // moved on since.
            targets[str(group.id)] = group.epoch;
            names[str(group.id)] = str(group.name);
        }
        request["targets"] = std::move(targets);
        request["names"] = std::move(names);
        // Stored before the first post. If the write fails nothing has been sent and no request is
        // pending; if the process ends later, the next load finds the request.
        co_await store_->put(kNs, kPending, wendl::json::writeString(request));
        request_ = std::move(request);
        pending_ = true;
    }
    co_return co_await _dispatch();
}

// ---- dispatch ------------------------------------------------------------------------------

bool SafetyStatusService::_permanentTarget(const QString &groupId, std::int64_t epoch) const
{
    // A group that cannot be judged now is not lost: while groups are unavailable or this one is
    // unreadable, the target is kept for a later pass.
    if (!transport_.groupsAvailable() || transport_.unreadableGroups().contains(groupId)) {
        return false;
    }
    const std::optional<SafetyGroup> group = transport_.groupById(groupId);
    if (!group || !group->accepted || group->declined) {
        return true;
    }
    const QString self = userId();
    if (!group->isMember(self)) {
        return true;
    }
    // Any change of epoch ends the target: a request made at epoch 4 is lost to a group now at 5,
    // even if the user is still a joined member.
    return !(group->joined.contains(self) && group->epoch == epoch);
}

QCoro::Task<> SafetyStatusService::forgetRequest()
{
    // The store comes first: if the removal throws, the request stays pending in memory too and a
    // later pass can finish it.
    co_await store_->remove(kNs, kPending);
    request_.reset();
    pending_ = false;
}

QCoro::Task<int> SafetyStatusService::_dispatch()
{
    if (!request_ || closed() || clearing_) {
        co_return 0;
    }
    const std::optional<wendl::Timestamp> created =
        wendl::Timestamp::parseIso(text((*request_)["created"]));
    // An unreadable creation time gives -1, and one ahead of the protocol clock is negative as
    // well, so both count as expired, as does an age of exactly kRequestLifetime.
    const std::int64_t age = created ? transport_.protocolNow().micros() - created->micros() : -1;
    if (age < 0 || age >= kRequestLifetime.count()) {
        // The notice is written before the request is dropped, so a failure between the two
        // repeats the notice, which merges without duplicates, rather than losing the request
        // unannounced.
        co_await _recordNotice(true, std::nullopt);
        co_await forgetRequest();
        co_return 0;
    }

    const QString requestToken = text((*request_)["token"]);
    const QString body = text((*request_)["text"]);
    const QString self = userId();
    // The loop works on a copy because request_ is replaced after each settled target, which would
    // invalidate an iterator into its targets.
    std::vector<std::pair<QString, std::int64_t>> snapshot;
    for (const auto &[id, epoch] : (*request_)["targets"].items()) {
        snapshot.emplace_back(wendl::utf8::decode(id), wendl::json::integer(epoch).value_or(0));
    }
    int count = 0;
    for (const auto &[groupId, epoch] : snapshot) {
        if (closed() || clearing_ || !request_) {
            break;
        }
        try {
            const QString token = safetyGroupToken(requestToken, groupId);
            const QString idSuffix = QLatin1Char(':') + token;
            const std::optional<SafetyGroup> group = transport_.groupById(groupId);
            bool taken = false;
            if (group) {
                // Looks for the post in the group's own history. If an earlier pass posted but
                // failed to strike the target off, the message is found by author, token suffix,
                // safety mark and text, and is not posted a second time.
                for (const wendl::Json &message : group->messages) {
                    taken = taken ||
                        (wendl::json::textField(message, "author") == self &&
                         wendl::json::textField(message, "id").value_or(QString()).endsWith(idSuffix) &&
                         wendl::json::isTrue(message, "safety") && wendl::json::textField(message, "text") == body);
                }
            }
            const bool lost = !taken && _permanentTarget(groupId, epoch);
            if (lost) {
                QString name;
                if (const wendl::Json *names = wendl::json::field(*request_, "names")) {
                    name = wendl::json::textField(*names, str(groupId).c_str()).value_or(QString());
                }
                // The name stored with the request is preferred, since a lost group may no longer
                // be known; the group's present name is only the fallback.
                if (name.isEmpty() && group) {
                    name = group->name;
                }
                co_await _recordNotice(false, name);
            } else if (!taken) {
                SafetyGroupPost post;
                post.safetyStatus = true;
                post.safetyToken = token;
                post.expectedEpoch = epoch;
                auto posting = transport_.postGroup(groupId, body, std::move(post));
                co_await std::move(posting);
            }
            if (!request_) {
                break;
            }
            // The target is struck off in a copy, which replaces request_ only once it is stored.
            // If the write fails, memory and store both keep the target for the next pass.
            wendl::Json next = *request_;
            next["targets"].erase(str(groupId));
            co_await store_->put(kNs, kPending, wendl::json::writeString(next));
            request_ = std::move(next);
            // Lost groups are struck off but not counted. With three targets of which one is
            // posted, one lost and one throws, the count is 1 and one target remains.
            if (!lost) {
                ++count;
            }
        } catch (const std::exception &) {
            // Left for a later pass.
            qCDebug(lcSafety).noquote() << "Safety status not taken by a group yet:"
                                        << wendl::describeException(std::current_exception());
        }
    }
    // Targets that threw are still in the request, so it is forgotten only when the last one is
    // settled.
    if (request_ && (*request_)["targets"].empty()) {
        co_await forgetRequest();
    }
    co_return count;
}

// ---- notice --------------------------------------------------------------------------------

QCoro::Task<> SafetyStatusService::_recordNotice(bool expired, std::optional<QString> group)
{
    // Reading the current notice, merging and storing form one step of the chain, so two changes
    // cannot overwrite each other's names.
    const wendl::Future<void> change = noticeChain_.run<void>([this, expired, group]() -> QCoro::Task<> {
        const SafetyNoticeRef current = notice_.value();
        QStringList groups = current ? current->groups : QStringList();
        if (group) {
            groups.append(*group);
        }
        groups = firstDistinct(groups);
        // Once set, the expired mark stays until the notice is dismissed.
        const bool nowExpired = expired || (current && current->expired);
        // With the same names in any order and the same mark nothing is written, and the notice
        // object stays the same, so a caller holding it can still dismiss it.
        if (current && current->expired == nowExpired &&
            QSet<QString>(groups.begin(), groups.end()) ==
                QSet<QString>(current->groups.begin(), current->groups.end())) {
            co_return;
        }
        wendl::Json record = wendl::Json::object();
        wendl::Json names = wendl::Json::array();
        for (const QString &name : groups) {
            names.push_back(str(name));
        }
        record["groups"] = std::move(names);
        record["expired"] = nowExpired;
        co_await store_->put(kNs, kNotice, wendl::json::writeString(record));
        notice_ = std::make_shared<const SafetyNotice>(SafetyNotice{groups, nowExpired, ++noticeSerial_});
    });
    co_await change;
}

QCoro::Task<> SafetyStatusService::dismissNotice(SafetyNoticeRef notice)
{
    const wendl::Future<void> change = noticeChain_.run<void>([this, notice]() -> QCoro::Task<> {
        // Compared by object, not content: if the notice has been replaced since the caller read
        // it, the newer one stays. The comparison is repeated after the wait for the same reason.
        if (!notice || notice_.value() != notice) {
            co_return;
        }
        co_await store_->remove(kNs, kNotice);
        if (notice_.value() == notice) {
            notice_ = SafetyNoticeRef();
        }
    });
    co_await change;
}

// ---- abandon -------------------------------------------------------------------------------

QCoro::Task<> SafetyStatusService::clearPending()
{
    // Raised before the first wait, so that a running _dispatch stops at its next target, resume
    // answers zero and sendBody refuses. Both ways out lower it again, otherwise sending would
    // stay blocked.
    clearing_ = true;
    try {
        // The first load must end before the request is dropped, or it could still put the stored
        // request back into memory afterwards.
        co_await ready();
        if (inFlight_) {
            const wendl::Future<int> running = *inFlight_;
            try {
                co_await running;
            } catch (const std::exception &) {
                // Abandoning does not care how the last pass ended.
            }
        }
        co_await forgetRequest();
    } catch (...) {
        clearing_ = false;
        throw;
    }
    clearing_ = false;
}

} // namespace wendloper
