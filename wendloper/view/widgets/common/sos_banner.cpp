/*
 * Picks the one SOS that the banner shows and keeps that pick current. attach() subscribes to the
 * sources, and their changes lead to rebuild(), which copies the present state into
 * EmergencyInputs, runs chooseEmergency on it and publishes the result. Private messages need a
 * database query first, so _refreshPrivate caches them in privateSos_ and then rebuilds. Closing a
 * banner adds its key to the dismissed keys, which are saved and filter later picks. A periodic
 * watch runs while there is a public candidate and stops when the window is hidden.
 */
#include "view/widgets/common/sos_banner.h"

#include "controller/app_service_context.h"
#include "l10n/generated/app_localizations.h"
#include "platform/preference_store.h"
#include "service/account/community_policy_service.h"
#include "service/account/contact_access_service.h"
#include "service/account/login_controller.h"
#include "service/contacts/blacklist_service.h"
#include "service/core/app_services.h"
#include "service/messaging/message_repository.h"
#include "service/shell/app_ui.h"
#include "service/storage/database_service.h"
#include "view/widgets/common/sos_ports.h"
#include "view/widgets/widgets_log.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/time_source.h"
#include "features/social/nickname_rules.h"

namespace wendloper {

namespace {

// A missing field, the string "true" and the number 1 count as false. The type is tested before
// get(), which would throw on another type.
bool jsonTrue(const wendl::Json &post, const char *key)
{
    const wendl::Json *value = wendl::json::field(post, key);
    return value && value->is_boolean() && value->get<bool>();
}

QString jsonText(const wendl::Json &post, const char *key)
{
    const wendl::Json *value = wendl::json::field(post, key);
    return value && value->is_string() ? QString::fromStdString(value->get<std::string>()) : QString();
}

// A group SOS is over once its final status names an end; an unknown name or info is not one.
bool groupSosOver(const wendl::Json &post)
{
    const QString status = jsonText(post, "sosFinalStatus");
    return status == QLatin1String("resolved") || status == QLatin1String("falseAlarm");
}

// An unset test answers false. Without hasKnownIdentity no private message passes, while without
// isBlocked nobody counts as blocked.
bool holds(const std::function<bool(const QString &)> &test, const QString &id)
{
    return test && test(id);
}

} // namespace

// Group "g1" and post "p7" give "group:g1:p7". With the group in the key, equal post ids in two
// groups are dismissed separately.
QString groupSosKey(const QString &groupId, const QString &postId)
{
    return QStringLiteral("group:") + groupId + QLatin1Char(':') + postId;
}

// Works from its inputs alone. Each of the three sources is filtered into at most one candidate,
// and the final line ranks them.
EmergencyChoice chooseEmergency(const EmergencyInputs &in)
{
    EmergencyChoice choice;
    std::optional<EmergencyCandidate> publicCandidate;
    // Public posts depend on communicationAllowed, private and group ones on canShowSafetyAlerts;
    // neither switch affects the other side.
    if (in.communicationAllowed) {
        for (const wendl::AreaPost &post : in.visiblePosts) {
            if (post.sos() && post.activeAlert() && !(in.isOwnAreaPost && in.isOwnAreaPost(post))
                && !in.hiddenIds.contains(post.id()) && !in.dismissed.contains(post.id())) {
                // The loop goes on after a match, so of two matching posts the later one in the
                // list is kept.
                publicCandidate = EmergencyCandidate{EmergencyKind::publicPost, post.id(), post.profile().name,
                                                     post.id()};
            }
        }
    }
    // Set even when a private or group SOS takes the banner, because rebuild() runs the expiry
    // watch by this flag.
    choice.publicCandidate = publicCandidate.has_value();

    std::optional<EmergencyCandidate> privateCandidate;
    std::optional<EmergencyCandidate> groupCandidate;
    if (in.canShowSafetyAlerts) {
        for (const Message &message : in.privateSos) {
            const QString &sender = message.fromDeviceId;
            // Under restriction the sender must also be an authorized contact. An identity that is
            // not known is refused with or without restriction.
            if (!message.isRead && holds(in.hasKnownIdentity, sender)
                && (!in.restricted || holds(in.isAuthorizedContact, sender)) && !holds(in.isBlocked, sender)
                && (!in.showsPrivateMessage || in.showsPrivateMessage(message))
                && !in.dismissed.contains(message.uniqueId)) {
                privateCandidate = EmergencyCandidate{EmergencyKind::privateMessage, message.uniqueId,
                                                      message.fromDisplayName, sender};
                // Here the first match wins, in the order in which the rows were delivered.
                break;
            }
        }
        for (const SafetyGroup &group : in.groups) {
            // The user has to be in the group: accepted, not declined and listed in joined under
            // the own id. Restriction adds the group's permission.
            if ((in.restricted && !holds(in.groupPermitted, group.id)) || !group.accepted || group.declined
                || !group.joined.contains(in.ownId)) {
                continue;
            }
            for (const wendl::Json &post : group.messages) {
                // The object test comes first, as the field lookups after it expect an object.
                if (!post.is_object() || !jsonTrue(post, "sos") || groupSosOver(post)) {
                    continue;
                }
                const QString author = jsonText(post, "author");
                const QString id = jsonText(post, "id");
                const QString key = groupSosKey(group.id, id);
                // hiddenIds holds bare post ids and mutedIds authors, while dismissed holds the
                // combined key, so each set is asked with its own form.
                if (author == in.ownId || (in.restricted && !holds(in.isAuthorizedContact, author))
                    || holds(in.isBlocked, author) || jsonTrue(post, "read") || in.hiddenIds.contains(id)
                    || in.mutedIds.contains(author) || in.dismissed.contains(key)) {
                    continue;
                }
                const QString authorName = jsonText(post, "authorName");
                // A later match replaces an earlier one, also across groups. The target is the
                // group and not the post, and the group's name stands in for a missing author
                // name.
                groupCandidate = EmergencyCandidate{EmergencyKind::groupPost, key,
                                                    authorName.isEmpty() ? group.name : authorName, group.id};
            }
        }
    }
    // A private SOS goes before a group one, and that before a public one. With a group and a
    // public candidate the group one is shown, and publicCandidate is still true.
    choice.banner = privateCandidate ? privateCandidate : groupCandidate ? groupCandidate : publicCandidate;
    return choice;
}

// order_ and set_ hold the same keys: the list knows their age, the set answers lookups.
// Duplicates are skipped and do not count towards the limit.
void DismissedKeys::load(const QStringList &stored)
{
    for (const QString &key : stored) {
        if (order_.size() >= limit) {
            break;
        }
        if (!set_.contains(key)) {
            order_.append(key);
            set_.insert(key);
        }
    }
}

void DismissedKeys::add(const QString &key)
{
    // A key that is already there keeps its place and is not made newer.
    if (set_.contains(key)) {
        return;
    }
    order_.append(key);
    set_.insert(key);
    // The oldest keys go first, from list and set together; a key dropped here no longer hides its
    // SOS.
    while (order_.size() > limit) {
        set_.remove(order_.takeFirst());
    }
}

EmergencyShellModel::EmergencyShellModel(QObject *parent) : QObject(parent) {}

EmergencyShellModel::~EmergencyShellModel()
{
    // The timer and the connections call into this object, so they end before its members are
    // destroyed. QObject's own destructor would cut the connections after that.
    cancelExpiry();
    for (const QMetaObject::Connection &connection : connections_) {
        QObject::disconnect(connection);
    }
}

void EmergencyShellModel::componentComplete()
{
    // No exception may leave QML's construction; a shell outside an application scope stays empty.
    try {
        AppServices &services = AppServiceContext::services(this);
        if (!services.contains<SosTransport>() || !services.contains<LoginController>()) {
            return;
        }
        std::shared_ptr<const AppLocalizations> texts = AppLocalizations::of(this);
        Collaborators c;
        c.login = &services.read<LoginController>();
        c.database = &services.read<DatabaseService>();
        c.repository = &services.read<MessageRepository>();
        c.transport = &services.read<SosTransport>();
        // From here on the collaborators are optional and null when absent; the code that uses
        // them tests for that.
        c.contactAccess = services.contains<ContactAccessService>() ? &services.read<ContactAccessService>() : nullptr;
        c.blacklist = services.contains<BlacklistService>() ? &services.read<BlacklistService>() : nullptr;
        c.community =
            services.contains<CommunityPolicyService>() ? &services.read<CommunityPolicyService>() : nullptr;
        c.routes = services.contains<EmergencyRoutes>() ? services.readShared<EmergencyRoutes>() : nullptr;
        c.ui = services.contains<AppUi>() ? services.readShared<AppUi>() : nullptr;
        c.preferences = services.contains<PreferenceStore>() ? &services.read<PreferenceStore>() : nullptr;
        c.time = services.contains<wendl::TimeSource>() ? &services.read<wendl::TimeSource>() : nullptr;
        c.texts = texts ? texts : lookupAppLocalizations(u"en");
        attach(std::move(c));
    } catch (...) {
        qCCritical(lcWidgets).noquote() << "Failed to attach the emergency banner to its services:"
                                        << wendl::describeException(std::current_exception());
    }
}

// Transport and repository must be set, since they are dereferenced unchecked. Dismissed keys are
// loaded and observers registered before the first rebuild, so a banner closed earlier does not
// come back at start.
void EmergencyShellModel::attach(Collaborators collaborators)
{
    c_ = std::move(collaborators);
    if (LoginController *login = c_.login) {
        // A callback supplied by the caller is kept; the login controller fills the gaps.
        if (!c_.communicationAllowed) {
            c_.communicationAllowed = [login] { return login->communicationAllowed(); };
        }
        if (!c_.safetyAlertsAllowed) {
            c_.safetyAlertsAllowed = [login] { return login->canShowSafetyAlerts(); };
        }
        if (!c_.ownId) {
            c_.ownId = [login] { return login->deviceId(); };
        }
    }
    if (c_.preferences) {
        dismissed_.load(c_.preferences->getStringList(QString::fromLatin1(kDismissedKey)).value_or(QStringList()));
    }
    const auto again = [this] { rebuild(); };
    observers_.push_back(c_.transport->bindableAreaPosts().addNotifier(again));
    observers_.push_back(c_.transport->bindableGroups().addNotifier(again));
    if (c_.login) {
        observers_.push_back(c_.login->bindableCommunicationAllowed().addNotifier(again));
        observers_.push_back(c_.login->bindableDeviceId().addNotifier(again));
    }
    if (c_.contactAccess) {
        observers_.push_back(c_.contactAccess->bindableRestricted().addNotifier(again));
    }
    if (c_.community) {
        observers_.push_back(c_.community->bindableHiddenContentIds().addNotifier(again));
        observers_.push_back(c_.community->bindableMutedAuthorIds().addNotifier(again));
        observers_.push_back(c_.community->bindableTermsAccepted().addNotifier(again));
    }
    if (c_.blacklist) {
        connections_.push_back(QObject::connect(c_.blacklist, &BlacklistService::blacklistChanged, this, again));
    }
    // A rebuild alone would reuse the cached privateSos_, so a repository change has to run the
    // query again.
    connections_.push_back(QObject::connect(c_.repository, &MessageRepository::changes, this, [this] {
        wendl::runDetached(_refreshPrivate(), QStringLiteral("Incoming SOS for the banner"));
    }));
    // Notifiers report later changes only, hence this first run. It shows public and group SOS at
    // once; private ones join when the query is done.
    rebuild();
    wendl::runDetached(_refreshPrivate(), QStringLiteral("Incoming SOS for the banner"));
}

void EmergencyShellModel::rebuild()
{
    if (!c_.transport) {
        return;
    }
    EmergencyInputs in;
    SosTransport *transport = c_.transport;
    // An unset callback counts as not allowed.
    in.communicationAllowed = c_.communicationAllowed && c_.communicationAllowed();
    in.canShowSafetyAlerts = c_.safetyAlertsAllowed && c_.safetyAlertsAllowed();
    in.restricted = c_.contactAccess && c_.contactAccess->selectedRestriction();
    in.ownId = c_.ownId ? c_.ownId() : QString();
    in.visiblePosts = transport->visibleAreaPosts();
    in.privateSos = privateSos_;
    in.groups = transport->groups();
    if (c_.community) {
        const QStringList hidden = c_.community->hiddenContentIds();
        const QStringList muted = c_.community->mutedAuthorIds();
        in.hiddenIds = QSet<QString>(hidden.begin(), hidden.end());
        in.mutedIds = QSet<QString>(muted.begin(), muted.end());
        in.showsPrivateMessage = [community = c_.community](const Message &m) {
            return community->showsPrivateMessage(m);
        };
    }
    in.dismissed = dismissed_.set();
    in.isOwnAreaPost = [transport](const wendl::AreaPost &post) { return transport->isOwnAreaPost(post); };
    in.groupPermitted = [transport](const QString &id) { return transport->groupPermitted(id); };
    in.hasKnownIdentity = [transport](const QString &id) { return transport->hasKnownIdentity(id); };
    in.isAuthorizedContact = [transport](const QString &id) { return transport->isAuthorizedContact(id); };
    if (c_.blacklist) {
        // Left unset without a blacklist, which holds() reads as not blocked.
        in.isBlocked = [blacklist = c_.blacklist](const QString &id) { return blacklist->isBlacklisted(id); };
    }
    choice_ = chooseEmergency(in);
    text_ = choice_.banner && c_.texts ? c_.texts->sosIncoming(wendl::isolatedNickname(choice_.banner->name))
                                       : QString();
    if (!choice_.publicCandidate) {
        // Stopped, not destroyed: this may run inside the watch's own tick.
        cancelExpiry();
        // Tells didChangeLifecycle() that there is no watch to restart. A cancelled timer alone
        // would not say so, since hiding the window cancels it too.
        expiryExists_ = false;
    } else if (!expiryRunning()) {
        // Reached when no watch is running. A tick that still finds a public candidate leaves its
        // own timer alone.
        _watchExpiry();
    }
    Q_EMIT changed();
}

bool EmergencyShellModel::expiryRunning() const
{
    return expiry_ && expiry_->isActive();
}

void EmergencyShellModel::_watchExpiry()
{
    cancelExpiry();
    if (!c_.time) {
        return;
    }
    const wendl::Liveness::Watch alive = alive_.watch();
    // Each tick rebuilds, so activeAlert() is asked again even if no observed property has
    // changed. The liveness watch is captured by value and tested before this is used.
    expiry_ = c_.time->periodic(kExpiryInterval, [this, alive] {
        if (alive.alive()) {
            rebuild();
        }
    });
    expiryExists_ = true;
}

void EmergencyShellModel::cancelExpiry()
{
    if (expiry_) {
        expiry_->cancel();
    }
}

QCoro::Task<> EmergencyShellModel::_refreshPrivate()
{
    // Calls during a running query are merged: three changes in that time set one flag and cause
    // one more query, not three.
    if (refreshing_) {
        refreshAgain_ = true;
        co_return;
    }
    if (!c_.database) {
        co_return;
    }
    refreshing_ = true;
    const wendl::Liveness::Watch alive = alive_.watch();
    try {
        do {
            // Cleared before the query, so that a change arriving during the wait sets it again
            // and the loop repeats.
            refreshAgain_ = false;
            ++queriesRun_;
            std::vector<Message> rows = co_await c_.database->incomingSos(c_.ownId ? c_.ownId() : QString());
            // The model may have been destroyed during the wait, and then no member may be
            // touched, refreshing_ included.
            if (!alive.alive()) {
                co_return;
            }
            privateSos_ = std::move(rows);
            rebuild();
        } while (refreshAgain_);
    } catch (...) {
        // The rows of the last successful query stay in place after a failure.
        qCWarning(lcWidgets).noquote() << "The incoming SOS could not be read:"
                                       << wendl::describeException(std::current_exception());
    }
    if (alive.alive()) {
        refreshing_ = false;
    }
}

void EmergencyShellModel::view()
{
    if (!choice_.banner) {
        return;
    }
    // A copy, because a route may lead to a rebuild that replaces choice_ while it is still in
    // use.
    const EmergencyCandidate candidate = *choice_.banner;
    if (!c_.routes) {
        return;
    }
    switch (candidate.kind) {
    case EmergencyKind::privateMessage:
        if (c_.routes->openPrivate) {
            // targetId is the sender's device id here, the group id for a group post and the post
            // id for a public one.
            c_.routes->openPrivate(candidate.name, candidate.targetId);
        }
        return;
    case EmergencyKind::groupPost:
        if (c_.ui && c_.routes->openGroup) {
            c_.routes->openGroup(*c_.ui, candidate.targetId);
        }
        return;
    case EmergencyKind::publicPost:
        if (c_.ui && c_.routes->openPublic) {
            c_.routes->openPublic(*c_.ui, candidate.targetId);
        }
        return;
    }
}

void EmergencyShellModel::close()
{
    if (choice_.banner) {
        wendl::runDetached(_dismiss(choice_.banner->key), QStringLiteral("Closing the SOS banner"));
    }
}

// The key is taken by value, since the rebuild below replaces the choice it came from. That
// rebuild precedes the saving, so the banner gives way at once, perhaps to the next candidate, and
// does not wait for the store.
QCoro::Task<> EmergencyShellModel::_dismiss(QString key)
{
    dismissed_.add(key);
    const QStringList keys = dismissed_.list();
    rebuild();
    PreferenceStore *preferences = c_.preferences;
    if (!preferences) {
        co_return;
    }
    // Written strictly in order, so the store ends with the last snapshot; a failed write is
    // swallowed and the chain goes on.
    const wendl::Future<void> written = saveChain_.run<void>([preferences, keys]() -> QCoro::Task<> {
        try {
            if (!co_await preferences->setStringList(QString::fromLatin1(kDismissedKey), keys)) {
                qCWarning(lcWidgets) << "The closed SOS banners could not be saved";
            }
        } catch (...) {
            qCWarning(lcWidgets).noquote() << "The closed SOS banners could not be saved:"
                                           << wendl::describeException(std::current_exception());
        }
    });
    co_await written.settled();
}

void EmergencyShellModel::setWindowShown(bool shown)
{
    if (windowShown_ != shown) {
        windowShown_ = shown;
        Q_EMIT lifecycleChanged();
        followWindow();
    }
}

void EmergencyShellModel::setWindowActive(bool active)
{
    if (windowActive_ != active) {
        windowActive_ = active;
        Q_EMIT lifecycleChanged();
        followWindow();
    }
}

void EmergencyShellModel::followWindow()
{
    // A window that is not shown counts as hidden whether active or not. When shown, it is resumed
    // if active and inactive if not.
    const ShellLifecycle state = !windowShown_ ? ShellLifecycle::hidden
        : windowActive_                        ? ShellLifecycle::resumed
                                               : ShellLifecycle::inactive;
    // Several window signals can give the same state, for example a change of activity while
    // hidden; the transition work then runs once.
    if (state != lifecycle_) {
        lifecycle_ = state;
        didChangeLifecycle(state);
    }
}

void EmergencyShellModel::didChangeLifecycle(ShellLifecycle state)
{
    if (!c_.transport) {
        return;
    }
    switch (state) {
    case ShellLifecycle::resumed:
        wendl::runDetached(_refreshPrivate(), QStringLiteral("Incoming SOS for the banner"));
        // True if a watch existed before the window was hidden. _watchExpiry() cancels a timer
        // still running, so there are not two, and the rebuild after it stops the watch if the
        // public candidate is gone.
        if (expiryExists_) {
            _watchExpiry();
        }
        rebuild();
        return;
    case ShellLifecycle::hidden:
        // expiryExists_ is left as it is, so that resuming can start the watch again.
        cancelExpiry();
        return;
    case ShellLifecycle::inactive:
        return;
    }
}

} // namespace wendloper
