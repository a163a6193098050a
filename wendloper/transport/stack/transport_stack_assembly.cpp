// Building the protocol stack: identity, discovery identity, LAN transport, mesh router and its
// stores, groups and Bluetooth LE, in the one fixed order; and keeping the identity secret stored.

#include "transport/stack/transport_stack.h"

#include "transport/local/known_peer_addresses.h"

#include "service/messaging/message_service.h"
#include "service/storage/database_mesh_store.h"
#include "service/storage/feature_mesh_store.h"
#include "transport/contacts/contact_standing.h"
#include "transport/local/lan_admission_map.h"
#include "transport/local/local_sessions.h"
#include "transport/noise/mesh_noise_sessions.h"
#include "transport/bitchat/bitchat_tunnel.h"
#include "transport/sociable/wave_requests.h"
#include "transport/stack/logged_steps.h"
#include "transport/wire/endpoint_id.h"

#include "core/errors.h"
#include "core/protocol_clock.h"
#include "identity/discovery_identity.h"
#include "identity/identity_persistence.h"
#include "identity/mesh_identity.h"
#include "lan/lan_discovery.h"
#include "lan/lan_transport.h"
#include "mesh/mesh_router.h"
#include "platform/preference_store.h"
#include "platform/secure_store.h"

#include <QCborValue>

namespace wendloper {

namespace {

// Builds the stack once, in a fixed order, and keeps the identity secret in the secure store.
// initialize() drives the other steps: the private identity feeds the discovery identity, which
// feeds the contacts, the LAN transport and the router, so each step relies on handles set by the
// ones before it. The LAN transport and the router get callbacks that read the stack and its port
// at call time, so they follow later changes of consent or restriction. Identity writes are gated
// by identityPersisted_: one failed read or write turns it off, and only a successful recovery
// turns it on again.
template<typename T>
std::shared_ptr<T> borrowed(T *value)
{
    // The deleter does nothing, because the preferences belong to whoever supplied the
    // dependencies. A plain shared_ptr would delete them together with the stack.
    return std::shared_ptr<T>(value, [](T *) {});
}

QString errorText(const std::exception &error)
{
    return QString::fromUtf8(error.what());
}

// Copies the text-keyed bool entries of a metadata map; anything else is skipped.
QMap<QString, bool> boolEntries(const wendl::Json &metadata, const char *key)
{
    QMap<QString, bool> out;
    const auto found = metadata.find(key);
    // A missing key and a value that is not an object both give an empty map, so callers need no
    // check of their own.
    if (found == metadata.end() || !found->is_object()) {
        return out;
    }
    for (auto entry = found->begin(); entry != found->end(); ++entry) {
        // With {"a": true, "b": 1, "c": false} the result holds a as true and c as false; b is
        // left out, not converted.
        if (entry.value().is_boolean()) {
            out.insert(QString::fromStdString(entry.key()), entry.value().get<bool>());
        }
    }
    return out;
}

} // namespace

QCoro::Task<> TransportStack::initialize()
{
    if (initializeStarted) {
        wendl::raise<wendl::StateError>(kTransportAlreadyInitialized);
    }
    // Set before the first suspension, so a second call fails even while the first is still
    // waiting. It is not reset on failure, so a failed assembly cannot be repeated on the same
    // object.
    initializeStarted = true;
    // Keeps the stack alive across every co_await below, even if the caller lets go of it
    // meanwhile.
    const std::shared_ptr<TransportStack> self = shared_from_this();

    // 1-4: preferences, clock, Noise policies, identity persistence.
    _identityReady = false;
    _preferences.set(borrowed(context_->dependencies.preferences));
    // Must exist before the discovery identity is created, which takes its time function from it.
    _clock = std::make_unique<wendl::ProtocolClock>(*context_->platform.time);
    noise_->initialize();
    wendl::SecureStore *store = context_->platform.secureStore;
    _identityPersistence = std::make_shared<wendl::IdentityPersistence>(
        [store]() { return store->read(QString::fromLatin1(wendl::IdentityPersistence::storageKey)); },
        [store](QString secret) {
            return store->write(QString::fromLatin1(wendl::IdentityPersistence::storageKey), std::move(secret));
        });

    // 5-6: the private identity and its persistence callbacks.
    co_await loadIdentity();
    // Both hooks are set only once an identity is in place. Until then persistIdentity() and
    // recoverIdentityPersistence() find them empty and finish without touching _identity.
    _persistIdentity = [this]() { return persistIdentityNow(); };
    _recoverIdentity = [this]() { return recoverIdentityNow(); };
    identityConflict = false;

    // 7: the discovery identity; every change of it rewrites the identity secret.
    std::weak_ptr<TransportStack> weak = weak_from_this();
    // The weak pointer is tested before anything reaches through this, as the callback does not
    // keep the stack alive. Writes are queued on _identityWrites, and each exports the secret when
    // its turn comes, so a write that waited stores the state of that moment and not that of the
    // change that queued it.
    wendl::DiscoveryIdentity::PersistOperation changed = [this, weak]() -> QCoro::Task<void> {
        if (weak.expired()) {
            co_return;
        }
        wendl::Future<void> step = appendLogged(_identityWrites, log(), QStringLiteral("Identity write"),
                                                [this]() { return persistIdentityNow(); });
        co_await step;
    };
    std::unique_ptr<wendl::DiscoveryIdentity> discovery =
        co_await wendl::DiscoveryIdentity::create(*_identity, _clock->nowFunction(), std::move(changed));
    _discoveryIdentity.set(std::shared_ptr<wendl::DiscoveryIdentity>(std::move(discovery)));

    // 8-10: contacts, pins and the consent deadlines they had.
    restoreContacts();
    // Set only after the contacts are restored, so a reader that sees true also finds the verified
    // directory filled.
    _identityReady = true;
    currentAlias_ = _discoveryIdentity->current().id();

    // 11-16: LAN transport, mesh router, group capabilities and the group engine.
    buildLan();
    buildMesh();
    readGroupCapabilities();
    co_await startGroups();

    // 17-19: the router starts (its failure fails initialize) and retires the recent aliases.
    co_await _mesh->start();
    // Needs the router, so it follows its start. Failures are logged per alias and do not stop the
    // assembly.
    co_await retireRecentAliases();
    _meshStarted = true;
    port_.setAreaFlags(_mesh->areaFlags());

    // 20-23: Bluetooth LE, the diagnostics hook and, after registration, the stack's subscriptions.
    completeAssembly();
}

// Rebuilds the contact state from the discovery identity: its contact keys become the known
// contacts and its pins the verified ones. The stored addresses are loaded for the known contacts,
// so this must run after the discovery identity is set.
void TransportStack::restoreContacts()
{
    const wendl::DiscoveryIdentity &identity = *_discoveryIdentity;
    QMap<QString, QString> verified;
    for (const auto &[peer, fingerprint] : identity.pins()) {
        verified.insert(peer, fingerprint);
    }
    QMap<QString, QString> known;
    for (const auto &[peer, fingerprint] : identity.contactKeys()) {
        known.insert(peer, fingerprint);
    }
    contacts_->restoreIdentities(known, verified);
    _knownAddresses = std::make_unique<KnownPeerAddresses>(*_preferences);
    _knownAddresses->load(known);
    for (const QString &peer : known.keys()) {
        const std::optional<wendl::Timestamp> deadline = identity.recognitionDeadline(peer);
        // A deadline alone does not restore consent. A contact that has one but is no longer
        // allowed recognition gets no consent here.
        if (deadline && identity.allowsRecognition(peer)) {
            contacts_->setConsentUntil(peer, *deadline);
        }
    }
}

// Restores the stored identity, or creates one and saves it at once when the store holds none.
// Storage trouble does not fail the start: the node then runs on an identity held in memory, with
// identityPersisted_ false until recovery succeeds.
QCoro::Task<> TransportStack::loadIdentity()
{
    wendl::TimeSource &time = *context_->platform.time;
    try {
        wendl::Future<std::optional<QString>> reading =
            wendl::withTimeout(_identityPersistence->load(), kIdentityStoreLimit, time);
        const std::optional<QString> secret = co_await reading;
        std::unique_ptr<wendl::MeshIdentity> identity;
        if (secret) {
            identity = co_await wendl::MeshIdentity::restore(*secret);
        } else {
            identity = co_await wendl::MeshIdentity::create();
        }
        _identity.set(std::shared_ptr<wendl::MeshIdentity>(std::move(identity)));
        // Set before the first save. If that save fails or takes longer than 10 s, the catch block
        // leaves this identity in use and no second one is created.
        _identityLoaded = true;
        if (!secret) {
            wendl::Future<void> saving = _identityWrites.run<void>([this]() -> QCoro::Task<> {
                const QString exported = co_await _identity->exportSecret();
                wendl::Future<void> write = wendl::withTimeout(_identityPersistence->save(exported),
                                                               kIdentityStoreLimit, *context_->platform.time);
                co_await write;
            });
            co_await saving;
        }
    } catch (const std::exception &error) {
        identityPersisted_ = false;
        log().warning(QStringLiteral("Identity storage unavailable: ") + errorText(error));
    }
    // Reached without an identity when reading, restoring or creating failed above. The new
    // identity is not saved here: a stored secret that could not be read just now may still be
    // good, and recoverIdentityNow() compares the two before it writes.
    if (!_identityLoaded) {
        std::unique_ptr<wendl::MeshIdentity> fresh = co_await wendl::MeshIdentity::create();
        _identity.set(std::shared_ptr<wendl::MeshIdentity>(std::move(fresh)));
        _identityLoaded = true;
    }
}

QCoro::Task<> TransportStack::persistIdentityNow()
{
    const std::shared_ptr<TransportStack> self = shared_from_this();
    // After a failure this returns early for every later change, so an unsaved temporary identity
    // cannot replace the stored one. Nothing is lost by skipping, since recovery exports the whole
    // current secret.
    if (!identityPersisted_.value() || closed()) {
        co_return;
    }
    try {
        const QString exported = co_await _identity->exportSecret();
        wendl::Future<void> write =
            wendl::withTimeout(_identityPersistence->save(exported), kIdentityStoreLimit, *context_->platform.time);
        co_await write;
    } catch (const std::exception &error) {
        // A failure that arrives after closing is neither logged nor recorded.
        if (!closed()) {
            identityPersisted_ = false;
            log().warning(QStringLiteral("Identity could not be saved: ") + errorText(error));
        }
    }
}

// Reads the store again before writing. An empty store or a secret with the same id is overwritten
// with the current one; a different id sets identityConflict, which ends all further attempts. If
// the read or the restore throws, nothing is written and a later call may try again.
QCoro::Task<> TransportStack::recoverIdentityNow()
{
    const std::shared_ptr<TransportStack> self = shared_from_this();
    if (closed() || identityPersisted_.value() || identityConflict) {
        co_return;
    }
    try {
        wendl::Future<std::optional<QString>> reading =
            wendl::withTimeout(_identityPersistence->load(), kIdentityStoreLimit, *context_->platform.time);
        const std::optional<QString> secret = co_await reading;
        if (closed()) {
            co_return;
        }
        if (secret) {
            std::unique_ptr<wendl::MeshIdentity> stored = co_await wendl::MeshIdentity::restore(*secret);
            if (stored->id() != _identity->id()) {
                // A different identity is stored: it is never overwritten.
                identityConflict = true;
                log().warning(QStringLiteral("Stored identity differs from the one in use"));
                co_return;
            }
        }
        wendl::Future<void> write = _identityWrites.run<void>([this, self]() -> QCoro::Task<> {
            // Checked again because the service may have closed while this step waited behind
            // earlier writes.
            if (closed()) {
                co_return;
            }
            const QString exported = co_await _identity->exportSecret();
            wendl::Future<void> saving =
                wendl::withTimeout(_identityPersistence->save(exported), kIdentityStoreLimit, *context_->platform.time);
            co_await saving;
            if (!closed()) {
                // Only a completed save opens the gate for persistIdentityNow() again.
                identityPersisted_ = true;
            }
        });
        co_await write;
    } catch (const std::exception &) {
        // Tried again by the next maintenance pass.
    }
}

wendl::Future<void> TransportStack::recoverIdentityPersistence()
{
    return _identityRecovery.run([this]() -> QCoro::Task<> {
        if (_recoverIdentity) {
            co_await _recoverIdentity();
        }
    });
}

QCoro::Task<> TransportStack::persistIdentity()
{
    if (_persistIdentity) {
        co_await _persistIdentity();
    }
}

// Waits for the shutdown, then for the write chain, then for the persistence object. The chain
// comes before the persistence because its steps are what start new saves there. Throws StateError
// when no shutdown has begun.
QCoro::Task<> TransportStack::settleIdentityStorage()
{
    const std::shared_ptr<TransportStack> self = shared_from_this();
    if (!_shutdown) {
        wendl::raise<wendl::StateError>("Transport must be shut down");
    }
    const wendl::Future<void> shutdown = *_shutdown;
    co_await shutdown.settled();
    {
        QCoro::Task<> step = settleFuture(_identityWrites.idle());
        co_await step;
    }
    if (_identityPersistence) {
        {
            QCoro::Task<> step = settleFuture(_identityPersistence->idle());
            co_await step;
        }
    }
}

void TransportStack::buildLan()
{
    wendl::LanTransportSetup setup;
    // Without the contact restriction this is simply whether communication is allowed. With the
    // restriction on, it also takes a running in-person addition to open the gate.
    setup.admissionGate = [this] {
        return communicationAllowed() && (!port_.restrictedContacts() || port_.inPersonAdditionActive());
    };
    // Under the restriction only recognised profiles are admitted, except during an in-person
    // addition, when the newcomer cannot be recognised yet.
    setup.peerAdmission = [this](wendl::PeerProfile profile) -> QCoro::Task<bool> {
        if (!port_.restrictedContacts() || port_.inPersonAdditionActive()) {
            co_return true;
        }
        co_return port_.recognized(profile).has_value();
    };
    setup.clock = [this] { return now(); };
    // No proof is built for a contact without consent and recognition, so the peer learns nothing
    // that would identify this node to it.
    setup.admissionProofBuilder = [this](QString contactId, QString alias,
                                         QByteArray hash) -> std::optional<wendl::Json> {
        if (!port_.consentedWithRecognition(contactId)) {
            return std::nullopt;
        }
        const std::optional<QCborMap> proof =
            wendl::LanDiscovery(*_discoveryIdentity).lanAdmission(contactId, alias, hash);
        return proof ? std::optional<wendl::Json>(lanAdmissionToMap(*proof)) : std::nullopt;
    };
    setup.sociableSessionFactory = [this] { return waves_->_createSociableSession(); };
    setup.discoveryProof = [this] { return currentDiscoveryProof(); };
    setup.privateIdentity = _identity.shared();
    setup.inPersonAdditionActive = [this] { return port_.inPersonAdditionActive(); };
    setup.recognised = [this](const wendl::PeerProfile &profile) { return port_.recognized(profile).has_value(); };
    setup.privateProfile = [this] { return port_.profile(); };
    // Asked for on each call, unlike the private identity above, because the discovery identity
    // can change while the transport lives.
    setup.publicIdentity = [this]() -> std::shared_ptr<const wendl::MeshIdentity> {
        return currentDiscoveryProof().identity;
    };
    setup.publicProfile = [this] { return port_.publicProfile(); };
    // Without consent the peer gets the public profile; with it, the private profile as prepared
    // for that one contact.
    setup.profileForPeer = [this](QString contactId) {
        if (!port_.consentedWithRecognition(contactId)) {
            return port_.publicProfile();
        }
        return wendl::LanDiscovery(*_discoveryIdentity).lanProfile(port_.profile(), contactId);
    };
    setup.admissionCheck = [this](QByteArray hash,
                                  wendl::Json admission) -> std::optional<wendl::LanDiscovery::LanAdmitted> {
        return wendl::LanDiscovery(*_discoveryIdentity)
            .verifyLanAdmission(hash, lanAdmissionFromMap(admission),
                                [this](const QString &contactId) { return port_.consentedWithRecognition(contactId); });
    };
    // In-person permission counts only for connections the user made: with an addition running,
    // automatic false passes true and automatic true passes false.
    setup.privatePeerCheck = [this](wendl::PeerProfile publicPeer, wendl::PeerProfile privateProfile,
                                    bool automatic) {
        return port_.verifyPrivatePeer(publicPeer, privateProfile, automatic,
                                       port_.inPersonAdditionActive() && !automatic);
    };
    setup.time = context_->platform.time;
    setup.interfaceAddresses = context_->platform.lanInterfaceAddresses;
    _lan.set(std::make_shared<wendl::LanTransport>(std::move(setup)));
}

void TransportStack::buildMesh()
{
    DatabaseService &database = *context_->dependencies.database;
    // The router gets plain pointers to these stores, so the stack must keep them for as long as
    // the router lives. They are declared before _mesh and are therefore destroyed after the
    // stack's hold on it.
    queueStore = std::make_unique<DatabaseMeshStore>(database);
    publicStore = std::make_unique<PublicMeshStore>(database);
    flagStore = std::make_unique<FeatureMeshStore>(QStringLiteral("area_flags"), database);
    updateStore = std::make_unique<FeatureMeshStore>(QStringLiteral("area_updates"), database);

    wendl::MeshRouterDeps deps;
    deps.localAddresses = [this] { return localAddresses.value(); };
    deps.areaVoiceAvailable = [this] { return port_.areaVoiceAvailable(); };
    deps.publicTunnelEgress = [this] { return tunnel_->publicEgress(); };
    deps.now = [this] { return now(); };
    deps.flagStore = flagStore.get();
    deps.identity = &_discoveryIdentity->current();
    deps.onData = [this](wendl::MeshPeer peer, QByteArray payload) {
        return port_.receiveMeshData(std::move(peer), std::move(payload));
    };
    deps.onLinkUnresponsive = [this](const QString &linkId) { onLinkDrop(linkId); };
    deps.onAreaPost = [this](const wendl::AreaPost &post) { return port_.receiveArea(post, true); };
    // The count goes to the port in every case. The message is marked as accepted by a relay only
    // when the post belongs to one, the service is open and a message service exists.
    deps.onCustody = [this](QString id, std::optional<QString> reference, int count) -> QCoro::Task<> {
        port_.recordCustody(id, reference, count);
        if (reference && !closed() && context_->dependencies.messages) {
            if (MessageService *messages = context_->dependencies.messages()) {
                const QString unique = *reference;
                co_await messages->recordRelayAcceptance(unique);
            }
        }
    };
    deps.onTalkieFloor = [this](const wendl::PeerProfile &profile, const wendl::TalkieFloorSignal &signal) {
        port_.observePublicTalkieFloor(profile, signal);
    };
    deps.ownProfile = [this] { return port_.publicProfile(); };
    deps.publicStore = publicStore.get();
    deps.contactId = [this](const wendl::PeerProfile &profile) -> std::optional<QString> {
        const std::optional<wendl::PeerProfile> contact = port_.recognized(profile);
        return contact ? std::optional<QString>(contact->id) : std::nullopt;
    };
    deps.ownRecipient = [this](const QString &id) { return _discoveryIdentity->recipient(id); };
    deps.queueStore = queueStore.get();
    deps.updateStore = updateStore.get();
    deps.time = context_->platform.time;
    _mesh.set(std::make_shared<wendl::MeshRouter>(std::move(deps)));
}

// Finds the owner of a silent link by its id: Bluetooth LE links go to the BLE transport, radio
// endpoints to the local sessions' nearby list, and any other id, even one that does not parse, is
// looked up among the open sessions. An unknown id is ignored.
void TransportStack::onLinkDrop(const QString &linkId)
{
    const std::optional<EndpointId> link = EndpointId::parse(linkId);
    if (link && link->isBle()) {
        // Empty until completeAssembly() has run, which comes after the router's start.
        if (BleMeshTransport *ble = _ble.get()) {
            // The transport and the id are passed as parameters, not captured: parameters are
            // copied into the coroutine's frame, while captures would die with the temporary
            // lambda at the end of this statement.
            wendl::runDetached(
                [](BleMeshTransport *ble, QString link) -> QCoro::Task<> {
                    try {
                        co_await ble->disconnectLink(link);
                    } catch (const std::exception &) {
                        // The link is gone either way.
                    }
                }(ble, linkId),
                QStringLiteral("BLE link drop"));
        }
    } else if (link && link->kind() == EndpointKind::radio) {
        local_->removeNearbyEndpoint(link->id());
    } else if (const auto found = local_->sessions().constFind(linkId);
               found != local_->sessions().cend() && *found) {
        (*found)->close(QString::fromLatin1(kLinkStopped));
    }
}

void TransportStack::readGroupCapabilities()
{
    const wendl::Json &metadata = _identity->metadata();
    port_.setGroupCapabilities(boolEntries(metadata, kGroupCapabilitiesKey),
                               boolEntries(metadata, kGroupMediaCapabilitiesKey));
}

QCoro::Task<> TransportStack::retireRecentAliases()
{
    const std::vector<const wendl::MeshIdentity *> retired = _discoveryIdentity->recentlyRetired();
    // With 11 retired aliases the first 8 are handled; with 3, all of them.
    const std::size_t count = std::min<std::size_t>(retired.size(), kMaxRetiredAliasesAtStart);
    for (std::size_t i = 0; i < count; ++i) {
        // Caught inside the loop, so one alias that fails does not keep the following ones from
        // being retired.
        try {
            co_await _mesh->retireAlias(*retired[i]);
        } catch (const std::exception &error) {
            log().warning(QStringLiteral("Alias could not be retired: ") + errorText(error));
        }
    }
}

} // namespace wendloper
