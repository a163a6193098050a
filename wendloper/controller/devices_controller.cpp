/*
 * Builds the list of people for the device screens by merging stored conversation partners with
 * the devices found now, then filtering and sorting the result. The inputs are observable
 * properties whose notifiers call _updateDisplayedList(), which rebuilds displayedDevices_ from
 * scratch. ready() runs _initialize() once, and changes in the repository lead to
 * _loadInitialDeviceList(), where a generation number discards outdated reads. Requests and
 * disconnects go through the transport where it can serve them and otherwise to the nearby
 * manager, which exists only between set-up and close. Coroutines check alive_ and closed_ after
 * waits, since the object may be gone or closing by then.
 */
#include "controller/devices_controller.h"

#include "service/account/community_policy_service.h"
#include "service/contacts/blacklist_service.h"
#include "service/contacts/trusted_peers_service.h"
#include "service/shell/error_handler_service.h"
#include "service/messaging/message_repository.h"
#include "service/messaging/messaging_peers.h"
#include "controller/transport_nearby_sessions.h"
#include "platform/preference_store.h"
#include "service/relay/android_discovery_service.h"
#include "transport/hub/transport_service.h"
#include "transport/lanes/fast_lanes.h"
#include "transport/local/connection_health_monitor.h"
#include "transport/local/payload_manager.h"
#include "transport/local/user_identity_manager.h"
#include "transport/wire/endpoint_id.h"

#include "core/errors.h"
#include "core/timestamp.h"
#include "features/social/nickname_rules.h"

#include <algorithm>

namespace wendloper {

namespace {


// The entries of `partners` and then of `discovered`, by id, in first-seen order; `merge` gives
// the entry for a discovered device that is also a partner.
QList<Device> mergeById(const QList<Device> &partners, const QList<Device> &discovered,
                        const std::function<Device(const Device &partner, const Device &found)> &merge)
{
    // position maps an id to its row in out, so a found device replaces its partner in place.
    // Partners A, B and found B, C give A, the merged B, then C. An id found twice is merged into
    // the row made for the first.
    QList<Device> out = partners;
    QHash<QString, qsizetype> position;
    for (qsizetype i = 0; i < out.size(); ++i) {
        position.insert(out.at(i).id, i);
    }
    for (const Device &found : discovered) {
        const auto at = position.constFind(found.id);
        if (at != position.cend()) {
            out[*at] = merge(out.at(*at), found);
        } else {
            position.insert(found.id, out.size());
            out.append(found);
        }
    }
    return out;
}

QString sortName(const Device &device)
{
    // Compares cleaned names in lower case, so that "bob" comes before "Carl".
    return wendl::sanitizeNickname(device.username).toLower();
}

} // namespace

DevicesController::DevicesController(Dependencies dependencies) : d_(std::move(dependencies))
{
    // Settled here once, so _loadInitialDeviceList() can call d_.partners without testing it.
    if (!d_.partners) {
        MessageRepository *repository = &d_.repository;
        d_.partners = [repository](QString ownId) { return repository->getConversationPartners(std::move(ownId)); };
    }
}

DevicesController::~DevicesController()
{
    *alive_ = false;
}

void DevicesController::onInit()
{
    // Starts the set-up without waiting for it; code that needs it finished awaits ready().
    ready();
}

wendl::Future<void> DevicesController::ready()
{
    // The future is kept, so later calls share the first run instead of connecting the signals a
    // second time.
    if (!ready_) {
        ready_ = wendl::share(_initialize());
    }
    return *ready_;
}

QCoro::Task<> DevicesController::_initialize()
{
    if (d_.health) {
        d_.health->start();
    }
    ConnectionService *connections = &d_.connections;
    // Connected before the first wait, so events that arrive while the device service is being
    // created already reach the list.
    subscriptions_.push_back(QObject::connect(connections, &ConnectionService::deviceReady, this, [this](const QString &id) {
        onConnectionEvent(QStringLiteral("DeviceReady"), id);
    }));
    subscriptions_.push_back(QObject::connect(connections, &ConnectionService::deviceLost, this, [this](const QString &id) {
        onConnectionEvent(QStringLiteral("DeviceLost"), id);
    }));

    if (d_.health) {
        // The callback holds a copy of the log and not this, so it does not depend on the
        // controller's life.
        const Logger log = d_.log;
        d_.health->onDeviceTimeout([log] { log.warning(QStringLiteral("A device stopped answering heartbeats")); });
    }

    const std::shared_ptr<bool> alive = alive_;
    // The device service reaches this object through a plain pointer and the nearby manager by
    // reference, so it has to stay in place as long as either is in use.
    sessions_ = std::make_unique<TransportNearbySessions>(d_.transport, d_.login);
    TransportNearbySessions *sessions = sessions_.get();
    TransportService *service = transport();
    // The callbacks are handed over now, although nearby_ is made only after the wait; they test
    // for it and drop events that come earlier.
    QCoro::Task<std::unique_ptr<DeviceService>> creating = DeviceService::create(DeviceService::Collaborators{
        d_.database, d_.openMappingFile, [sessions] { return sessions->meshIdentityId(); }, d_.nearby,
        nearbyCallbacks(), d_.time, d_.log, service ? service->fastLanes().radioArbiter() : nullptr});
    std::unique_ptr<DeviceService> created = co_await std::move(creating);
    // alive is a copy in this frame and can be read even when the object is gone. closed_ is a
    // member, so it may be asked only after it.
    if (!*alive) {
        co_return;
    }
    if (closed_) {
        wendl::runDetached(created->dispose(), QStringLiteral("Device mapping close"));
        co_return;
    }
    deviceService_ = std::move(created);
    MessageRepository *repository = &d_.repository;
    nearby_ = std::make_unique<NearbyConnectionManager>(NearbyConnectionManager::Collaborators{
        *deviceService_, d_.login, d_.connections, devices_, d_.time, d_.log, *sessions_, d_.blacklist,
        endpointLostTimers_, d_.registry, d_.payloads,
        [repository](Device device) { return repository->upsertDeviceInfo(std::move(device)); }, d_.onUserNearby});

    std::vector<QUntypedBindable> triggers;
    if (TransportService *current = transport()) {
        triggers.push_back(current->bindableCurrentAlias());
    }
    identity_ = std::make_unique<UserIdentityManager>(d_.login, std::move(triggers), d_.log);
    // A notifier reports later changes only, so the present name is copied by hand first.
    userName_ = identity_->username();
    observers_.push_back(identity_->bindableUsername().addNotifier([this] { userName_ = identity_->username(); }));

    // The notifier objects must be kept in observers_, because a property forgets its observer
    // when that object is destroyed. onClose() relies on this to end the rebuilds.
    const auto rebuild = [this] { _updateDisplayedList(); };
    observers_.push_back(devices_.addNotifier(rebuild));
    observers_.push_back(conversationPartners_.addNotifier(rebuild));
    observers_.push_back(genderFilter_.addNotifier(rebuild));
    observers_.push_back(sortCriteria_.addNotifier(rebuild));
    observers_.push_back(statusFilter_.addNotifier(rebuild));
    observers_.push_back(typeFilter_.addNotifier(rebuild));
    observers_.push_back(d_.blacklist.bindableBlacklist().addNotifier(rebuild));
    observers_.push_back(d_.trustedPeers.bindableTrustedPeers().addNotifier(rebuild));
    if (CommunityPolicyService *policy = d_.policy) {
        // Rebuilds at once from the rows at hand and then reads the partners again, so a hidden
        // author disappears without waiting for the read.
        const auto hide = [this] {
            _updateDisplayedList();
            reloadPartners();
        };
        observers_.push_back(policy->bindableHiddenContentIds().addNotifier(hide));
        observers_.push_back(policy->bindableMutedAuthorIds().addNotifier(hide));
    }
    subscriptions_.push_back(
        QObject::connect(&d_.repository, &MessageRepository::changes, this, [this] { reloadAfterChange(); }));

    QCoro::Task<> loading = _loadInitialDeviceList();
    co_await std::move(loading);
    // The set-up may have been overtaken by a close during the load; connecting more signals then
    // would undo what onClose() has cleared.
    if (!*alive || closed_) {
        co_return;
    }
    // The device-id service is ready once created: its first open of the mappings is over.
    if (AndroidDiscoveryService *discovery = d_.discovery) {
        subscriptions_.push_back(
            QObject::connect(discovery, &AndroidDiscoveryService::changes, this, [this] { onDiscoveryChange(); }));
    }
    TransportLogin *login = &d_.login;
    userName_ = login->bindableUsername().value();
    observers_.push_back(login->bindableUsername().addNotifier([this, login] {
        userName_ = login->bindableUsername().value();
    }));
}

NearbyEventHandlers DevicesController::nearbyCallbacks()
{
    // The destructor sets the shared flag to false, so each callback reads its copy before it
    // touches nearby_, which is a member.
    const std::shared_ptr<bool> alive = alive_;
    NearbyEventHandlers callbacks;
    callbacks.onEndpointFound = [this, alive](const QString &endpointId, const QString &name, const QString &serviceId) {
        if (*alive && nearby_) {
            nearby_->onEndpointFound(endpointId, name, serviceId);
        }
    };
    callbacks.onConnectionInitiated = [this, alive](const QString &endpointId, const NearbyConnectionInfo &info) {
        if (*alive && nearby_) {
            nearby_->onConnectionInitiated(endpointId, info);
        }
    };
    // The id comes by value, since a reference could dangle once the coroutine has suspended.
    callbacks.onConnectionResult = [this, alive](QString endpointId, NearbyConnectionStatus status) -> QCoro::Task<> {
        if (*alive && nearby_) {
            QCoro::Task<> handling = nearby_->onConnectionResult(std::move(endpointId), status);
            co_await std::move(handling);
        }
    };
    callbacks.onDisconnected = [this, alive](const QString &endpointId) {
        if (!*alive || !nearby_) {
            return;
        }
        // The manager deals with the loss first, so the rebuild after it already sees the new
        // state.
        nearby_->onDisconnected(endpointId);
        _updateDisplayedList();
        start(refreshDiscovery(), QStringLiteral("Discovery restart"));
    };
    return callbacks;
}

void DevicesController::onConnectionEvent(const QString &kind, const QString &deviceId)
{
    if (closed_) {
        return;
    }
    d_.log.debug(QStringLiteral("Received connection event: ") + kind);
    // A lost device leaves devices_, but a conversation partner stays listed through
    // conversationPartners_. DeviceReady changes no list, yet it changes what getDeviceStatus()
    // answers, so the status filter needs the rebuild in both cases.
    if (kind == QLatin1String("DeviceLost")) {
        d_.log.debug(QStringLiteral("DeviceLost event received for ") + deviceId);
        QList<Device> list = devices_.value();
        list.removeIf([&deviceId](const Device &device) { return device.id == deviceId; });
        devices_ = list;
    }
    _updateDisplayedList();
}

void DevicesController::onDiscoveryChange()
{
    // Without a preference store or a stored value, nearby counts as switched off.
    const bool nearbyEnabled =
        d_.preferences && d_.preferences->getBool(QString::fromLatin1(kNearbyEnabledKey)).value_or(false);
    // d_.discovery is used without a test, because the signal that leads here is connected only
    // when it exists.
    if (closed_ || !nearbyEnabled || !d_.discovery->uiVisible()) {
        return;
    }
    start(refreshDiscovery(), QStringLiteral("Discovery refresh"));
}

QCoro::Task<> DevicesController::_loadInitialDeviceList()
{
    // Taken before the wait. If load 5 starts while load 4 is still reading, load 4 finds 5 here
    // afterwards and drops its rows, so older rows cannot replace newer ones.
    const std::uint64_t generation = ++generation_;
    if (closed_) {
        co_return;
    }
    const std::shared_ptr<bool> alive = alive_;
    QCoro::Task<std::vector<ConversationSummary>> reading = d_.partners(d_.login.deviceId());
    const std::vector<ConversationSummary> rows = co_await std::move(reading);
    // A later load, or the close, makes this result stale.
    if (!*alive || closed_ || generation != generation_) {
        co_return;
    }
    QList<Device> partners;
    QHash<QString, QString> previews;
    QHash<QString, std::int64_t> express;
    QHash<QString, std::int64_t> unread;
    QHash<QString, QDateTime> activity;
    for (const ConversationSummary &row : rows) {
        // The stored age is wider than int, so it is clamped before the cast: -3 becomes 0, and
        // 3'000'000'000 becomes the largest int instead of a wrapped number.
        const int age = int(std::clamp<std::int64_t>(row.age, 0, std::numeric_limits<int>::max()));
        // A stored partner has no endpoint, no service and no connection. These come from a found
        // device with the same id when the lists are merged.
        partners.append(Device::fromNearby(age, QString(), genderFromName(row.gender), row.deviceId, false,
                                           QString(), row.username));
        // Only an absent preview falls back to the file name, and then to an empty text; a preview
        // that is present but empty stays empty.
        previews.insert(row.deviceId, row.preview ? *row.preview : row.fileName.value_or(QString()));
        if (row.express) {
            express.insert(row.deviceId, *row.express);
        }
        unread.insert(row.deviceId, row.unread);
        // A time that cannot be parsed leaves the device without an entry rather than with an
        // invented date.
        if (const std::optional<wendl::Timestamp> at = wendl::Timestamp::parseIso(row.lastActivity)) {
            activity.insert(row.deviceId, at->toDateTime());
        }
    }
    // The lookup tables are set before conversationPartners_, whose notifier rebuilds the list.
    // Code that reacts to the new list then finds previews and counts that belong to it.
    previews_ = previews;
    expressCodes_ = express;
    unreadCounts_ = unread;
    lastActivity_ = activity;
    conversationPartners_ = partners;
    // Setting a property to an equal value need not notify, so the rebuild is also called
    // directly.
    _updateDisplayedList();
}

void DevicesController::reloadAfterChange()
{
    if (closed_) {
        return;
    }
    // The run can settle after the controller is gone, so the callback below works on copies and
    // asks alive before it calls the error handler.
    const Logger log = d_.log;
    ErrorHandlerService *errors = d_.errors;
    const std::shared_ptr<bool> alive = alive_;
    const wendl::Future<void> reloading = reloads_.run<void>([this, alive]() -> QCoro::Task<> {
        if (*alive) {
            QCoro::Task<> loading = _loadInitialDeviceList();
            co_await std::move(loading);
        }
    });
    reloading.whenSettled([log, errors, alive](const wendl::Future<void> &done) {
        if (!done.hasError()) {
            return;
        }
        log.warning(QStringLiteral("Conversation list refresh failed: ") + wendl::describeException(done.error()));
        if (errors && *alive) {
            errors->handleException(done.error(), wendl::Json{{"operation", "Conversation list refresh"}});
        }
    });
}

void DevicesController::reloadPartners()
{
    if (closed_) {
        return;
    }
    // Does not go through reloads_, so this load can overlap with one from reloadAfterChange();
    // the generation number decides which result counts.
    start(_loadInitialDeviceList(), QStringLiteral("Conversation list refresh"));
}

bool DevicesController::showsProfile(const QString &peerId) const
{
    // Without a policy service nobody is hidden.
    return !d_.policy || d_.policy->showsProfile(peerId);
}

TransportService *DevicesController::transport() const
{
    // Looked up afresh on each call and possibly null, so callers test the result before use.
    return d_.transport ? d_.transport() : nullptr;
}

void DevicesController::setDevices(QList<Device> devices)
{
    devices_ = std::move(devices);
    // The notifier on devices_ is added only during _initialize(); the direct call covers a list
    // that is set before that.
    _updateDisplayedList();
}

void DevicesController::_updateDisplayedList()
{
    if (closed_) {
        return;
    }
    // The found device wins for name, age and gender as well as for the endpoint and connection,
    // because it is the more recent source. Only the id is taken from the partner.
    QList<Device> list = mergeById(conversationPartners_.value(), devices_.value(),
                                   [](const Device &partner, const Device &found) {
                                       return Device::fromNearby(found.age, found.endpointId, found.gender, partner.id,
                                                                 found.isConnected, found.serviceId, found.username);
                                   });
    // Done before the type filter, so a hidden profile does not turn up in the blacklisted view
    // either.
    list.removeIf([this](const Device &device) { return !showsProfile(device.id); });

    const DeviceType type = typeFilter_.value();
    list.removeIf([this, type](const Device &device) {
        // Blocked devices appear under the blacklisted type alone; the other types leave them out,
        // and trusted also asks the trusted list.
        const bool blocked = d_.blacklist.isBlacklisted(device.id);
        if (type == DeviceType::blacklisted) {
            return !blocked;
        }
        return blocked || (type == DeviceType::trusted && !d_.trustedPeers.isTrusted(device.id));
    });

    const DeviceStatus status = statusFilter_.value();
    if (status != DeviceStatus::all) {
        list.removeIf([this, status](const Device &device) {
            const DeviceStatus own = getDeviceStatus(device.id);
            // getDeviceStatus() gives one answer per device, and a connected one is online, not
            // nearby. The nearby filter therefore has to accept both, while the other filters
            // match exactly.
            if (status == DeviceStatus::nearby) {
                return own != DeviceStatus::nearby && own != DeviceStatus::online;
            }
            return own != status;
        });
    }

    const QList<Gender> genders = genderFilter_.value();
    // An empty choice means no gender filter, not an empty list.
    if (!genders.isEmpty()) {
        list.removeIf([&genders](const Device &device) { return !genders.contains(device.gender); });
    }

    // Without a criterion the merged order stays: partners as read, then the other found devices.
    // The sorts are stable, so devices of equal age or name keep that order and do not swap places
    // from one rebuild to the next.
    switch (sortCriteria_.value()) {
    case SortCriteria::none:
        break;
    case SortCriteria::ageAsc:
        std::stable_sort(list.begin(), list.end(), [](const Device &a, const Device &b) { return a.age < b.age; });
        break;
    case SortCriteria::ageDesc:
        std::stable_sort(list.begin(), list.end(), [](const Device &a, const Device &b) { return a.age > b.age; });
        break;
    case SortCriteria::nameAsc:
        std::stable_sort(list.begin(), list.end(),
                         [](const Device &a, const Device &b) { return sortName(a) < sortName(b); });
        break;
    case SortCriteria::nameDesc:
        std::stable_sort(list.begin(), list.end(),
                         [](const Device &a, const Device &b) { return sortName(a) > sortName(b); });
        break;
    }
    // The steps above work on a local list and assign it once, so observers do not see a
    // half-filtered one.
    displayedDevices_ = list;
}

DeviceStatus DevicesController::getDeviceStatus(const QString &deviceId) const
{
    // Asked first, so a blocked device reads as offline even while its connection is still ready.
    if (d_.blacklist.isBlacklisted(deviceId)) {
        return DeviceStatus::offline;
    }
    if (d_.connections.isReady(deviceId)) {
        return DeviceStatus::online;
    }
    const QList<Device> list = devices_.value();
    // Being in devices_ is the weaker sign and counts only when there is no ready connection.
    const bool seen = std::any_of(list.begin(), list.end(), [&deviceId](const Device &d) { return d.id == deviceId; });
    return seen ? DeviceStatus::nearby : DeviceStatus::offline;
}

QList<Device> DevicesController::conversationDevices() const
{
    // Reads the same sources as the displayed list but ignores the type, status and gender filters
    // and the sort order, so a choice on that screen does not change this result.
    const QList<Device> partners = conversationPartners_.value();
    QSet<QString> partnerIds;
    for (const Device &partner : partners) {
        partnerIds.insert(partner.id);
    }
    const TransportService *service = transport();
    // Without a transport no contacts are known, and only conversation partners remain.
    const QSet<QString> known = service ? service->knownContactIds() : QSet<QString>();
    QList<Device> list =
        mergeById(partners, devices_.value(), [](const Device &, const Device &found) { return found; });
    list.removeIf([&](const Device &device) {
        // A device that was merely found, with neither a conversation nor a known contact behind
        // it, is left out.
        return !(partnerIds.contains(device.id) || known.contains(device.id)) || !showsProfile(device.id) ||
               d_.blacklist.isBlacklisted(device.id);
    });
    return list;
}

void DevicesController::toggleGenderFilter(Gender gender)
{
    // Works on a copy and assigns it back, since the assignment is what makes the property notify.
    QList<Gender> genders = genderFilter_.value();
    if (genders.contains(gender)) {
        genders.removeAll(gender);
    } else {
        genders.append(gender);
    }
    genderFilter_ = genders;
}

void DevicesController::start(QCoro::Task<> task, QString what)
{
    const Logger log = d_.log;
    ErrorHandlerService *errors = d_.errors;
    const std::shared_ptr<bool> alive = alive_;
    // Nobody awaits this task, so its failure would go unnoticed without the callback below. It is
    // logged under the name in what and, while the controller lives, passed to the error handler.
    const wendl::Future<void> running = wendl::share(std::move(task));
    running.whenSettled([log, errors, alive, what](const wendl::Future<void> &done) {
        if (!done.hasError()) {
            return;
        }
        log.warning(what + QStringLiteral(" failed: ") + wendl::describeException(done.error()));
        if (errors && *alive) {
            errors->handleException(done.error(), wendl::Json{{"operation", what.toStdString()}});
        }
    });
}

QCoro::Task<> DevicesController::requestDevice(QString deviceId, QString endpointId,
                                               NearbyConnectionManager::ResultCallback onResult,
                                               NearbyConnectionManager::DisconnectCallback onDisconnect,
                                               NearbyRequestScreen screen)
{
    TransportService *service = transport();
    if (service) {
        // Called before a path is chosen, so it applies to the join path as well as to the direct
        // request.
        service->allowRequestedPeer(deviceId);
        if (EndpointId::is(endpointId, EndpointKind::mesh) || service->canRequestPeer(deviceId)) {
            // On the transport paths this task ends as soon as the request is started, and the two
            // callbacks and the screen go unused; they belong to the nearby path below.
            start(service->requestPeer(deviceId), QStringLiteral("Conversation request"));
            co_return;
        }
        if (std::optional<QString> address = EndpointId::idOf(endpointId, EndpointKind::join)) {
            // Wraps connect(), because start() takes a task without a result. The lambda gets its
            // values as parameters, which the coroutine's frame keeps after the closure is gone.
            auto connecting = [](TransportService *transport, QString address) -> QCoro::Task<> {
                QCoro::Task<bool> opening = transport->connect(std::move(address));
                co_await std::move(opening);
            };
            start(connecting(service, std::move(*address)), QStringLiteral("Join request"));
            co_return;
        }
    }
    // The manager is missing before the set-up is done and after the close; the request then does
    // nothing.
    if (!nearby_) {
        co_return;
    }
    QCoro::Task<> requesting =
        nearby_->requestDevice(endpointId, std::move(onResult), std::move(onDisconnect), std::move(screen));
    co_await std::move(requesting);
}

QCoro::Task<> DevicesController::disconnectDevice(QString deviceId, std::function<void()> refresh)
{
    // Read first, because the registration it comes from is removed further down.
    const std::optional<QString> endpoint = d_.connections.getEndpointId(deviceId);
    TransportService *service = transport();
    const std::shared_ptr<bool> alive = alive_;
    if (service && service->isSecureEndpoint(endpoint)) {
        QCoro::Task<> disconnecting = service->disconnect(*endpoint);
        co_await std::move(disconnecting);
        // d_ is a member, so it may be used after the wait only while the object still exists.
        if (!*alive) {
            co_return;
        }
        QCoro::Task<> unregistering = d_.connections.unregisterConnection(deviceId);
        co_await std::move(unregistering);
        if (refresh) {
            refresh();
        }
        co_return;
    }
    if (!nearby_) {
        co_return;
    }
    QCoro::Task<> disconnecting = nearby_->disconnectDevice(deviceId, std::move(refresh));
    co_await std::move(disconnecting);
    if (!*alive) {
        co_return;
    }
    QCoro::Task<> refreshing = refreshDiscovery();
    co_await std::move(refreshing);
}

void DevicesController::blockDevice(const QString &deviceId)
{
    if (TransportService *service = transport()) {
        // Looked up before the connection is unregistered below, since the endpoint is found
        // through that registration.
        if (const std::optional<QString> endpoint = d_.connections.getEndpointId(deviceId)) {
            start(service->disconnect(*endpoint), QStringLiteral("Disconnect"));
        }
    }
    start(d_.connections.unregisterConnection(deviceId), QStringLiteral("Unregister"));
    // The steps are started one after another without waiting, so a failed disconnect does not
    // keep the device from being blocked.
    start(d_.blacklist.add(deviceId), QStringLiteral("Block"));
    // Rebuilds from what is known now; if the entry is added later, the notifier on the blacklist
    // rebuilds again.
    _updateDisplayedList();
}

QCoro::Task<> DevicesController::refreshDiscovery()
{
    // This platform has no advertising or discovery of its own to restart.
    const bool allowed = d_.login.communicationAllowed();
    d_.log.debug(QStringLiteral("Discovery refresh: nothing to restart here (communication allowed: %1)")
                     .arg(allowed ? QStringLiteral("true") : QStringLiteral("false")));
    // Nothing is awaited here, so this statement is what makes the body a coroutine.
    co_return;
}

// Either role answers as the Wi-Fi Aware lane does: no hotspot lane on this platform.
QCoro::Task<bool> DevicesController::prepareHotspotTransfer(QString peerId, FastLaneRole,
                                                            std::function<bool()> isCurrent)
{
    QCoro::Task<bool> preparing = prepareWifiAwareTransfer(std::move(peerId), std::move(isCurrent));
    co_return co_await std::move(preparing);
}

QCoro::Task<bool> DevicesController::prepareWifiAwareTransfer(QString, std::function<bool()> isCurrent)
{
    const std::shared_ptr<bool> alive = alive_;
    const wendl::Future<void> initialised = ready();
    co_await initialised.settled();
    // isCurrent is asked after the wait, as the transfer may have been given up meanwhile; an
    // absent check counts as current.
    if (*alive && !closed_ && (!isCurrent || isCurrent())) {
        static_cast<void>(d_.login.communicationAllowed());
    }
    // The answer is false on each path, so callers have to send by another lane.
    co_return false;
}

QCoro::Task<> DevicesController::onClose()
{
    // A second call returns at once and does not wait for the first to finish.
    if (closed_) {
        co_return;
    }
    // Set before anything is taken down, so events, loads and rebuilds that arrive during the
    // waits turn back at their first test.
    closed_ = true;
    observers_.clear();
    for (const QMetaObject::Connection &subscription : subscriptions_) {
        QObject::disconnect(subscription);
    }
    subscriptions_.clear();
    if (identity_) {
        identity_->dispose();
    }
    // The manager's timers go with it.
    nearby_.reset();
    endpointLostTimers_.clear();
    const std::shared_ptr<bool> alive = alive_;
    // The manager refers to the device service and had to go before it. Moving the service into
    // this frame keeps it in existence until dispose() is done, even if the controller is
    // destroyed meanwhile.
    if (std::unique_ptr<DeviceService> devices = std::move(deviceService_)) {
        QCoro::Task<> disposing = devices->dispose();
        co_await std::move(disposing);
        if (!*alive) {
            co_return;
        }
    }
    if (d_.health) {
        d_.health->stop();
    }
    co_await AppLifecycle::onClose();
}

} // namespace wendloper
