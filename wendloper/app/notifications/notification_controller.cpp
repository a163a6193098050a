/*
 * Turns messages, group posts, file transfers and nearby devices into notifications, and turns a
 * selected notification back into a page of the app. Each notice first waits for `ready()`, then
 * checks again whether it may still appear, and message notices try the native action bridge
 * before falling back to a plain toast. A selection is checked, parked in `pendingNavigation_` and
 * opened once the interface is ready. Coroutines hold a `QPointer` to the controller and test it
 * after a wait, because the controller can be destroyed meanwhile. `closing_` stops new work, and
 * `onClose()` waits for the writers before it releases the platform.
 */
#include "app/notifications/notification_controller.h"
#include "app/notifications/bitchat_notifications.h"
#include "service/notifications/notification_action_service.h"

#include "controller/locale_resolution.h"
#include "l10n/express_messages.h"
#include "l10n/generated/app_localizations.h"

#include "core/errors.h"
#include "features/social/nickname_rules.h"
#include "safety/express_message.h"

#include <QCryptographicHash>
#include <QScopeGuard>

namespace wendloper {
namespace {

// The title of toasts that must not say who or what they are about.
const QString kProductTitle = QStringLiteral("Wendloper");
// These action names are written into payloads and compared again on selection. A toast from an
// earlier run can still be selected, so a renamed value would make it open nothing. A new action
// needs an entry in the accepted list of `onSelectNotification` and a branch in `drainNavigation`.
const QString kOpenChat = QStringLiteral("OPEN_CHAT_ACTIVITY");
const QString kOpenGroup = QStringLiteral("OPEN_GROUP_ACTIVITY");
const QString kOpenArea = QStringLiteral("OPEN_AREA_ACTIVITY");
const QString kOpenEmergency = QStringLiteral("OPEN_EMERGENCY_ACTIVITY");
const QString kOpenDevice = QStringLiteral("OPEN_DEVICE_ACTIVITY");
const QString kOpenBitchat = QStringLiteral("OPEN_BITCHAT_ACTIVITY");

QByteArray sha256(const QString &text)
{
    return QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256);
}

// Gives 64 lowercase hex characters for any input, so a tag built from it has a fixed length and
// doesn't show the id itself.
QString hexSha256(const QString &text)
{
    return QString::fromLatin1(sha256(text).toHex());
}

// A missing key and a value of another type both give `nullopt`, so callers need no separate type
// check. They make sure beforehand that the value is an object.
std::optional<QString> stringAt(const wendl::Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return std::nullopt;
    }
    return wendl::json::toQString(*it);
}

// Keeps a set bounded by dropping the oldest entry. With a limit of 2, adding a, b and c removes
// a. The value must not be in the set yet: a second entry in `order` would later remove it from
// the set too early, so both callers test `contains` first.
template<typename T>
void remember(std::deque<T> &order, QSet<T> &set, const T &value, std::size_t limit)
{
    order.push_back(value);
    set.insert(value);
    while (order.size() > limit) {
        set.remove(order.front());
        order.pop_front();
    }
}

} // namespace

// The bridge takes its channel from `c_`, since the parameter has been moved from by then. This
// needs `c_` to be declared before `bridge_` in the class.
NotificationController::NotificationController(Collaborators collaborators)
    : c_(std::move(collaborators)), bridge_(std::make_shared<PlatformNotificationActionBridge>(c_.actionChannel))
{
}

// `onClose()` disposes the platform but leaves the pointer set, so `dispose()` can run a second
// time here and must bear that.
NotificationController::~NotificationController()
{
    if (platform_) {
        platform_->dispose();
    }
}

void NotificationController::onInit()
{
    // A Bitchat part must have been set before this point to take part in the start; one set later
    // gets no `attachExisting()` call from here.
    if (bitchatPart_) {
        bitchatPart_->attachExisting();
    }
    // The withdrawals of alerts that ended while the program was away follow the start.
    wendl::runDetached(reconcileEndedAlerts(), QStringLiteral("Notifications start"));
}

// Created on first use. `cancelBitchat()` looks at `platform_` directly so that a withdrawal
// doesn't create a platform just to remove nothing.
NotificationPlatform &NotificationController::platform()
{
    if (!platform_) {
        platform_ = std::make_unique<NotificationPlatform>(c_.facility());
    }
    return *platform_;
}

// Callers share one running start instead of each starting the facility. Its end does not mean
// success: they must still look at `available_`. After a start that got no positive answer,
// `initialize()` clears the stored future and the next call begins anew.
wendl::Future<void> NotificationController::ready()
{
    if (!initializing_) {
        initializing_ = wendl::share(initialize());
    }
    return *initializing_;
}

QCoro::Task<> NotificationController::initialize()
{
    if (closing_) {
        co_return;
    }
    QPointer<NotificationController> self(this);
    NotificationPlatform &os = platform();
    // Shared because two parties follow the same answer: the timed wait below and the handler for
    // an answer that comes after the wait has given up.
    const wendl::Future<bool> started = wendl::share(os.facility().initialize(
        NotificationPlatform::settings(), [self](std::optional<QString> payload) {
            if (self) {
                self->onSelectNotification(payload);
            }
        }));
    // An answer after the controller closed releases the facility it started.
    started.whenSettled([self](const wendl::Future<bool> &) {
        if (self && self->closing_ && self->platform_) {
            self->platform_->dispose();
        }
    });
    // Stays false for a refusal, an exception and an expired wait, so all three take the same path
    // below.
    bool answered = false;
    try {
        answered = co_await wendl::withTimeout(started, kInitializeLimit, c_.time);
    } catch (...) {
        if (self) {
            warn(QStringLiteral("Notifications unavailable"), std::current_exception());
        }
    }
    if (!self) {
        co_return;
    }
    if (!answered) {
        // The next use tries again.
        initializing_.reset();
        co_return;
    }
    // `onClose()` ran during the wait and found `available_` still false, so it skipped its own
    // `dispose()`. The facility that has just started must be released here.
    if (closing_) {
        platform_->dispose();
        co_return;
    }
    // Set before the launch payload and the bridge are handled: a failure in either is logged, but
    // plain toasts keep working.
    available_ = true;
    try {
        // When a notification started the program, its payload comes from here and passes the same
        // checks as a selection made while running.
        const std::optional<QString> launch = co_await os.facility().launchPayload();
        if (self && launch) {
            onSelectNotification(launch);
        }
        // The bridge is configured for the own identity, which is known only with a transport.
        if (self && c_.environment->hasTransport()) {
            co_await bridge_->configure(c_.environment->ownPublicId());
        }
    } catch (...) {
        if (self) {
            warn(QStringLiteral("Notifications unavailable"), std::current_exception());
        }
    }
}

// Closes in a fixed order: refuse new work, let the Bitchat part and the running writers finish,
// cancel the monitor alarms, and only then release the facility those steps still use. A second
// call returns at once.
QCoro::Task<> NotificationController::onClose()
{
    if (closing_) {
        co_return;
    }
    // Set before the first wait, so notices that resume during the shutdown see it in
    // `mayPublish()` or their own checks and stop.
    closing_ = true;
    pendingNavigation_.reset();
    // It takes its notification back while the facility is still there.
    if (const std::shared_ptr<BitchatNotificationPart> bitchat = bitchatPart_) {
        co_await bitchat->close();
    }
    // Private messages and group posts both run through `privateWriter_`, so this one wait covers
    // both.
    const wendl::Future<void> writing = privateWriter_.idle();
    co_await writing.settled();
    const wendl::Future<void> area = areaWriter_.idle();
    co_await area.settled();
    const wendl::Future<void> monitor = monitorWriter_.idle();
    co_await monitor.settled();
    // Monitor alarms end with the controller; SOS, area and arrival toasts stay on screen.
    const std::map<int, QString> alarms = std::exchange(monitorAlarms_, {});
    if (available_ && platform_) {
        // The loop runs over a local map taken out beforehand, so changes during a wait can't
        // disturb it. Each failure is caught on its own, so one failed cancel doesn't keep the
        // remaining alarms on screen.
        for (const auto &[id, session] : alarms) {
            try {
                co_await platform_->facility().cancel(id);
            } catch (...) {
                warn(QStringLiteral("Monitor notification unavailable"), std::current_exception());
            }
        }
    }
    shownAreaAlert_.reset();
    shown_.clear();
    shownOrder_.clear();
    // If the start is still unanswered, nothing is disposed here; the handlers in `initialize()`
    // do it when the answer arrives.
    if (available_ && platform_) {
        platform_->dispose();
    }
    available_ = false;
    cooldowns_.clear();
    cooldownOrder_.clear();
    nearbyInFlight_.clear();
    foregroundIds_.clear();
    foregroundOrder_.clear();
    groupKeys_.clear();
    groupKeyOrder_.clear();
    co_await AppLifecycle::onClose();
    bridge_->dispose();
}

// Empty means there is no answer, which is different from a refusal. Neither this call nor the two
// below ask the platform anything.
QCoro::Task<std::optional<bool>> NotificationController::permissionGranted()
{
    co_return std::nullopt;
}

QCoro::Task<std::optional<bool>> NotificationController::requestPermission()
{
    co_return std::nullopt;
}

QCoro::Task<> NotificationController::openPermissionSettings()
{
    co_return;
}

std::shared_ptr<const AppLocalizations> NotificationController::texts() const
{
    return systemLocalizations(c_.ui ? c_.ui->locale() : std::nullopt);
}

std::optional<QString> NotificationController::ownerOrNone() const
{
    if (!c_.environment->hasTransport()) {
        return std::nullopt;
    }
    return c_.environment->ownPublicId();
}

// Adds the own id as `owner`, which `drainNavigation()` compares before it opens anything. Without
// a transport the field is left out, and such a payload is not tied to an identity.
QString NotificationController::payloadText(wendl::Json payload) const
{
    if (const std::optional<QString> owner = ownerOrNone()) {
        payload["owner"] = owner->toStdString();
    }
    return wendl::json::writeString(payload);
}

void NotificationController::warn(const QString &what, const std::exception_ptr &error) const
{
    c_.log.warning(what + QStringLiteral(" (") + notificationErrorType(error) + QStringLiteral(")"));
}

// Derives the same id for a group on every run, so a later notice for the group uses the same
// toast id and nothing needs to be stored.
int NotificationController::groupNotificationId(const QString &groupId)
{
    const QByteArray digest = sha256(groupId);
    const quint32 first = (quint32(quint8(digest[0])) << 24) | (quint32(quint8(digest[1])) << 16) |
                          (quint32(quint8(digest[2])) << 8) | quint32(quint8(digest[3]));
    // The mask keeps 30 bits, so the offset lies between 0 and 1073741823. For a digest beginning
    // C0 00 00 05 the result is `kGroupBase + 5`. Two groups can share an id, which is why
    // `withdrawSos()` also compares the target.
    return kGroupBase + int(first & 0x3FFFFFFFu);
}

// One tag per peer, shared by all ordinary messages from that peer. SOS tags are built separately
// and also contain the message id.
QString NotificationController::chatTag(const QString &deviceId)
{
    return QStringLiteral("wendl:chat:") + hexSha256(deviceId);
}

QString NotificationController::groupTag(const QString &groupId)
{
    return QStringLiteral("wendl:group:") + hexSha256(groupId);
}

// Without an express code, or with a code that matches no known message, the text is returned
// unchanged. For a known code the localized phrase follows the label, and the sender's text steps
// in only where no phrase exists.
QString NotificationController::notificationText(const QString &text, std::optional<std::int64_t> express) const
{
    if (!express) {
        return text;
    }
    for (wendl::ExpressMessage message : wendl::expressMessages) {
        if (std::int64_t(message) == *express) {
            const std::shared_ptr<const AppLocalizations> l = texts();
            QString phrase = LocalizedExpressMessage::text(message, *l);
            if (phrase.isEmpty()) {
                phrase = text;
            }
            return l->expressMessageLabel() + QStringLiteral(" · ") + phrase;
        }
    }
    return text;
}

// Describes what a gesture on the notification would act on. `nullopt` means the notification
// carries no context; it doesn't stop the notification itself, since `show()` then sends a null
// context.
std::optional<NotificationActionContext> NotificationController::actionContext(NotificationScope scope,
                                                                              const QString &target,
                                                                              const QString &reference, bool sos,
                                                                              std::int64_t revision) const
{
    NotificationEnvironment &env = *c_.environment;
    if (!env.hasTransport()) {
        return std::nullopt;
    }
    NotificationActionContext::Fields f;
    // A contact needs both a known identity fingerprint and conversation consent. The fingerprint
    // is stored in the context, which ties it to the identity held at this moment. Groups have no
    // such condition here.
    if (scope == NotificationScope::contact) {
        f.targetFingerprint = env.contactIdentityFingerprint(target);
        if (!f.targetFingerprint || !env.hasConversationConsent(target)) {
            return std::nullopt;
        }
    }
    f.scope = scope;
    f.owner = env.ownPublicId();
    f.target = target;
    f.reference = reference;
    // For a group the caller passes the group's epoch here.
    f.revision = revision;
    f.issuedAt = env.protocolNow();
    f.sos = sos;
    const std::shared_ptr<const AppLocalizations> l = texts();
    for (wendl::ExpressMessage message : wendl::expressMessages) {
        const QString phrase = LocalizedExpressMessage::text(message, *l);
        // Equal phrases: the later code wins, in the first phrase's place.
        auto same = std::find_if(f.choices.begin(), f.choices.end(), [&](const auto &c) { return c.first == phrase; });
        // For phrases A, B, A with codes 1, 2, 3 the choices become A with 3, then B with 2. Each
        // phrase thus appears once and leads to exactly one code.
        if (same != f.choices.end()) {
            same->second = std::int64_t(message);
        } else {
            f.choices.emplace_back(phrase, std::int64_t(message));
        }
    }
    return NotificationActionContext(std::move(f));
}

// The stamp is taken before a notice starts to wait and is shown to `mayPublish()` afterwards.
// That is how an erasure during the wait can stop the notice. Without an action service there is
// no stamp.
std::optional<NotificationStamp> NotificationController::capture(NotificationScope scope, const QString &target,
                                                                const QString &reference) const
{
    const NotificationActionService *actions = c_.environment->actionService();
    return actions ? std::optional(actions->capture(scope, target, reference)) : std::nullopt;
}

// No stamp means no action service took part, so there is nothing that could have gone stale. A
// stamp whose service has since disappeared can no longer be confirmed, and the notice is held
// back.
bool NotificationController::mayPublish(const std::optional<NotificationStamp> &stamp) const
{
    if (closing_) {
        return false;
    }
    if (!stamp) {
        return true;
    }
    const NotificationActionService *actions = c_.environment->actionService();
    return actions && actions->mayPublish(*stamp);
}

// Tries the native bridge first and falls back to a toast when the bridge does not take the post.
// The result tells which way was used, because only a toast has to be cancelled through the
// facility later. A failure is logged and reported as not shown.
QCoro::Task<NotificationController::ShowResult> NotificationController::show(ShowRequest request)
{
    try {
        if (!mayPublish(request.stamp) || !c_.environment->communicationAllowed()) {
            co_return ShowResult{};
        }
        QPointer<NotificationController> self(this);
        // The native way needs a tag and an own identity; a request without either goes straight
        // to the toast.
        if (request.tag && c_.environment->hasTransport()) {
            wendl::Json post = wendl::Json::object();
            post["owner"] = c_.environment->ownPublicId().toStdString();
            post["id"] = request.id;
            post["tag"] = request.tag->toStdString();
            post["title"] = request.title.toStdString();
            post["body"] = request.body.toStdString();
            post["channel"] = request.channel.toStdString();
            // With a context, its issue time is used so that both times in the post agree.
            // Otherwise the current protocol time is taken.
            post["now"] = request.context ? request.context->issuedAt().millis() : c_.environment->protocolNow().millis();
            post["context"] = request.context ? request.context->toJson() : wendl::Json();
            // Absent optional values are sent as explicit nulls, so the set of keys is the same
            // for every post.
            post["payload"] = request.payload ? wendl::Json(request.payload->toStdString()) : wendl::Json();
            post["localOnly"] = request.localOnly;
            post["sender"] = request.sender ? wendl::Json(request.sender->toStdString()) : wendl::Json();
            post["labels"] = actionLabels(*texts());
            if (co_await bridge_->post(std::move(post))) {
                co_return ShowResult{true, true};
            }
            // The wait for the bridge gave an erasure or a shutdown time to happen, so the
            // permission given at the top no longer counts by itself.
            if (!self || !mayPublish(request.stamp)) {
                co_return ShowResult{};
            }
        }
        // The toast never carries the sender or the text: a fixed title and the preview.
        const std::shared_ptr<const AppLocalizations> l = texts();
        NotificationToast toast;
        toast.id = request.id;
        // The request's own title may contain a name, so it is not used here; only the SOS channel
        // gets a title of its own.
        toast.title = request.channel == QLatin1String(NotificationChannels::sos) ? l->sosTitle() : kProductTitle;
        toast.body = l->notificationPrivatePreview();
        toast.payload = request.payload;
        toast.openLabel = l->notificationOpen();
        co_await platform().facility().show(std::move(toast));
        co_return ShowResult{false, true};
    } catch (...) {
        warn(QStringLiteral("Notification unavailable"), std::current_exception());
        co_return ShowResult{};
    }
}

// Remembers what each toast id stands for now, so a withdrawal can tell whether its message is
// still the one on screen. A new id beyond `kMaxShown` pushes out the id that was recorded first.
// Showing a known id again replaces its record but does not renew its place in that order.
void NotificationController::recordShown(int id, Shown record)
{
    if (!shown_.count(id)) {
        if (shown_.size() >= kMaxShown && !shownOrder_.empty()) {
            shown_.erase(shownOrder_.front());
            shownOrder_.pop_front();
        }
        shownOrder_.push_back(id);
    }
    shown_[id] = std::move(record);
}

void NotificationController::showChatReceivedNotification(const QString &fromDisplayName, const QString &text,
                                                          const QString &ownDisplayName, const QString &fromDeviceId,
                                                          std::optional<std::int64_t> express, const QString &uniqueId,
                                                          bool sos)
{
    // The strings are copied into the job, since the caller's references may be gone by the time
    // it runs. The returned future is dropped; `chatReceived()` reports its own failures.
    privateWriter_.run<void>([this, from = fromDisplayName, text, own = ownDisplayName, device = fromDeviceId, express,
                              uniqueId, sos]() { return chatReceived(from, text, own, device, express, uniqueId, sos); });
}

QCoro::Task<> NotificationController::chatReceived(QString from, QString text, QString own, QString deviceId,
                                                   std::optional<std::int64_t> express, QString uniqueId, bool sos)
{
    QPointer<NotificationController> self(this);
    try {
        // Taken before the first wait, so an erasure of this chat while the platform starts is
        // noticed below.
        const std::optional<NotificationStamp> stamp = capture(NotificationScope::contact, deviceId, uniqueId);
        const wendl::Future<void> starting = ready();
        co_await starting;
        if (!self || !available_ || !mayPublish(stamp)) {
            co_return;
        }
        // The stored copy can be newer than the arguments. If none is stored, the notice is built
        // from the arguments alone.
        const std::optional<Message> stored = co_await c_.environment->storedMessage(uniqueId);
        if (!self) {
            co_return;
        }
        // An update belongs to an SOS that was announced earlier, so it gets no notification of
        // its own.
        if (stored && stored->sosUpdate) {
            co_return;
        }
        if (stored && stored->sosEnded()) {
            // The SOS ended before its notice came up. Any alert already shown for it is withdrawn
            // instead of a new one being raised.
            co_await withdrawSos(NotificationScope::contact, deviceId, uniqueId, kPrivateId);
            co_return;
        }
        const std::shared_ptr<const AppLocalizations> l = texts();
        const QString sender = wendl::isolatedNickname(from);
        ShowRequest request;
        // All private messages share this one toast id, so a newer one takes over the record of
        // the older in `shown_`.
        request.id = kPrivateId;
        request.title = sos ? l->sosIncoming(sender) : l->notificationChatTitle(sender);
        request.body = sos ? l->sosView() : notificationText(text, express);
        request.channel = QString::fromLatin1(sos ? NotificationChannels::sos : NotificationChannels::chat);
        // An SOS tag includes the message id, so two SOS messages from one contact stay apart,
        // while ordinary messages from that contact share a tag.
        request.tag = sos ? QStringLiteral("wendl:sos:contact:") + hexSha256(deviceId) + QLatin1Char(':') + uniqueId
                          : chatTag(deviceId);
        request.payload = payloadText(wendl::Json{{"action", kOpenChat.toStdString()},
                                                  {"appUser", own.toStdString()},
                                                  {"deviceId", deviceId.toStdString()}});
        request.context = actionContext(NotificationScope::contact, deviceId, uniqueId, sos);
        request.sender = sender;
        request.stamp = stamp;
        const ShowResult result = co_await show(std::move(request));
        if (self && result.shown) {
            recordShown(kPrivateId, Shown{result.native, uniqueId, NotificationScope::contact, deviceId});
        }
    } catch (...) {
        if (self) {
            warn(QStringLiteral("Message notification unavailable"), std::current_exception());
        }
    }
}

// Runs through the same writer as the incoming chats, and unlike those lets its caller wait until
// the alert has been dealt with.
QCoro::Task<> NotificationController::syncPrivateSos(Message message)
{
    const wendl::Future<void> done = privateWriter_.run<void>([this, message]() { return privateSos(message); });
    co_await done;
}

QCoro::Task<> NotificationController::privateSos(Message message)
{
    QPointer<NotificationController> self(this);
    try {
        if (closing_) {
            co_return;
        }
        const wendl::Future<void> starting = ready();
        co_await starting;
        if (!self) {
            co_return;
        }
        // An update names the SOS it changes, so the alert to look for is the referenced message.
        // Any other message is looked up under its own id.
        const QString reference = message.sosUpdate ? message.sosUpdate->ref : message.uniqueId;
        const std::optional<Message> stored = co_await c_.environment->storedMessage(reference);
        // Both device ids must match the stored SOS. An update that names an SOS from another
        // conversation therefore withdraws nothing, and own sent messages are left out.
        if (self && stored && !stored->sent && stored->sosEnded() && stored->fromDeviceId == message.fromDeviceId &&
            stored->toDeviceId == message.toDeviceId) {
            co_await withdrawSos(NotificationScope::contact, stored->fromDeviceId, reference, kPrivateId);
        }
    } catch (...) {
        if (self) {
            warn(QStringLiteral("Message notification unavailable"), std::current_exception());
        }
    }
}

QCoro::Task<> NotificationController::withdrawSos(NotificationScope scope, QString target, QString reference, int id)
{
    if (closing_ || !available_) {
        co_return;
    }
    QPointer<NotificationController> self(this);
    // The bridge is purged whatever `shown_` says, because the record may have been overwritten or
    // pushed out while a native alert still stands.
    co_await bridge_->purge(scope == NotificationScope::contact ? QStringLiteral("endedContact")
                                                               : QStringLiteral("endedGroup"),
                           target, reference);
    if (!self) {
        co_return;
    }
    // Looked up after the purge, not before, since another notice may have changed the map during
    // the wait.
    const auto found = shown_.find(id);
    if (found == shown_.end() || found->second.scope != scope || found->second.target != target ||
        found->second.reference != reference) {
        // The toast of this id shows another message now.
        co_return;
    }
    // Read before the entry is erased. A native alert was the bridge's business; only a toast
    // still has to be cancelled through the facility.
    const bool native = found->second.native;
    shown_.erase(found);
    std::erase(shownOrder_, id);
    if (!native) {
        co_await platform().facility().cancel(id);
    }
}

// Details that are not valid JSON, or not an object, are dropped silently, so `groupReceived()`
// can rely on having an object.
void NotificationController::showGroupReceivedNotification(const PrivateGroup &group, const QString &details)
{
    wendl::Json message;
    try {
        message = wendl::json::parse(details);
    } catch (const wendl::FormatError &) {
        return;
    }
    if (!message.is_object()) {
        return;
    }
    privateWriter_.run<void>([this, group, message]() { return groupReceived(group, message); });
}

QCoro::Task<> NotificationController::groupReceived(PrivateGroup given, wendl::Json message)
{
    QPointer<NotificationController> self(this);
    try {
        NotificationEnvironment &env = *c_.environment;
        const QString author = stringAt(message, "author").value_or(QString());
        const QString messageId = stringAt(message, "id").value_or(QString());
        const std::optional<NotificationStamp> stamp = capture(NotificationScope::group, given.id, messageId);
        // An own post, or one from a blocked author, ends here before the platform is even
        // started.
        if (!mayPublish(stamp) || author == env.localDeviceId() || env.blocked(author)) {
            co_return;
        }
        const wendl::Future<void> starting = ready();
        co_await starting;
        if (!self) {
            co_return;
        }
        // The listed group is preferred to the one passed in, because name and other details may
        // have changed during the wait. If it is no longer listed, the given copy is used.
        PrivateGroup group = given;
        for (const PrivateGroup &listed : env.groups()) {
            if (listed.id == given.id) {
                group = listed;
            }
        }
        const auto update = message.find("sosUpdate");
        const bool hasUpdate = update != message.end() && !update->is_null();
        // The post an update refers to is not at hand here; the message itself tells whether its
        // own SOS has ended.
        const auto finalStatus = message.find("sosFinalStatus");
        const auto sosFlag = message.find("sos");
        // Only a real boolean true counts. A missing flag or a value of another type makes this an
        // ordinary post.
        const bool sos = sosFlag != message.end() && sosFlag->is_boolean() && sosFlag->get<bool>();
        // A final status of "info" leaves the SOS open, while any other string ends it. An SOS
        // post without that field, or with a non-string in it, is still running.
        const bool ended = !hasUpdate && sos && finalStatus != message.end() && finalStatus->is_string() &&
                           finalStatus->get<std::string>() != "info";
        const int id = groupNotificationId(group.id);
        // Comes before the duplicate check, so an SOS whose id was already announced can still be
        // withdrawn when it arrives again as ended.
        if (ended) {
            co_await withdrawSos(NotificationScope::group, group.id, messageId, id);
            co_return;
        }
        // The conditions from the top are asked again, since blocking, consent to communicate and
        // visibility may have changed during the waits.
        if (hasUpdate || !self || !available_ || !mayPublish(stamp) || !env.communicationAllowed() ||
            env.blocked(author) || !env.showsGroupMessage(message)) {
            co_return;
        }
        const QString key = group.id + QLatin1Char(':') + messageId;
        if (groupKeys_.contains(key)) {
            co_return;
        }
        // Remembered before anything is shown, so a repeated delivery stays silent even if it was
        // only heard or its toast failed. The group id is part of the key, so equal message ids in
        // two groups don't collide.
        remember(groupKeyOrder_, groupKeys_, key, kMaxMessageKeys);
        // With the group on screen the post can be read there, so a signal is played and no
        // notification is raised.
        if (c_.ui && c_.ui->isGroupVisible(group.id)) {
            attention_.play(sos ? AttentionKind::sos : AttentionKind::message,
                            QString::fromLatin1(sos ? NotificationChannels::sos : NotificationChannels::group));
            co_return;
        }
        const std::shared_ptr<const AppLocalizations> l = texts();
        const QString senderName = wendl::isolatedNickname(stringAt(message, "authorName").value_or(QString()));
        const auto express = message.find("express");
        const std::optional<std::int64_t> code =
            express != message.end() ? wendl::json::integer(*express) : std::nullopt;
        ShowRequest request;
        request.id = id;
        request.title = wendl::isolatedNickname(group.name);
        request.body = sos ? l->sosView()
                           : senderName + QStringLiteral(" · ") +
                                 notificationText(stringAt(message, "text").value_or(QString()), code);
        request.channel = QString::fromLatin1(sos ? NotificationChannels::sos : NotificationChannels::group);
        request.tag = sos ? QStringLiteral("wendl:sos:group:") + hexSha256(group.id) + QLatin1Char(':') + messageId
                          : groupTag(group.id);
        request.payload = payloadText(
            wendl::Json{{"action", kOpenGroup.toStdString()}, {"groupId", group.id.toStdString()}});
        // The epoch is that of the group as passed in with the post, not that of the listed copy
        // used for the name.
        request.context = actionContext(NotificationScope::group, group.id, messageId, sos, given.epoch);
        request.sender = senderName;
        request.stamp = stamp;
        const ShowResult result = co_await show(std::move(request));
        if (self && result.shown) {
            recordShown(id, Shown{result.native, messageId, NotificationScope::group, group.id});
        }
    } catch (...) {
        if (self) {
            warn(QStringLiteral("Message notification unavailable"), std::current_exception());
        }
    }
}

void NotificationController::showFileTransferNotification(const QString &fromDisplayName, const QString &fileName)
{
    wendl::runDetached(fileTransfer(fromDisplayName, fileName), QStringLiteral("File notification"));
}

// Uses one fixed id and tag for every file, and has neither context nor stamp, so it offers no
// reply and no erasure can make it stale. If the bridge doesn't take it, the toast shows neither
// file name nor sender.
QCoro::Task<> NotificationController::fileTransfer(QString from, QString fileName)
{
    QPointer<NotificationController> self(this);
    const wendl::Future<void> starting = ready();
    co_await starting.settled();
    if (!self || !available_ || closing_) {
        co_return;
    }
    const std::shared_ptr<const AppLocalizations> l = texts();
    ShowRequest request;
    request.id = kFileId;
    request.title = l->notificationFileTitle();
    request.body = l->notificationFileBody(fileName, wendl::isolatedNickname(from));
    request.channel = QString::fromLatin1(NotificationChannels::file);
    request.tag = QStringLiteral("wendl:file");
    request.localOnly = true;
    co_await show(std::move(request));
}

// Asked when a device is sighted and again just before its toast, because blocking or permission
// may change while the platform starts.
bool NotificationController::mayNotify(const Device &device) const
{
    const NotificationEnvironment &env = *c_.environment;
    return !closing_ && env.communicationAllowed() && env.showsProfile(device.id) && device.id != env.localDeviceId() &&
           !env.blocked(device.id);
}

void NotificationController::showUserNearbyNotification(const Device &device)
{
    if (!mayNotify(device) || nearbyInFlight_.contains(device.id)) {
        return;
    }
    // Sightings of this device while its notification is on its way are the same sighting.
    nearbyInFlight_.insert(device.id);
    wendl::runDetached(userNearby(device), QStringLiteral("Nearby notification"));
}

QCoro::Task<> NotificationController::userNearby(Device device)
{
    QPointer<NotificationController> self(this);
    // Clears the in-flight mark on every way out, including exceptions. Without it one early
    // return would silence this device until the controller closes.
    const auto done = qScopeGuard([self, id = device.id] {
        if (self) {
            self->nearbyInFlight_.remove(id);
        }
    });
    const wendl::Future<void> starting = ready();
    co_await starting.settled();
    if (!self) {
        co_return;
    }
    const qint64 minutes = co_await c_.environment->notificationCooldownMinutes();
    if (!self || !available_ || !mayNotify(device)) {
        co_return;
    }
    const wendl::Micros cooldown = std::chrono::minutes(minutes);
    const wendl::Micros now = c_.time.elapsed();
    const auto last = cooldowns_.constFind(device.id);
    // With a cooldown of 10 minutes and a last notice at minute 3, a sighting at minute 12 is
    // dropped, and one at minute 13 passes because the comparison is strict.
    if (last != cooldowns_.constEnd() && now - *last < cooldown) {
        co_return;
    }
    // A device already in the map keeps its place in the order, so the deque holds each id once
    // and stays in step with the map.
    if (last == cooldowns_.constEnd()) {
        cooldownOrder_.push_back(device.id);
    }
    // Recorded before the toast is sent, so the cooldown already holds while the platform is still
    // working. The two failure paths below take the entry back.
    cooldowns_.insert(device.id, now);
    if (!NotificationPlatform::channelAvailable(QString::fromLatin1(NotificationChannels::nearby))) {
        cooldowns_.remove(device.id);
        std::erase(cooldownOrder_, device.id);
        co_return;
    }
    while (cooldownOrder_.size() > kMaxCooldowns) {
        cooldowns_.remove(cooldownOrder_.front());
        cooldownOrder_.pop_front();
    }
    try {
        const std::shared_ptr<const AppLocalizations> l = texts();
        NotificationToast toast;
        toast.id = kNearbyId;
        toast.title = l->notificationNearbyTitle();
        // The toast names nobody, and its payload carries no device id; selecting it leads to the
        // list of devices.
        toast.body = l->notificationPrivatePreview();
        toast.payload = payloadText(wendl::Json{{"action", kOpenDevice.toStdString()}});
        toast.openLabel = l->notificationOpen();
        co_await platform().facility().show(std::move(toast));
    } catch (...) {
        const QString message = wendl::exceptionMessage(std::current_exception());
        if (self) {
            // A toast that failed starts no cooldown.
            if (cooldowns_.value(device.id, wendl::Micros(-1)) == now) {
                // Reached only if the entry still holds the time of this sighting. A missing entry
                // reads as -1 and never matches, so an entry from another sighting is left alone.
                cooldowns_.remove(device.id);
                std::erase(cooldownOrder_, device.id);
            }
            c_.log.warning(QStringLiteral("Proximity notification unavailable: ") + message);
        }
    }
}

// Moves a running cooldown to the new id of the same device. Otherwise a device that changes its
// id would be announced again at once.
QCoro::Task<> NotificationController::recognizePeer(QString oldId, QString newId)
{
    const auto found = cooldowns_.constFind(oldId);
    if (found != cooldowns_.constEnd() && oldId != newId) {
        // Copied before the removal, which makes the iterator invalid.
        const wendl::Micros at = *found;
        cooldowns_.remove(oldId);
        std::erase(cooldownOrder_, oldId);
        if (!cooldowns_.contains(newId)) {
            cooldownOrder_.push_back(newId);
        }
        cooldowns_.insert(newId, at);
    }
    co_return;
}

// For messages that arrive while the user can see them: a signal is played once per message id and
// nothing is shown. The ids live in a bounded set, so a very old one could sound again.
void NotificationController::foregroundMessage(const QString &uniqueId, bool sos)
{
    if (closing_ || !c_.environment->communicationAllowed() || foregroundIds_.contains(uniqueId)) {
        return;
    }
    remember(foregroundOrder_, foregroundIds_, uniqueId, kMaxMessageKeys);
    attention_.play(sos ? AttentionKind::sos : AttentionKind::message,
                    QString::fromLatin1(sos ? NotificationChannels::sos : NotificationChannels::chat));
}

void NotificationController::onSelectNotification(const std::optional<QString> &payload)
{
    // The length is checked before parsing, so an oversized payload costs no parsing work.
    if (closing_ || !payload || payload->size() > kMaxPayloadLength) {
        return;
    }
    wendl::Json decoded;
    try {
        decoded = wendl::json::parse(*payload);
    } catch (const wendl::FormatError &) {
        return;
    }
    static const QStringList accepted{kOpenArea, kOpenDevice, kOpenChat, kOpenGroup, kOpenEmergency, kOpenBitchat};
    const std::optional<QString> action = decoded.is_object() ? stringAt(decoded, "action") : std::nullopt;
    if (!action || !accepted.contains(*action)) {
        return;
    }
    // There is one slot, so a newer selection replaces an older one that is still waiting. The
    // payload stays here until `uiReady()` if the interface isn't up yet.
    pendingNavigation_ = std::move(decoded);
    drainNavigation();
}

void NotificationController::uiReady()
{
    if (closing_) {
        return;
    }
    // Repeated calls while the interface is already ready don't advance the epoch; only the change
    // to ready does.
    if (!uiIsReady_) {
        ++uiEpoch_;
    }
    uiIsReady_ = true;
    drainNavigation();
    readNativeOpen();
}

void NotificationController::readNativeOpen()
{
    // Only a native side of actionable notifications opens notifications itself.
    if (closing_ || nativeOpenRunning_ || !bridge_->supported()) {
        return;
    }
    // Allows one read at a time. The flag is cleared once the answer is in, whether it brought a
    // payload, nothing or an error.
    nativeOpenRunning_ = true;
    // Controller and bridge are passed as arguments rather than captured, because arguments are
    // copied into the coroutine while captures end with the temporary lambda. The shared pointer
    // keeps the bridge alive until its answer arrives, even if the controller is gone.
    wendl::runDetached(
        [](QPointer<NotificationController> self,
           std::shared_ptr<PlatformNotificationActionBridge> bridge) -> QCoro::Task<> {
            std::optional<QString> payload;
            std::exception_ptr error;
            try {
                payload = co_await bridge->takeOpen();
            } catch (...) {
                error = std::current_exception();
            }
            if (!self) {
                co_return;
            }
            self->nativeOpenRunning_ = false;
            if (error) {
                self->warn(QStringLiteral("Notification opening unavailable"), error);
            } else if (payload && !self->closing_) {
                self->onSelectNotification(payload);
            }
        }(QPointer<NotificationController>(this), bridge_),
        QStringLiteral("Notification opening"));
}

void NotificationController::uiUnavailable()
{
    ++uiEpoch_;
    uiIsReady_ = false;
}

// Opens the parked selection. As long as the interface, its context or the permission to
// communicate is missing, the payload stays parked for a later call.
void NotificationController::drainNavigation()
{
    NotificationEnvironment &env = *c_.environment;
    if (closing_ || !uiIsReady_ || !pendingNavigation_ || !c_.ui || !c_.ui->context() ||
        !env.communicationAllowed()) {
        return;
    }
    // The slot is emptied before anything opens, so a selection is used at most once. A payload
    // refused further down is dropped and not tried again.
    const wendl::Json payload = std::move(*pendingNavigation_);
    pendingNavigation_.reset();
    const auto owner = payload.find("owner");
    if (owner != payload.end() && !owner->is_null()) {
        // Issued under another identity (or one no transport can vouch for now): opens nothing.
        if (!owner->is_string() || !env.hasTransport() || wendl::json::toQString(*owner) != env.ownPublicId()) {
            return;
        }
    }
    const QString action = stringAt(payload, "action").value_or(QString());
    if (action == kOpenArea) {
        const std::optional<QString> postId = stringAt(payload, "postId");
        openTarget(QStringLiteral("area:") + postId.value_or(QString()), c_.pages.area(postId));
    } else if (action == kOpenDevice) {
        popToFirstPage();
        c_.ui->showDevicesTab();
    } else if (action == kOpenChat) {
        const std::optional<QString> deviceId = stringAt(payload, "deviceId");
        // Consent, blocking and profile visibility are judged now and not when the notification
        // was made, since it may have been on screen for a long time.
        if (deviceId && env.hasConversationConsent(*deviceId) && !env.blocked(*deviceId) &&
            env.showsProfile(*deviceId)) {
            navigateToChat(env.localDeviceId(), *deviceId);
        }
    } else if (action == kOpenGroup) {
        const std::optional<QString> groupId = stringAt(payload, "groupId");
        if (!groupId || c_.ui->isGroupVisible(*groupId)) {
            return;
        }
        const QString own = env.localDeviceId();
        for (const PrivateGroup &group : env.groups()) {
            // The group must still be listed and accepted, with the own device among those joined.
            // After leaving a group its old notifications therefore open nothing.
            if (group.id == *groupId && group.accepted && group.joined.contains(own)) {
                openTarget(QStringLiteral("group:") + *groupId, c_.pages.group(*groupId));
                return;
            }
        }
    } else if (action == kOpenEmergency) {
        openTarget(QStringLiteral("emergency"), c_.pages.emergency());
    } else if (action == kOpenBitchat && bitchatOpen_) {
        bitchatOpen_(payload);
    }
}

void NotificationController::popToFirstPage()
{
    // The application's page stack, by its object name.
    QObject *root = c_.ui ? c_.ui->context() : nullptr;
    QObject *stack = root ? root->findChild<QObject *>(QStringLiteral("navigator")) : nullptr;
    // Without an interface or a page stack of that name nothing happens, so the caller can go on
    // to choose a tab.
    if (stack) {
        QMetaObject::invokeMethod(stack, "popToFirst");
    }
}

void NotificationController::navigateToChat(const QString &, const QString &peerId)
{
    if (!c_.ui) {
        return;
    }
    const std::optional<Device> device = c_.environment->knownDevice(peerId);
    // A chat page is built from a device. If the peer isn't known at the moment, the device list
    // is shown in its place.
    if (!device) {
        // The device list is the home page's first tab.
        popToFirstPage();
        c_.ui->showDevicesTab();
        return;
    }
    openTarget(QStringLiteral("chat:") + peerId, c_.pages.chat(*device));
}

// Opens a page unless the same target was opened last and is still open, so selecting two notices
// of one chat doesn't stack two pages.
void NotificationController::openTarget(const QString &key, PageBuilder builder)
{
    if (openTargetKey_ == key || !c_.ui) {
        return;
    }
    if (!c_.ui->context()) {
        return;
    }
    // Set before the page opens, so a second selection of the same target is already recognised as
    // a repeat.
    openTargetKey_ = key;
    const wendl::Future<QVariant> closed = c_.ui->open(std::move(builder));
    QPointer<NotificationController> self(this);
    closed.whenSettled([self, key](const wendl::Future<QVariant> &) {
        // If "chat:a" is opened and then "group:b", closing the chat page must not clear the key
        // of the group page, hence the comparison.
        if (self && self->openTargetKey_ == key) {
            self->openTargetKey_.reset();
        }
    });
}

void NotificationController::receiveBitchatPrivate(std::shared_ptr<BitchatPrivateNotice> notice,
                                                  const void *runtime)
{
    if (bitchatReceive_ && notice) {
        bitchatReceive_(std::move(notice), runtime);
    }
}

void NotificationController::refreshBitchatNotifications()
{
    if (bitchatRefresh_) {
        bitchatRefresh_();
    }
}

// Failures are not caught here, unlike in `show()`; they reach the caller, which learns that the
// toast did not appear.
QCoro::Task<> NotificationController::showBitchat(QString payload)
{
    const std::shared_ptr<const AppLocalizations> l = texts();
    NotificationToast toast;
    toast.id = kBitchatId;
    toast.title = kProductTitle;
    toast.body = l->notificationPrivatePreview();
    toast.payload = std::move(payload);
    toast.openLabel = l->notificationOpen();
    co_await platform().facility().show(std::move(toast));
}

// Without a platform no toast was shown through it, so there is nothing to cancel. A platform that
// can't cancel counts as done, while other errors go on to the caller.
QCoro::Task<> NotificationController::cancelBitchat()
{
    if (!platform_) {
        co_return;
    }
    try {
        co_await platform_->facility().cancel(kBitchatId);
    } catch (const wendl::UnsupportedError &) {
    }
}

void NotificationController::attachBitchatNotifications(BitchatNoticeSink receive, std::function<void()> refresh)
{
    bitchatReceive_ = std::move(receive);
    bitchatRefresh_ = std::move(refresh);
}

// The controller owns the part, and the three callbacks hold it weakly. Once the part is replaced
// and no one else holds it, an old callback finds nothing and does nothing.
void NotificationController::setBitchatPart(std::shared_ptr<BitchatNotificationPart> part)
{
    bitchatPart_ = std::move(part);
    const std::weak_ptr<BitchatNotificationPart> weak = bitchatPart_;
    attachBitchatNotifications(
        [weak](std::shared_ptr<BitchatPrivateNotice> notice, const void *runtime) {
            if (const std::shared_ptr<BitchatNotificationPart> part = weak.lock()) {
                part->receive(std::move(notice), runtime);
            }
        },
        [weak] {
            if (const std::shared_ptr<BitchatNotificationPart> part = weak.lock()) {
                part->refresh();
            }
        });
    attachBitchatOpen([weak](wendl::Json payload) {
        if (const std::shared_ptr<BitchatNotificationPart> part = weak.lock()) {
            part->open(payload);
        }
    });
}

} // namespace wendloper
