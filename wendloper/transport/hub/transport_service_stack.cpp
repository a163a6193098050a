// Building the protocol stack: identity, discovery identity, LAN transport, mesh router and its
// stores, group engine and Bluetooth LE, in the one fixed order; and keeping the identity secret
// stored.

#include "transport/hub/transport_service.h"

#include "service/storage/database_mesh_store.h"
#include "service/storage/feature_mesh_store.h"
#include "service/messaging/message_service.h"
#include "transport/bitchat/bitchat_tunnel.h"
#include "transport/hub/transport_service_state.h"
#include "transport/noise/mesh_noise_sessions.h"
#include "transport/local/lan_admission_map.h"
#include "transport/local/local_sessions.h"
#include "transport/sociable/wave_requests.h"
#include "transport/stack/transport_stack.h"
#include "transport/wire/endpoint_id.h"

#include "core/utf8.h"
#include "lan/lan_discovery.h"
#include "platform/secure_store.h"

#include <QCborValue>
#include <QPointer>

namespace wendloper {

namespace {

// Wraps an object owned elsewhere in a shared_ptr whose deleter does nothing. The real owner must
// keep the object alive longer than all copies of the pointer.
template<typename T>
std::shared_ptr<T> borrowed(T *value)
{
    return std::shared_ptr<T>(value, [](T *) {});
}

QString errorText(const std::exception &error)
{
    return QString::fromUtf8(error.what());
}

// Copies the text-keyed bool entries of a metadata map; anything else is skipped.
QMap<QString, bool> boolEntries(const wendl::Json &metadata, const char *key)
{
    // A missing key, or a value that is not an object, gives an empty map. From {"a": true, "b":
    // 1, "c": false} come a = true and c = false; b is left out.
    QMap<QString, bool> out;
    const auto found = metadata.find(key);
    if (found == metadata.end() || !found->is_object()) {
        return out;
    }
    for (auto entry = found->begin(); entry != found->end(); ++entry) {
        if (entry.value().is_boolean()) {
            out.insert(QString::fromStdString(entry.key()), entry.value().get<bool>());
        }
    }
    return out;
}

} // namespace

// Brings the stack up step by step, each step using what the ones before it stored in the state.
// Storage trouble and a failed group engine are absorbed on the way, while an error from the
// discovery identity or from starting the router leaves this method.
QCoro::Task<> TransportService::initialize()
{
    TransportServiceState &s = *state_;
    if (s.initializeStarted) {
        wendl::raise<wendl::StateError>(kTransportAlreadyInitialized);
    }
    // Set before the first suspension, so a second call is refused even while the first is still
    // waiting. It is not cleared here, so a failed run cannot be repeated on the same state.
    s.initializeStarted = true;

    // 1-4: preferences, clock, Noise policies, identity persistence.
    s._identityReady = false;
    s._preferences.set(borrowed(s._dependencies.preferences));
    s.clock = std::make_unique<wendl::ProtocolClock>(*s.platform.time);
    noise_->initialize();
    // The two callbacks keep this raw pointer, so the platform's store must outlive the
    // persistence object.
    wendl::SecureStore *store = s.platform.secureStore;
    s._identityPersistence = std::make_shared<wendl::IdentityPersistence>(
        [store]() { return store->read(QString::fromLatin1(wendl::IdentityPersistence::storageKey)); },
        [store](QString secret) {
            return store->write(QString::fromLatin1(wendl::IdentityPersistence::storageKey), std::move(secret));
        });

    // 5-6: the private identity and its persistence callbacks.
    co_await loadIdentity();
    // Assigned only now that an identity exists. recoverIdentityPersistence does nothing while
    // _recoverIdentity is empty, so no recovery can run before this point.
    s._persistIdentity = [this]() { return persistIdentityNow(); };
    s._recoverIdentity = [this]() { return recoverIdentityNow(); };
    s.identityConflict = false;

    // 7: the discovery identity; every change of it rewrites the identity secret.
    std::weak_ptr<TransportServiceState> weak = state_;
    // The state is tested through the weak pointer before the service is touched, because the
    // discovery identity may call this late. The write goes through _identityWrites, as do the
    // first save and the recovery write.
    wendl::DiscoveryIdentity::PersistOperation changed = [this, weak]() -> QCoro::Task<void> {
        if (weak.expired()) {
            co_return;
        }
        wendl::Future<void> step = appendLogged(state_->_identityWrites, log(), QStringLiteral("Identity write"),
                                                [this]() { return persistIdentityNow(); });
        co_await step;
    };
    std::unique_ptr<wendl::DiscoveryIdentity> discovery =
        co_await wendl::DiscoveryIdentity::create(*s._identity, s.clock->nowFunction(), std::move(changed));
    s._discoveryIdentity.set(std::shared_ptr<wendl::DiscoveryIdentity>(std::move(discovery)));

    // 8-10: contacts, pins and the consent deadlines they had.
    const wendl::DiscoveryIdentity &identity = *s._discoveryIdentity;
    // Pins become the verified fingerprints and contact keys the known ones; both maps are handed
    // over in a single call.
    QMap<QString, QString> verified;
    for (const auto &[peer, fingerprint] : identity.pins()) {
        verified.insert(peer, fingerprint);
    }
    QMap<QString, QString> known;
    for (const auto &[peer, fingerprint] : identity.contactKeys()) {
        known.insert(peer, fingerprint);
    }
    contacts_->restoreIdentities(known, verified);
    // Consent comes back only for contacts that have a deadline and are still allowed recognition.
    // The loop runs over the contact keys, so a peer that has a pin but no contact key gets no
    // consent here.
    for (const QString &peer : known.keys()) {
        const std::optional<wendl::Timestamp> deadline = identity.recognitionDeadline(peer);
        if (deadline && identity.allowsRecognition(peer)) {
            contacts_->setConsentUntil(peer, *deadline);
        }
    }
    // Stays false until contacts and their consent are back, so whoever reads it never sees a
    // ready identity with an empty contact list.
    s._identityReady = true;
    s.currentAlias = identity.current().id();

    // 11-16: LAN transport, mesh router, group capabilities and the group engine.
    buildLan();
    // Needs the discovery identity from step 7, because the router setup takes a pointer to its
    // current alias.
    buildMesh();
    readGroupCapabilities();
    // Handles its own errors: without a group engine the transport still comes up.
    co_await startGroups();

    // 17-19: the router starts (its failure fails initialize) and retires the recent aliases.
    co_await s._mesh->start();
    // Comes after the start because the router is what retires the aliases. A failure for one of
    // them is logged and does not stop initialize.
    co_await retireRecentAliases();
    s._meshStarted = true;
    const std::vector<wendl::AreaFlag> flags = s._mesh->areaFlags();
    s.areaFlags = QList<wendl::AreaFlag>(flags.begin(), flags.end());

    // 20-23: Bluetooth LE, the diagnostics hook and, after registration, the stack's subscriptions.
    stack_->completeAssembly();
}

// Ends with an identity in the state or with an exception. A stored secret is restored; an empty
// store leads to a new identity that is saved at once; a store that fails or takes longer than
// kIdentityStoreLimit leads to an identity that is not saved for now.
QCoro::Task<> TransportService::loadIdentity()
{
    TransportServiceState &s = *state_;
    wendl::TimeSource &time = *s.platform.time;
    try {
        wendl::Future<std::optional<QString>> reading =
            wendl::withTimeout(s._identityPersistence->load(), kIdentityStoreLimit, time);
        const std::optional<QString> secret = co_await reading;
        std::unique_ptr<wendl::MeshIdentity> identity;
        if (secret) {
            identity = co_await wendl::MeshIdentity::restore(*secret);
        } else {
            identity = co_await wendl::MeshIdentity::create();
        }
        s._identity.set(std::shared_ptr<wendl::MeshIdentity>(std::move(identity)));
        // Set before the first save. If that save fails, the identity just made stays in use and
        // the fallback at the end does not replace it.
        s._identityLoaded = true;
        if (!secret) {
            // The secret is exported inside the queued step, and the wait below makes a failed
            // save land in the catch block like a failed load.
            wendl::Future<void> saving =
                s._identityWrites.run<void>([this]() -> QCoro::Task<> {
                    const QString exported = co_await state_->_identity->exportSecret();
                    wendl::Future<void> write = wendl::withTimeout(state_->_identityPersistence->save(exported),
                                                                   kIdentityStoreLimit, *state_->platform.time);
                    co_await write;
                });
            co_await saving;
        }
    } catch (const std::exception &error) {
        // This flag keeps persistIdentityNow from writing and lets recoverIdentityNow try. An
        // identity made because the store could not be read therefore does not overwrite the one
        // that may be stored there.
        s.identityPersisted = false;
        log().warning(QStringLiteral("Identity storage unavailable: ") + errorText(error));
    }
    // Reached without an identity only when loading, restoring or creating one threw. This
    // creation is outside the try block, so its failure ends initialize.
    if (!s._identityLoaded) {
        std::unique_ptr<wendl::MeshIdentity> fresh = co_await wendl::MeshIdentity::create();
        s._identity.set(std::shared_ptr<wendl::MeshIdentity>(std::move(fresh)));
        s._identityLoaded = true;
    }
}

// Writes the current identity, but only while the store is known to work. Once identityPersisted
// is false it returns at once, and writing resumes after recoverIdentityNow has succeeded.
QCoro::Task<> TransportService::persistIdentityNow()
{
    std::shared_ptr<TransportServiceState> s = state_;
    if (!s->identityPersisted.value() || closed()) {
        co_return;
    }
    try {
        const QString exported = co_await s->_identity->exportSecret();
        wendl::Future<void> write =
            wendl::withTimeout(s->_identityPersistence->save(exported), kIdentityStoreLimit, *s->platform.time);
        co_await write;
    } catch (const std::exception &error) {
        // A failure after closing is ignored; before that it switches saving off until recovery.
        if (!closed()) {
            s->identityPersisted = false;
            log().warning(QStringLiteral("Identity could not be saved: ") + errorText(error));
        }
    }
}

// Tries to get back to a stored identity after a storage failure. It reads first and writes only
// if the store is empty or holds the identity in use. With nothing to recover, or after a
// conflict, it returns without touching the store.
QCoro::Task<> TransportService::recoverIdentityNow()
{
    std::shared_ptr<TransportServiceState> s = state_;
    if (closed() || s->identityPersisted.value() || s->identityConflict) {
        co_return;
    }
    try {
        wendl::Future<std::optional<QString>> reading =
            wendl::withTimeout(s->_identityPersistence->load(), kIdentityStoreLimit, *s->platform.time);
        const std::optional<QString> secret = co_await reading;
        if (closed()) {
            co_return;
        }
        if (secret) {
            std::unique_ptr<wendl::MeshIdentity> stored = co_await wendl::MeshIdentity::restore(*secret);
            // Once this conflict is noted, later passes stop at the first check, since only
            // initialize resets the flag. The service goes on with the identity it has, unsaved.
            if (stored->id() != s->_identity->id()) {
                // A different identity is stored: it is never overwritten.
                s->identityConflict = true;
                log().warning(QStringLiteral("Stored identity differs from the one in use"));
                co_return;
            }
        }
        // The step may have to wait its turn, so it checks for closing again and exports the
        // secret only when it runs. Capturing s keeps the state alive until then.
        wendl::Future<void> write = s->_identityWrites.run<void>([this, s]() -> QCoro::Task<> {
            if (closed()) {
                co_return;
            }
            const QString exported = co_await s->_identity->exportSecret();
            wendl::Future<void> saving =
                wendl::withTimeout(s->_identityPersistence->save(exported), kIdentityStoreLimit, *s->platform.time);
            co_await saving;
            if (!closed()) {
                // Set only after the save has finished; from here on persistIdentityNow writes
                // again.
                s->identityPersisted = true;
            }
        });
        co_await write;
    } catch (const std::exception &) {
        // Tried again by the next maintenance pass.
    }
}

// Runs the recovery through _identityRecovery. The callback is looked up when the step runs, and
// an empty one makes the step a no-op.
wendl::Future<void> TransportService::recoverIdentityPersistence()
{
    return state_->_identityRecovery.run([this]() -> QCoro::Task<> {
        if (state_->_recoverIdentity) {
            co_await state_->_recoverIdentity();
        }
    });
}

// The LAN callbacks use this before they treat a peer as a contact: for building an admission
// proof, for choosing which profile to show and for verifying an admission. Consent alone is not
// enough.
bool TransportService::consentedWithRecognition(const QString &peerId) const
{
    return hasConversationConsent(peerId) && recognitionEnabled(peerId);
}

// Most of the setup is callbacks that ask the service at the time of the call, so a change of
// consent, alias or restriction takes effect without building the transport again.
void TransportService::buildLan()
{
    TransportServiceState &s = *state_;
    wendl::LanTransportSetup setup;
    // Without permission to communicate the gate is shut in every case. With it, restricted
    // contacts shut the gate too, except while an in-person addition is active.
    setup.admissionGate = [this] {
        return state_->_dependencies.login->communicationAllowed() &&
               (!restrictedContacts() || inPersonAdditionActive());
    };
    // The gate above looks at the service as a whole, this at a single peer: under restriction,
    // and with no in-person addition active, only a recognized profile gets in.
    setup.peerAdmission = [this](wendl::PeerProfile profile) -> QCoro::Task<bool> {
        if (!restrictedContacts() || inPersonAdditionActive()) {
            co_return true;
        }
        co_return _recognized(profile).has_value();
    };
    setup.clock = [this] { return nowFromRouter(); };
    // No proof is built for a contact without consent and recognition; the transport gets nullopt
    // instead.
    setup.admissionProofBuilder = [this](QString contactId, QString alias,
                                         QByteArray hash) -> std::optional<wendl::Json> {
        if (!consentedWithRecognition(contactId)) {
            return std::nullopt;
        }
        const std::optional<QCborMap> proof =
            wendl::LanDiscovery(*state_->_discoveryIdentity).lanAdmission(contactId, alias, hash);
        return proof ? std::optional<wendl::Json>(lanAdmissionToMap(*proof)) : std::nullopt;
    };
    setup.sociableSessionFactory = [this] { return waves_->_createSociableSession(); };
    setup.discoveryProof = [this] { return _currentDiscoveryProof(); };
    setup.privateIdentity = s._identity.shared();
    setup.inPersonAdditionActive = [this] { return inPersonAdditionActive(); };
    setup.recognised = [this](const wendl::PeerProfile &profile) { return _recognized(profile).has_value(); };
    setup.privateProfile = [this] { return _profile(); };
    setup.publicIdentity = [this]() -> std::shared_ptr<const wendl::MeshIdentity> {
        return _currentDiscoveryProof().identity;
    };
    setup.publicProfile = [this] { return _publicProfile(); };
    // A contact without consent or recognition is shown the public profile. The others get one
    // derived from the private profile for that contact.
    setup.profileForPeer = [this](QString contactId) {
        if (!consentedWithRecognition(contactId)) {
            return _publicProfile();
        }
        return wendl::LanDiscovery(*state_->_discoveryIdentity).lanProfile(_profile(), contactId);
    };
    // The consent check is passed in as a function because the contact id is known only once the
    // admission is being verified.
    setup.admissionCheck = [this](QByteArray hash,
                                  wendl::Json admission) -> std::optional<wendl::LanDiscovery::LanAdmitted> {
        return wendl::LanDiscovery(*state_->_discoveryIdentity)
            .verifyLanAdmission(hash, lanAdmissionFromMap(admission),
                                [this](const QString &contactId) { return consentedWithRecognition(contactId); });
    };
    // The last argument is true only for a check that is not automatic, made while an in-person
    // addition is active. With automatic set it is false even during such an addition.
    setup.privatePeerCheck = [this](wendl::PeerProfile publicPeer, wendl::PeerProfile privateProfile,
                                    bool automatic) {
        return _verifyPrivatePeer(publicPeer, privateProfile, automatic, inPersonAdditionActive() && !automatic);
    };
    setup.time = s.platform.time;
    setup.interfaceAddresses = s.platform.lanInterfaceAddresses;
    s._lan.set(std::make_shared<wendl::LanTransport>(std::move(setup)));
}

// Creates the four stores first, because the router gets raw pointers to them. They belong to the
// state and must stay there for as long as the router uses them.
void TransportService::buildMesh()
{
    TransportServiceState &s = *state_;
    DatabaseService &database = *s._dependencies.database;
    s.queueStore = std::make_unique<DatabaseMeshStore>(database);
    s.publicStore = std::make_unique<PublicMeshStore>(database);
    s.flagStore = std::make_unique<FeatureMeshStore>(QStringLiteral("area_flags"), database);
    s.updateStore = std::make_unique<FeatureMeshStore>(QStringLiteral("area_updates"), database);

    wendl::MeshRouterDeps deps;
    deps.localAddresses = [this] { return state_->localAddresses.value(); };
    // The endpoint may be missing and its enabled function may be unset; either one means area
    // voice is not available.
    deps.areaVoiceAvailable = [this] {
        const std::shared_ptr<AreaVoiceEndpoint> &endpoint = state_->areaVoiceEndpoint();
        return areaVoicePermitted() && endpoint && endpoint->enabled && endpoint->enabled();
    };
    deps.publicTunnelEgress = [this] {
        return tunnel_->publicEgress();
    };
    deps.now = [this] { return nowFromRouter(); };
    deps.flagStore = s.flagStore.get();
    deps.identity = &s._discoveryIdentity->current();
    deps.onData = [this](wendl::MeshPeer peer, QByteArray payload) { return routes_->_onMeshData(peer, payload); };
    deps.onLinkUnresponsive = [this](const QString &linkId) { onLinkDrop(linkId); };
    deps.onAreaPost = [this](const wendl::AreaPost &post) { return _receiveArea(post); };
    // A custody report goes one of two ways. Without a reference, onCustody counts it for an area
    // post; with one, onCustody returns at once and the message service records that a relay
    // accepted the message.
    deps.onCustody = [this](QString id, std::optional<QString> reference, int count) -> QCoro::Task<> {
        onCustody(id, reference, count);
        if (reference && !closed() && state_->_dependencies.messages) {
            if (MessageService *messages = state_->_dependencies.messages()) {
                const QString unique = *reference;
                co_await messages->recordRelayAcceptance(unique);
            }
        }
    };
    // Signals are dropped if area voice is not permitted, the author is blocked or the floor
    // stream is not open. Those that pass are published under "public", while group signals from
    // startGroups carry "group:" and the group id.
    deps.onTalkieFloor = [this](const wendl::PeerProfile &profile, const wendl::TalkieFloorSignal &signal) {
        if (areaVoicePermitted() && !_blocked(areaAuthorId(profile)) && state_->_talkieFloorOpen) {
            state_->_talkieFloorObservations.publish(
                wendl::TalkieFloorObservation{QStringLiteral("public"), profile.id, profile.name, signal});
        }
    };
    deps.ownProfile = [this] { return _publicProfile(); };
    deps.publicStore = s.publicStore.get();
    deps.contactId = [this](const wendl::PeerProfile &profile) -> std::optional<QString> {
        const std::optional<wendl::PeerProfile> contact = _recognized(profile);
        return contact ? std::optional<QString>(contact->id) : std::nullopt;
    };
    // Can return null for an id the discovery identity does not know, as identityFor above in the
    // send path also expects.
    deps.ownRecipient = [this](const QString &id) { return state_->_discoveryIdentity->recipient(id); };
    deps.queueStore = s.queueStore.get();
    deps.updateStore = s.updateStore.get();
    deps.time = s.platform.time;
    s._mesh.set(std::make_shared<wendl::MeshRouter>(std::move(deps)));
}

// Keeps relay counts only for posts that are on the area board now. With posts a and c on the
// board and counts {a: 2, b: 1}, a report of 3 for c gives {a: 2, c: 3}: b is dropped because its
// post is gone.
void TransportService::onCustody(const QString &id, const std::optional<QString> &reference, int count)
{
    if (closed() || reference) {
        return;
    }
    const QList<wendl::AreaPost> posts = state_->areaPosts.value();
    // Updates have ids of their own and are relayed separately, so they count as current next to
    // the post they belong to.
    QSet<QString> current;
    for (const wendl::AreaPost &post : posts) {
        current.insert(post.id());
        for (const wendl::AreaPost &update : post.updates()) {
            current.insert(update.id());
        }
    }
    // A report for an unknown id changes nothing, and old entries are not cleared on this occasion
    // either.
    if (!current.contains(id)) {
        return;
    }
    QMap<QString, int> custody = state_->_areaCustody.value();
    // erase returns the following entry, so the loop header must not advance the iterator itself.
    for (auto entry = custody.begin(); entry != custody.end();) {
        entry = current.contains(entry.key()) ? std::next(entry) : custody.erase(entry);
    }
    custody.insert(id, count);
    // The work is done on a copy and assigned once, so no one sees a half-cleaned map.
    state_->_areaCustody = custody;
}

// Ends a link the router reports as unresponsive, in the way its kind needs: a BLE link is
// disconnected, a radio endpoint removed, and any other id, even one that does not parse, is
// looked up among the local sessions. An id found nowhere is ignored.
void TransportService::onLinkDrop(const QString &linkId)
{
    TransportServiceState &s = *state_;
    const std::optional<EndpointId> link = EndpointId::parse(linkId);
    if (link && link->isBle()) {
        if (BleMeshTransport *ble = stack_->ble()) {
            // The router's callback is not a coroutine, so the disconnect runs on its own. The
            // transport and link id are passed as arguments, not captured, because arguments are
            // kept in the coroutine frame while captures would end with the temporary lambda.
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
        removeNearbyEndpoint(link->id());
    } else if (const auto found = localSessions_->sessions().constFind(linkId);
               found != localSessions_->sessions().cend() && *found) {
        (*found)->close(QString::fromLatin1(kLinkStopped));
    }
}

// Both maps come from the metadata of the private identity, so this must run after loadIdentity.
// An entry that was never stored leaves its map empty.
void TransportService::readGroupCapabilities()
{
    TransportServiceState &s = *state_;
    const wendl::Json &metadata = s._identity->metadata();
    s.groupCapabilities = boolEntries(metadata, kGroupCapabilitiesKey);
    s.groupMediaCapabilities = boolEntries(metadata, kGroupMediaCapabilitiesKey);
}

// Builds the engine's callbacks, creates the engine and starts it. An exception on the way is
// logged and leaves the service running with groupsAvailable false and an empty group list.
QCoro::Task<> TransportService::startGroups()
{
    TransportServiceState &s = *state_;
    s.groupStore = std::make_unique<GroupDatabaseStore>(
        *s._dependencies.database, [this] { return state_->_dependencies.login->deviceId(); });
    try {
        GroupEngineValues values;
        values.groupAllowed = [this](const wendl::PrivateGroup &group) {
            return state_->_dependencies.login->communicationAllowed() && _groupPermitted(group);
        };
        values.peerRevision = [this](const QString &peer) { return contacts_->accessRevision(peer); };
        // Copies the engine's list and quarantine flag into the state, reading the engine through
        // the state. The engine must therefore be stored there before it can report a change.
        values.groupsChanged = [this] {
            TransportGroupEngine &engine = *state_->groupEngine;
            state_->groups = engine.groups();
            state_->groupsQuarantined = engine.hasQuarantinedData();
        };
        values.groupContacts = [this] { return groupContacts(); };
        values.privateIdentity = s._identity.shared();
        values.blocked = [this](const QString &peer) { return _blocked(peer); };
        values.ownProfile = [this] { return _profile(); };
        values.now = [this] { return nowFromRouter(); };
        values.reportError = [this](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception &e) {
                log().warning(QStringLiteral("Group engine: ") + errorText(e));
            }
        };
        values.groupReceived = s._dependencies.onGroupReceived;
        values.talkieFloorObserved = [this](const QString &groupId, const wendl::PeerProfile &profile,
                                            const wendl::TalkieFloorSignal &signal) {
            if (closed() || !state_->_talkieFloorOpen) {
                return;
            }
            state_->_talkieFloorObservations.publish(wendl::TalkieFloorObservation{
                QStringLiteral("group:") + groupId, profile.id, profile.name, signal});
        };
        // A contact counts as reachable if it is ready now or if a sealed packet can be queued for
        // it until later.
        values.reachableGroupContacts = [this] {
            QList<wendl::PeerProfile> reachable;
            for (const wendl::PeerProfile &contact : groupContacts()) {
                if (isSecureReady(contact.id) || canQueueSealed(contact.id)) {
                    reachable.append(contact);
                }
            }
            return reachable;
        };
        values.accessGeneration = [this] { return contacts_->accessGeneration(); };
        // Each frame asks for a receipt, so the engine's wait covers delivery and not just the
        // handover. In _sendEnvelope a group frame skips the fast lane and the tunnel, which
        // leaves the committed channel or the mesh.
        values.send = [this](QString peerId, QByteArray bytes, wendl::TransmissionPriority priority) -> QCoro::Task<> {
            GroupFrame frame = GroupFrame::fromFrame(wendl::utf8::decode(bytes));
            EnvelopeOptions options;
            options.waitForReceipt = true;
            options.priority = priority;
            co_await sendEnvelope(peerId, std::move(frame), options);
        };
        // False tells the engine that nothing was sent because the peer has a native route or no
        // tunnel writer is available. True comes only after the tunnel send has finished; a failed
        // send raises instead.
        values.sendBitchatTunnel = [this](QString peerId, QByteArray bytes, wendl::TransmissionPriority priority,
                                          GroupEngineValues::CurrencyCheck current) -> QCoro::Task<bool> {
            std::optional<BitchatTunnelWriter> writer = tunnel_->_bitchatTunnelWriter(peerId);
            if (tunnel_->_hasNativeTunnelAlternative(peerId) || !writer) {
                co_return false;
            }
            const QByteArray framed = GroupFrame::fromFrame(wendl::utf8::decode(bytes)).encode();
            co_await tunnel_->_sendBitchatTunnel(peerId, framed, priority, std::move(*writer), std::nullopt,
                                        std::move(current));
            co_return true;
        };
        values.sendTransient = [this](QString peerId, QByteArray bytes,
                                      GroupEngineValues::CurrencyCheck current) -> QCoro::Task<> {
            const QByteArray framed = GroupFrame::fromFrame(wendl::utf8::decode(bytes)).encode();
            co_await routes_->_sendTransientApplication(peerId, framed, current);
        };
        values.store = s.groupStore.get();

        // A platform without an engine factory and a factory that returns null end the same way,
        // with the error raised below and caught in this method.
        std::unique_ptr<TransportGroupEngine> engine =
            s.platform.groupEngines ? s.platform.groupEngines(std::move(values)) : nullptr;
        if (!engine) {
            wendl::raise<wendl::StateError>(kGroupsUnavailable);
        }
        // Stored before start, because groupsChanged may be called while the engine is starting
        // and looks for it in the state.
        s.groupEngine.set(std::shared_ptr<TransportGroupEngine>(std::move(engine)));
        co_await s.groupEngine->start();
        // Read once more after the start, so the state is right even if the engine reported no
        // change. groupsAvailable follows last, when list and flag are already in place.
        s.groups = s.groupEngine->groups();
        s.groupsQuarantined = s.groupEngine->hasQuarantinedData();
        s.groupsAvailable = true;
    } catch (const std::exception &error) {
        s.groupsAvailable = false;
        s.groups = QList<PrivateGroup>();
        log().warning(QStringLiteral("Groups unavailable: ") + errorText(error));
    }
}

// Retires at most kMaxRetiredAliasesAtStart aliases, taken from the front of the list, so that
// start-up does not grow with a long one; a shorter list is handled in full.
QCoro::Task<> TransportService::retireRecentAliases()
{
    TransportServiceState &s = *state_;
    const std::vector<const wendl::MeshIdentity *> retired = s._discoveryIdentity->recentlyRetired();
    const std::size_t count = std::min<std::size_t>(retired.size(), kMaxRetiredAliasesAtStart);
    for (std::size_t i = 0; i < count; ++i) {
        // Each alias has its own try block, so one that fails is logged and the next is still
        // retired.
        try {
            co_await s._mesh->retireAlias(*retired[i]);
        } catch (const std::exception &error) {
            log().warning(QStringLiteral("Alias could not be retired: ") + errorText(error));
        }
    }
}

} // namespace wendloper
