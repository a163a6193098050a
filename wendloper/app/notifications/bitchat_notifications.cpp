/*
 * Turns private notices into one system notification and a tap on it back into a conversation
 * page. Arrivals, runtime changes and closing update the held state and call refresh, which lets a
 * single coroutine loop bring the screen in line with it. Each wait in that loop can let the state
 * change, so conditions are tested again afterwards. Taps take a separate path: strict parsing, a
 * comparison with the current login, a lookup of the stored message, then the page.
 */
#include "app/notifications/bitchat_notifications.h"

#include "transport/bitchat/bitchat_discovery_runtime.h"

#include "core/bytes.h"
#include "core/errors.h"

#include <array>

namespace wendloper {

namespace {

// The parser demands exactly this set, so a key added to or removed from the payload must change
// here too.
constexpr std::array<const char *, 8> kKeys = {"action",  "owner", "account",   "bitchatOwner",
                                               "persona", "noise", "messageId", "sequence"};

} // namespace

QString BitchatNotificationTarget::pageTarget() const
{
    return QStringLiteral("bitchat:%1:%2:%3").arg(owner, persona, noise);
}

std::optional<QString> bitchatNotificationPayload(const QString &owner, const BitchatPrivateNotice &notice)
{
    wendl::Json payload = wendl::Json::object();
    payload["action"] = wendl::json::fromString(BitchatNotifications::action());
    payload["owner"] = wendl::json::fromString(owner);
    payload["account"] = wendl::json::fromString(notice.account);
    payload["bitchatOwner"] = wendl::json::fromString(notice.owner);
    payload["persona"] = wendl::json::fromString(notice.persona);
    payload["noise"] = wendl::json::fromString(notice.noise);
    payload["messageId"] = wendl::json::fromString(notice.messageId);
    payload["sequence"] = notice.sequence;
    QString text = wendl::json::writeString(payload);
    // The size counts UTF-16 units, not UTF-8 bytes; exactly 4096 still passes.
    if (text.size() > BitchatNotifications::kMaxPayloadLength) {
        return std::nullopt;
    }
    return text;
}

std::optional<BitchatNotificationTarget> parseBitchatNotificationPayload(const wendl::Json &payload)
{
    // Keys in an object are distinct, so the right count together with the presence of each listed
    // key rules out extra ones.
    if (!payload.is_object() || payload.size() != kKeys.size()) {
        return std::nullopt;
    }
    for (const char *key : kKeys) {
        if (!payload.contains(key)) {
            return std::nullopt;
        }
    }
    const auto text = [&](const char *key) { return wendl::json::textField(payload, key); };
    const std::optional<QString> action = text("action");
    const std::optional<QString> owner = text("owner");
    const std::optional<QString> account = text("account");
    const std::optional<QString> bitchatOwner = text("bitchatOwner");
    const std::optional<QString> persona = text("persona");
    const std::optional<QString> noise = text("noise");
    const std::optional<QString> messageId = text("messageId");
    const std::optional<std::int64_t> sequence = wendl::json::integer(payload.at("sequence"));
    // An absent action compares unequal to the expected text, so a wrong type fails like a wrong
    // value. The owner and account texts may be empty; only their type is checked here.
    if (action != BitchatNotifications::action() || !owner || !account || !bitchatOwner || !persona ||
        !wendl::isLowerHex(*persona, 16) || !noise || !wendl::isLowerHex(*noise, 64) || !messageId ||
        messageId->isEmpty() || !sequence) {
        return std::nullopt;
    }
    return BitchatNotificationTarget{*owner, *account, *bitchatOwner, *persona, *noise, *messageId, *sequence};
}

BitchatNotificationPart::BitchatNotificationPart(Ports ports) : p_(std::move(ports))
{
}

bool BitchatNotificationPart::closed() const
{
    return closed_ || p_.controller.closing();
}

bool BitchatNotificationPart::allowed(const Held &held)
{
    // Failing here does not retire the notice, unlike the test below, so this function is more
    // than a plain query.
    if (closed() || !held.notice || !held.notice->current() || held.runtime != runtime_ ||
        !p_.communicationAllowed()) {
        return false;
    }
    // Hidden or already on screen: retired for good, even once the conversation leaves the screen.
    if (p_.hidden(*held.notice) || p_.visible(*held.notice)) {
        held.notice->retire();
        return false;
    }
    return true;
}

void BitchatNotificationPart::attachExisting()
{
    if (const void *runtime = p_.registeredRuntime()) {
        attach(runtime);
    }
}

void BitchatNotificationPart::attach(const void *runtime)
{
    // Attaching the same runtime again does nothing, which lets receive call this for every
    // notice.
    if (closed() || !runtime || runtime == runtime_) {
        return;
    }
    // From here a notice held under the earlier runtime fails allowed, so the refresh below leads
    // to its removal from the screen.
    runtime_ = runtime;
    // The highest sequence wins; among equal ones the first found.
    for (const Notice &notice : p_.privateNotices()) {
        if (notice && (!latest_ || notice->sequence > latest_->notice->sequence)) {
            latest_ = Held{notice, runtime};
        }
    }
    refresh();
}

void BitchatNotificationPart::receive(Notice notice, const void *runtime)
{
    if (closed() || !notice || !notice->current()) {
        return;
    }
    if (!runtime || runtime != p_.registeredRuntime()) {
        return;
    }
    attach(runtime);
    // Attaching may already have picked up this notice or a newer one. With sequence 7 held, an
    // incoming 6 is dropped, while another 7 replaces it.
    if (latest_ && latest_->runtime == runtime && notice->sequence < latest_->notice->sequence) {
        return;
    }
    latest_ = Held{std::move(notice), runtime};
    refresh();
}

void BitchatNotificationPart::refresh()
{
    // A closed part still gets a pass while something is shown, since that pass removes it.
    if (closed() && !shown_ && !running_) {
        return;
    }
    // Set before the running check so that the current loop sees the request. Three calls during
    // one pass lead to one further pass, not three.
    again_ = true;
    if (running_) {
        return;
    }
    // Must precede the call: the coroutine starts at once and may finish before returning, and it
    // clears this flag itself.
    running_ = true;
    job_ = wendl::share(run(shared_from_this()));
}

// `self` is unused in the body but keeps the object alive in the coroutine frame while it is
// suspended.
QCoro::Task<> BitchatNotificationPart::run(std::shared_ptr<BitchatNotificationPart> self)
{
    try {
        do {
            co_await pass();
        } while (again_ && (!closed() || shown_));
    } catch (...) {
        p_.controller.warn(QStringLiteral("Bitchat notification unavailable"), std::current_exception());
    }
    // Reached after a failure as well, so that a later refresh can start a new loop.
    running_ = false;
}

QCoro::Task<> BitchatNotificationPart::pass()
{
    again_ = false;
    // Copies, because the members may be replaced during the waits below.
    const std::optional<Held> latest = latest_;
    const std::optional<Held> shown = shown_;
    if (shown && (!isLatest(*shown) || !allowed(*shown))) {
        co_await cancel();
    }
    if (latest && allowed(*latest) && !(shown_ && shown_->notice == latest->notice)) {
        const wendl::Future<void> starting = p_.controller.ready();
        co_await starting.settled();
        // While waiting for the controller a newer notice may have arrived or this one may have
        // lost its permission.
        if (p_.controller.available() && allowed(*latest) && isLatest(*latest)) {
            const std::optional<QString> payload = bitchatNotificationPayload(p_.owner(), *latest->notice);
            if (!payload) {
                wendl::raise<wendl::StateError>("Bitchat notification payload too long");
            }
            // Recorded before the call, because cancel does nothing without a shown notice and a
            // failed display must still be taken back.
            shown_ = latest;
            // The exception is carried out of the handler because C++ forbids co_await inside a
            // catch block.
            std::exception_ptr failure;
            try {
                co_await p_.controller.showBitchat(*payload);
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                co_await cancel();
                std::rethrow_exception(failure);
            }
            if (!allowed(*latest) || !isLatest(*latest)) {
                co_await cancel();
            }
        }
    }
    // A notice that may not be shown is dropped, unless a newer one arrived meanwhile.
    if (latest && isLatest(*latest) && !allowed(*latest)) {
        latest_.reset();
    }
}

QCoro::Task<> BitchatNotificationPart::cancel()
{
    if (!shown_) {
        co_return;
    }
    const Notice started = shown_->notice;
    co_await p_.controller.cancelBitchat();
    // Clears only the notice that was shown when the cancellation began, not one recorded during
    // the wait.
    if (shown_ && shown_->notice == started) {
        shown_.reset();
    }
}

void BitchatNotificationPart::open(const wendl::Json &payload)
{
    if (closed() || opening_) {
        return;
    }
    const std::optional<BitchatNotificationTarget> target = parseBitchatNotificationPayload(payload);
    // A tap meant for another login or mesh identity is dropped before any stored message is
    // looked up.
    if (!target || target->account != p_.account() || target->bitchatOwner != p_.bitchatOwner()) {
        return;
    }
    opening_ = true;
    openJob_ = wendl::share(openJob(shared_from_this(), *target));
}

QCoro::Task<> BitchatNotificationPart::openJob(std::shared_ptr<BitchatNotificationPart> self,
                                               BitchatNotificationTarget target)
{
    try {
        const std::optional<QString> nickname = co_await p_.stored(target);
        // The login, the history or the tapped account may have changed meanwhile.
        if (nickname && !closed() && target.account == p_.account() && target.bitchatOwner == p_.bitchatOwner() &&
            !p_.onScreen(target)) {
            PageBuilder page = p_.page(target, nickname->isEmpty() ? QStringLiteral("Bitchat") : *nickname);
            // No page maker, no page.
            if (page) {
                p_.controller.openBitchatTarget(target.pageTarget(), std::move(page));
            }
        }
    } catch (...) {
        p_.controller.warn(QStringLiteral("Bitchat notification opening unavailable"), std::current_exception());
    }
    opening_ = false;
}

QCoro::Task<> BitchatNotificationPart::close()
{
    // Set first so that allowed refuses everything from now on. This coroutine holds no reference
    // to its own object, so the caller must keep the part alive until it completes.
    closed_ = true;
    runtime_ = nullptr;
    if (latest_) {
        latest_->notice->retire();
    }
    if (shown_) {
        shown_->notice->retire();
    }
    // The shown notice is deliberately left in place: the refresh needs it to know there is a
    // notification to cancel.
    latest_.reset();
    refresh();
    if (job_) {
        const wendl::Future<void> job = *job_;
        co_await job.settled();
    }
    if (openJob_) {
        const wendl::Future<void> job = *openJob_;
        co_await job.settled();
    }
}

} // namespace wendloper
