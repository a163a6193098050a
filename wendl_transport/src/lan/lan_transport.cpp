/*
 * Turns LAN sockets into secure sessions and owns them until they have fully closed. Outgoing
 * sockets come through connectTo(), incoming ones from the main host or an invitation host, and
 * all meet in attach(), which applies the limits, checks admission, builds the session and starts
 * it. A link counts in prefixes while its first message is awaited, then its session moves to
 * live, and on closing to closing and dying. The public LanTransport methods hold the shared State
 * across their awaits, so work under way survives the transport object. Since disposal, a pause or
 * the end of an invitation can happen at any suspension, such conditions are tested again
 * afterwards.
 */
#include "lan/lan_transport.h"

#include "codec/binary_codec.h"
#include "core/errors.h"
#include "identity/mesh_identity.h"
#include "lan/app_invitation.h"
#include "lan/lan_address_policy.h"
#include "lan/lan_hosting_pause.h"
#include "lan/lan_log.h"
#include "lan/lan_transport_p.h"
#include "lan/lan_web_socket.h"

#include <QTcpSocket>
#include <QWebSocket>

namespace wendl {

namespace {

// The session's close callback. The link may already be deleted when the session gets to closing,
// in which case there is nothing to do.
QCoro::Task<> closeLink(QPointer<LanSocketLink> link)
{
    if (link) {
        link->closeSocket();
    }
    co_return;
}

// Sends the close code first, so the other side learns the reason, and then raises for the local
// caller.
[[noreturn]] void tooMany(LanSocketLink &link)
{
    link.closeSocket(4008, QStringLiteral("Session limit"));
    raise<StateError>("Too many connections");
}

bool isInvitation(const LanTransport::Attach &attach)
{
    return attach.invitationHost || attach.invitationQr;
}

using Weak = std::weak_ptr<LanTransport::State>;
using Slot = std::shared_ptr<QPointer<SecureSession>>;

// Decides on the peer's public profile during the handshake. In order: the proof must belong to
// this peer, the setup must permit it, an invitation must still be claimable, and a stranger needs
// a free pairing place. A refusal at any step returns false.
QCoro::Task<bool> admitPeerStep(Weak weak, std::optional<LanDiscovery::LanAdmitted> record,
                                std::function<bool()> invitationLive, QPointer<LanInvitationHost> host,
                                bool invitationAttempt, Slot slot, PeerProfile peer)
{
    auto state = weak.lock();
    SecureSession *session = slot->data();
    if (!state || !session) {
        co_return false;
    }
    const bool wave = session->wavePending() || session->waveReady() || session->peerWaveBand().has_value();
    // The recognition proof was made for one alias, so another identity may not use it. A wave
    // session is exempt, as it does not rest on that proof.
    if (!wave && record && peer.id != record->alias) {
        co_return false;
    }
    const bool permitted = co_await state->setup.peerAdmission(peer);
    // Read again from the slot, because the session may have closed or been deleted while the
    // permission was being decided.
    session = slot->data();
    if (!permitted || !session || session->state() == SessionState::closed || !invitationLive()) {
        co_return false;
    }
    // Claimed only after the checks above, so a peer that is not permitted does not use up the
    // invitation.
    if (host && !host->claim(*session)) {
        co_return false;
    }
    // The peer has passed admission, so it stops counting towards the limits on pending incoming
    // sessions.
    state->unadmitted.erase(session);
    // Only a recognised peer outside an invitation and a wave skips the stranger limit. An
    // invitation or wave session takes a pairing place even if the peer is recognised.
    if (!invitationAttempt && !wave && state->setup.recognised(peer)) {
        co_return true;
    }
    if (qsizetype(state->strangers.size()) >= LanTransport::maxStrangersPairing) {
        co_return false;
    }
    state->strangers.insert(session);
    co_return true;
}

// The second admission step, on the private profile. The invitation and its claim must hold both
// before and after the check, since either can end while it is suspended.
QCoro::Task<bool> privatePeerStep(Weak weak, std::function<bool()> invitationLive, QPointer<LanInvitationHost> host,
                                  std::optional<QString> contactId, Slot slot, PeerProfile publicPeer,
                                  PeerProfile privateProfile, bool flag)
{
    auto state = weak.lock();
    SecureSession *session = slot->data();
    auto holds = [&] { return invitationLive() && (!host || host->claimCurrent(slot->data())); };
    if (!state || !session || !holds()) {
        co_return false;
    }
    // When the contact is known beforehand, from the caller or from the admission proof, the
    // private identity must be that contact.
    if (contactId && privateProfile.id != *contactId) {
        co_return false;
    }
    // The check itself decides whether the open addition window lets a stranger in.
    const std::optional<bool> answer =
        co_await state->setup.privatePeerCheck(std::move(publicPeer), std::move(privateProfile), flag);
    // No answer from the check counts as a yes; only an explicit false refuses.
    co_return answer.value_or(true) && holds();
}

// Serves the main host. The discovery document is answered before the caller's content is
// consulted, so it is there even without a content callback, and it gives out just the public id.
// A disposed or paused transport serves nothing.
QCoro::Task<std::optional<LanContent>> mainContent(Weak weak, LanHost::Content content, QUrl uri)
{
    auto state = weak.lock();
    if (!state || state->disposed || state->pauseOwner) {
        co_return std::nullopt;
    }
    if (uri.path() == QLatin1String("/wendl/discovery")) {
        Json document = Json::object();
        document["id"] = state->setup.publicIdentity()->id().toStdString();
        co_return LanContent{QByteArray::fromStdString(document.dump()), QStringLiteral("application/json")};
    }
    if (!content) {
        co_return std::nullopt;
    }
    co_return co_await content(std::move(uri));
}

// Runs detached, with no caller to receive an error, so refusals of the WendlError kind end here
// as a log line. Holding the state by shared pointer keeps it alive for the whole session start.
QCoro::Task<> acceptMain(std::shared_ptr<LanTransport::State> state, std::unique_ptr<LanSocketLink> link,
                         LanTransport::Attach attach)
{
    try {
        co_await state->attach(std::move(link), std::move(attach));
    } catch (const WendlError &error) {
        qCDebug(lanLog).noquote() << "LAN socket refused:" << error.message();
    }
}

QCoro::Task<> closeMainHost(std::shared_ptr<LanTransport::State> state)
{
    // Moved out before the close, so the transport has no main host from this point on, while the
    // local pointer keeps the object alive until its close completes.
    std::unique_ptr<LanHost> host = std::move(state->host);
    if (host) {
        Future<void> closed = host->close();
        co_await closed;
    }
}

QCoro::Task<> closeInvitationHost(std::shared_ptr<LanTransport::State> state)
{
    if (state->invitation) {
        Future<void> closed = state->invitation->close();
        co_await closed;
    }
}

QCoro::Task<> cancelAndCloseSessions(std::shared_ptr<LanTransport::State> state)
{
    // Goes through a copy: cancelling fails the first message, and the attach() waiting for it
    // then erases its own entry from prefixes.
    for (auto &[link, source] : std::map<LanSocketLink *, QString>(state->prefixes)) {
        link->cancel();
    }
    // Closing one session can change live or destroy another session, so the sessions are
    // collected as guarded pointers first.
    std::vector<QPointer<SecureSession>> open;
    for (auto &[session, entry] : state->live) {
        open.emplace_back(session);
    }
    for (const QPointer<SecureSession> &session : open) {
        if (session) {
            session->close();
        }
    }
    // Sessions that were closing before this call are waited for too. The entry is erased by a
    // callback on the same future; the extra step lets that callback run, so the loop does not
    // meet the same settled entry again.
    while (!state->closing.empty()) {
        Future<void> next = state->closing.begin()->second;
        co_await next.settled();
        co_await afterCurrentStep();
    }
}

// Hosts an invitation on behalf of a pause. The token is passed on as the temporary owner, by
// which the transport tells the holder of the pause from everyone else.
QCoro::Task<LanInvitationHost *> hostUnder(Weak weak, LanTransport::Owner token,
                                           std::shared_ptr<AppInvitation> invitation,
                                           std::optional<QSet<QString>> bind, LanHost::Content content,
                                           LanTransport::CurrentOverride current, LanHost::StreamContent stream)
{
    auto state = weak.lock();
    if (!state) {
        raise<StateError>("Local invitation unavailable");
    }
    co_return co_await state->hostInvitation(token, std::move(invitation), std::move(bind), std::move(content),
                                             std::move(current), std::move(stream));
}

} // namespace

// Runs the actions one after another and always reaches the last: an error is kept, the rest still
// run, and the first error is rethrown at the end. Taking the vector by value keeps the lambdas,
// and so their captures, alive while their coroutines are suspended.
QCoro::Task<> closeAll(std::vector<std::function<QCoro::Task<>()>> actions)
{
    std::exception_ptr first;
    for (auto &action : actions) {
        try {
            co_await action();
        } catch (...) {
            if (!first) {
                first = std::current_exception();
            }
        }
    }
    if (first) {
        std::rethrow_exception(first);
    }
}

LanTransport::State::~State() = default;

// Tells whether anything is in use, including sessions still closing and links awaiting a first
// message. A main host that is merely listening does not count; only its requests in progress do.
bool LanTransport::State::hasConnections() const
{
    return outgoing > 0 || (host && host->requestsInProgress() > 0) || (invitation && !invitation->isClosed()) ||
           !live.empty() || !closing.empty() || !prefixes.empty() || !unadmitted.empty();
}

// Opens a client socket within connectTimeout and hands it to attach(). The outgoing counter
// covers the whole time, so hasConnections() is true while the socket is opening and not yet in
// any of the maps.
QCoro::Task<SecureSession *> LanTransport::State::connectTo(QUrl uri, Attach options)
{
    auto self = shared_from_this();
    if (disposed || pauseOwner) {
        raise<StateError>("Local connection unavailable");
    }
    if (options.invitationCurrent && !options.invitationCurrent()) {
        raise<StateError>("Local invitation ended");
    }
    // Each way out from here must lower the counter exactly once: the failed opening below, or the
    // common path after attach().
    ++outgoing;
    LanWebSocket *socket = LanWebSocket::client(uri);
    auto link = std::make_unique<LanSocketLink>(socket, true);
    Completer<void> ready;
    QObject::connect(socket, &LanWebSocket::connected, link.get(), [ready]() mutable {
        // Both signals can fire in one lifetime, connected and later disconnected, so only the
        // first may settle the completer.
        if (!ready.isCompleted()) {
            ready.complete();
        }
    });
    QObject::connect(socket, &LanWebSocket::disconnected, link.get(), [ready]() mutable {
        if (!ready.isCompleted()) {
            ready.fail(StateError(QStringLiteral("Connection closed")));
        }
    });
    socket->open(uri);
    std::exception_ptr error;
    try {
        Future<void> opened = withTimeout(ready.future(), connectTimeout, *setup.time,
                                          QStringLiteral("Connection timed out"));
        co_await opened;
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        --outgoing;
        link->closeSocket();
        std::rethrow_exception(error);
    }
    SecureSession *session = nullptr;
    try {
        // The transport may have been disposed or paused, or the invitation ended, while the
        // socket was opening.
        if (disposed || pauseOwner || (options.invitationCurrent && !options.invitationCurrent())) {
            raise<StateError>("Local connection unavailable");
        }
        // Marks the session as outgoing, which spares it the limits on incoming links and the wait
        // for a first message.
        options.initiator = true;
        session = co_await attach(std::move(link), std::move(options));
    } catch (...) {
        error = std::current_exception();
    }
    --outgoing;
    if (error) {
        // The link is still here only if the check above refused it; once passed to attach(), this
        // pointer is null and attach() deals with the socket.
        if (link) {
            link->closeSocket();
        }
        std::rethrow_exception(error);
    }
    co_return session;
}

// Brings one open link to a started session, in four stages: limits, admission by the first
// message (ordinary incoming links only), building the session with its callbacks, and registering
// and starting it. Until the link is registered in live, each failure has to clean up here;
// afterwards closing goes through watch() and sessionClosed().
QCoro::Task<SecureSession *> LanTransport::State::attach(std::unique_ptr<LanSocketLink> link, Attach options)
{
    auto self = shared_from_this();
    const bool invitationAttempt = isInvitation(options);
    QPointer<LanInvitationHost> invitationHost = options.invitationHost;
    const Owner hostOwner = invitationHost ? invitationHost->temporaryOwner() : Owner();
    std::weak_ptr<State> weak = self;
    // Asked repeatedly from here to the end of the handshake. An ordinary connection always
    // passes. For an invitation the addition window must be open, and then the hosting side asks
    // its host and the scanning side its own callback; with neither, the answer is no.
    const std::function<bool()> invitationLive = [weak, invitationAttempt, invitationHost,
                                                  current = options.invitationCurrent]() {
        auto state = weak.lock();
        if (!invitationAttempt) {
            return true;
        }
        if (!state || !state->setup.inPersonAdditionActive()) {
            return false;
        }
        if (invitationHost) {
            return invitationHost->current();
        }
        return current ? current() : false;
    };
    const bool incoming = !options.initiator;
    const QString source = options.source;
    // Counts the links and sessions from this address that are not yet admitted, so a single
    // device cannot take up all the pending places.
    auto sameSource = [&] {
        qsizetype count = 0;
        for (SecureSession *session : unadmitted) {
            const auto from = sources.find(session);
            count += from != sources.end() && from->second == source;
        }
        for (const auto &[prefix, from] : prefixes) {
            count += from == source;
        }
        return count;
    };
    // The comparisons use >=, as this link is not counted yet: with a limit of 8, seven existing
    // entries let it in and eight do not. Pending limits apply only to incoming links, while the
    // overall session limit applies to both directions.
    if (!canHostInvitation(hostOwner) || !invitationLive() ||
        (incoming && invitationAttempt && !setup.admissionGate()) ||
        qsizetype(live.size() + prefixes.size()) >= sessionLimit ||
        (incoming && (qsizetype(unadmitted.size() + prefixes.size()) >= maxPendingIncoming ||
                      sameSource() >= maxPendingPerSource))) {
        tooMany(*link);
    }
    std::shared_ptr<SociableSessionSetup> sociable;
    // Invitations do without the sociable setup. Where it exists it relaxes the admission below,
    // since a peer without a proof may still be met that way.
    if (!invitationAttempt) {
        try {
            sociable = setup.sociableSessionFactory();
        } catch (...) {
            link->closeSocket(4008, QStringLiteral("Session limit"));
            throw;
        }
    }
    // Cleans up for failures before the session exists. Erasing the prefix does nothing for a link
    // that was not entered.
    auto undo = [&] {
        if (sociable) {
            sociable->release();
        }
        link->cancel();
        link->closeSocket();
        prefixes.erase(link.get());
    };
    Micros budget = handshakeTimeout;
    std::optional<LanDiscovery::LanAdmitted> record;
    std::optional<QString> contactId = options.contactId;
    // Looks at the first message before a session is built, so a socket without permission does
    // not cost a handshake. Invitation sockets skip this, as the invitation itself is their
    // permission, and outgoing ones have nothing to wait for.
    if (incoming && !invitationAttempt) {
        const Micros began = setup.time->elapsed();
        prefixes.emplace(link.get(), source);
        std::exception_ptr error;
        try {
            Future<SessionLinkMessage> first = withTimeout(link->firstMessage(), handshakeTimeout, *setup.time,
                                                           QStringLiteral("Handshake timed out"));
            SessionLinkMessage message = co_await first;
            // Disposal cancels pending links, but the message may have arrived just before, so the
            // flag is checked as well.
            if (disposed) {
                raise<StateError>("Transport disposed");
            }
            std::optional<Json> proof;
            std::optional<QByteArray> hash;
            if (const auto *bytes = std::get_if<QByteArray>(&message); bytes && BinaryCodec::isBinary(*bytes)) {
                try {
                    const BinaryFrame frame = BinaryCodec::parse(*bytes);
                    if (frame.type == BinaryFrameType::sessionControl) {
                        const Json map = BinaryCodec::decodeMap(frame.payload);
                        const auto type = map.find("type");
                        const auto admission = map.find("lanAdmission");
                        hash = json::bytesField(map, "hash");
                        // The proof is taken only from a commit that also carries its hash,
                        // because admissionCheck needs both. Anything else leaves proof empty and
                        // is judged by the rules below.
                        if (type != map.end() && type->is_string() && type->get<std::string>() == "commit" && hash &&
                            admission != map.end() && admission->is_object()) {
                            proof = *admission;
                        }
                    }
                } catch (const WendlError &) {
                    proof.reset(); // not an admission frame: the session itself refuses it
                }
            }
            // A proof that fails is fatal only without a sociable setup. With one, the link goes
            // on as if no proof had been sent, and record stays empty.
            if (proof) {
                try {
                    record = setup.admissionCheck(*hash, *proof);
                } catch (...) {
                    if (!sociable) {
                        throw;
                    }
                }
                if (!record && !sociable) {
                    raise<StateError>("Recognition proof unavailable");
                }
            }
            // With neither a sociable setup, an open admission gate nor an accepted proof, nothing
            // permits this peer.
            if (!sociable && !setup.admissionGate() && !record) {
                raise<StateError>("Contact permission required");
            }
            // The handshake gets only what the first message left over, so both together stay
            // within one timeout. If that were 10 s and the message took 3 s, 7 s would remain; at
            // zero or less the link is refused.
            budget = handshakeTimeout - (setup.time->elapsed() - began);
            if (budget <= Micros(0)) {
                raise<TimeoutError>("Handshake timed out");
            }
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            undo();
            std::rethrow_exception(error);
        }
        // For an incoming link the contact is known only through an accepted proof, so any earlier
        // value is replaced, by nothing if there is no record.
        contactId = record ? std::optional<QString>(record->contactId) : std::nullopt;
        // From here to the insertion into unadmitted there is no suspension on the successful
        // path, so the pending counts do not lose this link in between.
        prefixes.erase(link.get());
    }

    // The link itself moves into the live entry later, so the callback gets a guarded pointer that
    // becomes null when the link is deleted.
    QPointer<LanSocketLink> linkRef(link.get());
    SecureSessionSetup session;
    session.incoming = &link->incoming;
    session.write = link->writer();
    session.close = [linkRef] { return closeLink(linkRef); };
    session.now = setup.clock;
    session.time = setup.time;
    session.initiator = options.initiator;
    session.requestedByUser = options.requestedByUser;
    session.handshakeTimeout = budget;
    session.privateIdentity = setup.privateIdentity;
    session.privateProfile = setup.privateProfile();
    session.publicIdentity = setup.publicIdentity();
    // The profile meant for one contact is used only when the contact is known and no sociable
    // setup takes part; otherwise the peer sees the general public profile.
    session.publicProfile = (!contactId || sociable) ? setup.publicProfile() : setup.profileForPeer(*contactId);
    session.discoveryProof = setup.discoveryProof;
    // A code must be approved for each invitation, and for a connection the user started while the
    // addition window is open.
    session.requireCodeApproval = invitationAttempt || (options.initiator && options.requestedByUser &&
                                                        setup.inPersonAdditionActive());
    session.supportsSociable = sociable != nullptr;
    if (sociable) {
        std::weak_ptr<SociableSessionSetup> weakSetup = sociable;
        session.currentWaveBand = [weakSetup]() -> std::optional<WaveAgeBand> {
            auto held = weakSetup.lock();
            return held ? held->bandFor(PeerProfile{}) : std::nullopt;
        };
    }
    // Only automatic connections to a known contact attach a recognition proof. It is the
    // counterpart of the lanAdmission field that the receiving side looks for in the first
    // message.
    if (options.initiator && !options.requestedByUser && options.contactId && options.recipientAlias) {
        session.lanAdmission = [weak, contact = *options.contactId,
                                alias = *options.recipientAlias](QByteArray hash) -> std::optional<Json> {
            auto state = weak.lock();
            return state ? state->setup.admissionProofBuilder(contact, alias, std::move(hash)) : std::nullopt;
        };
    }
    // Evaluated when the session asks, not now, so it follows the window and the recognised
    // contacts as they change. It is true only for a stranger met while the window is open.
    session.localCodePolicy = [weak](const PeerProfile &peer) -> std::optional<bool> {
        auto state = weak.lock();
        return state && state->setup.inPersonAdditionActive() && !state->setup.recognised(peer);
    };
    session.autoConsentAllowed = [weak](const PeerProfile &peer) {
        auto state = weak.lock();
        return state && state->setup.recognised(peer);
    };
    // An immediate check before the asynchronous one in admitPeerStep. A scanned QR refuses a peer
    // it does not match, and a sociable setup without an opinion lets the peer through.
    session.admitPublicPeer = [invitationLive, qr = options.invitationQr, sociable](const PeerProfile &peer) {
        if (!invitationLive()) {
            return false;
        }
        if (qr && qr->matches(peer) == false) {
            return false;
        }
        if (sociable) {
            return sociable->admitsPublicPeer(peer).value_or(true);
        }
        return true;
    };
    // The admission callbacks need the session, but they must be given to it before it exists.
    // They share this slot, which is filled right after construction and becomes null when the
    // session is deleted.
    auto sessionSlot = std::make_shared<QPointer<SecureSession>>();
    session.admitPeer = [weak, record, invitationLive, invitationHost, invitationAttempt,
                         sessionSlot](PeerProfile peer) {
        return admitPeerStep(weak, record, invitationLive, invitationHost, invitationAttempt, sessionSlot,
                             std::move(peer));
    };
    session.admitIdentity = [weak, invitationLive, invitationHost, contactId,
                             sessionSlot](PeerProfile publicPeer, PeerProfile privateProfile, bool flag) {
        return privatePeerStep(weak, invitationLive, invitationHost, contactId, sessionSlot, std::move(publicPeer),
                               std::move(privateProfile), flag);
    };

    std::unique_ptr<SecureSession> built;
    try {
        built = std::make_unique<SecureSession>(std::move(session));
    } catch (...) {
        undo();
        throw;
    }
    // The plain pointer remains valid when ownership moves into the live entry, and it serves as
    // the key in all the maps.
    SecureSession *raw = built.get();
    *sessionSlot = raw;
    // The setup callbacks and the wait for the first message may have let the invitation or the
    // transport end. The session is not registered yet, so it is closed and awaited here, while
    // the local pointer still owns it.
    if (!canHostInvitation(hostOwner) || !invitationLive()) {
        if (sociable) {
            sociable->release();
        }
        link->cancel();
        Future<void> closed = built->close(QStringLiteral("Connection retired"));
        co_await closed.settled();
        raise<StateError>("Local connection unavailable");
    }
    if (sociable) {
        try {
            sociable->bind(*raw);
        } catch (...) {
            sociable->release();
            Future<void> closed = built->close(QStringLiteral("Session setup unavailable"));
            // The session may need time to close, but this call is about to throw. Handing it over
            // with its link keeps both alive until the close has settled.
            keepUntilClosed(raw, Entry{std::move(built), std::move(link), {}}, std::move(closed));
            throw;
        }
    }
    // Raises the message limit from an admission frame to a whole session frame; before this a
    // peer could not make the socket accept more.
    link->admitted();
    if (incoming) {
        // The session now counts as pending until admitPeerStep accepts it or it closes.
        unadmitted.insert(raw);
        sources[raw] = source;
    }
    if (invitationHost) {
        // Must come before the link is moved below, because the host finds its channel by the
        // link's address. It also has to precede start(), so that the host can close the session
        // rather than the bare socket.
        invitationHost->recordSession(link.get(), raw);
    }
    live.emplace(raw, Entry{std::move(built), std::move(link), invitationHost});
    // Connected before the session is announced and started, so a close during either is not
    // missed.
    watch(raw);
    if (owner) {
        Q_EMIT owner->sessions(raw);
    }
    std::exception_ptr error;
    try {
        co_await raw->start();
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        // A session that closed by itself has already left live and may have been deleted, so the
        // pointer is used only if it is still registered.
        if (live.count(raw)) {
            raw->close(QStringLiteral("Connection failed"));
        }
        std::rethrow_exception(error);
    }
    co_return raw;
}

// The session is owned by the state, so the handler holds the state weakly; a strong reference
// would keep both alive in a cycle.
void LanTransport::State::watch(SecureSession *session)
{
    std::weak_ptr<State> weak = weak_from_this();
    QObject::connect(session, &SecureSession::states, session, [weak, session](SessionState next) {
        auto state = weak.lock();
        if (!state) {
            return;
        }
        // A pairing place is held only during pairing; connecting, closing or any other change
        // gives it back.
        if (next != SessionState::pairing) {
            state->strangers.erase(session);
        }
        if (next == SessionState::closed) {
            state->sessionClosed(session);
        }
    });
}

// Moves a session from live to closing. It is taken out of the maps first, so a repeated call, for
// example from the close() below, finds nothing and returns.
void LanTransport::State::sessionClosed(SecureSession *session)
{
    const auto it = live.find(session);
    if (it == live.end()) {
        return;
    }
    Entry entry = std::move(it->second);
    live.erase(it);
    unadmitted.erase(session);
    sources.erase(session);
    strangers.erase(session);
    if (entry.link) {
        entry.link->cancel();
    }
    if (entry.invitationHost) {
        entry.invitationHost->sessionClosed(session);
    }
    // Asks for the future of the close, which settles when the session has finished; until then
    // the entry is kept in dying.
    Future<void> closed = session->close();
    keepUntilClosed(session, std::move(entry), std::move(closed));
}

// Holds two records per session: closing has the future that disposal waits for, dying owns the
// session and its link. Both go when the future settles.
void LanTransport::State::keepUntilClosed(SecureSession *session, Entry entry, Future<void> closed)
{
    closing.emplace(session, closed);
    dying.emplace(session, std::move(entry));
    std::weak_ptr<State> weak = weak_from_this();
    closed.onSettled([weak, session] {
        auto state = weak.lock();
        if (!state) {
            return;
        }
        state->closing.erase(session);
        const auto found = state->dying.find(session);
        if (found != state->dying.end()) {
            // Deleted from the event loop and not here, because this callback may run inside a
            // call of the session or the link itself.
            found->second.session.release()->deleteLater();
            if (found->second.link) {
                found->second.link.release()->deleteLater();
            }
            state->dying.erase(found);
        }
    });
}

QCoro::Task<> LanTransport::State::startHost(LanHost::Content content, quint16 port)
{
    auto self = shared_from_this();
    std::weak_ptr<State> weak = self;
    LanHost::Options options;
    options.port = port;
    options.interfaceAddresses = setup.interfaceAddresses;
    options.remoteAddress = setup.remoteAddress;
    // The callbacks given to the listener hold the state weakly, since the state owns the
    // listener.
    options.content = [weak, content](QUrl uri) { return mainContent(weak, content, std::move(uri)); };
    // The upgrade is answered and framed here: Qt's server unmasks the client's frames a byte at
    // a time.
    options.acceptUpgrade = [weak](std::unique_ptr<QTcpSocket> socket, QByteArray key, QString remote) {
        auto state = weak.lock();
        if (!state) {
            socket->abort();
            return;
        }
        LanWebSocket *upgraded = LanWebSocket::answer(std::move(socket), key);
        // Set at once, so that the limit is in force before the link takes over the socket.
        upgraded->setMaxMessageSize(LanHost::admissionMessageLimit);
        Attach attach;
        attach.source = remote;
        runDetached(acceptMain(state, std::make_unique<LanSocketLink>(upgraded), std::move(attach)),
                    QStringLiteral("LAN admission"));
    };
    // Every upgrade goes to acceptUpgrade above.
    LanHost::Accept accept = [](QWebSocket *socket, QString) {
        socket->close();
        socket->deleteLater();
    };
    std::unique_ptr<LanHost> started = co_await LanHost::start(std::move(accept), std::move(options), *setup.time);
    // Stored only when the listener is up. A failed start leaves host empty, and a later call can
    // try again.
    host = std::move(started);
}

QCoro::Task<> LanTransport::State::stopHosting()
{
    auto self = shared_from_this();
    // A start still under way would store its host after the close below had found none. It is
    // therefore waited for, whether it succeeds or fails.
    if (hostStart.isPending()) {
        Future<void> running = hostStart.run([]() -> QCoro::Task<> { co_return; });
        co_await running.settled();
    }
    std::vector<std::function<QCoro::Task<>()>> actions;
    actions.push_back([self]() -> QCoro::Task<> { return closeMainHost(self); });
    actions.push_back([self]() -> QCoro::Task<> { return closeInvitationHost(self); });
    co_await closeAll(std::move(actions));
}

QCoro::Task<> LanTransport::State::dispose()
{
    auto self = shared_from_this();
    // Set before anything is closed, so that new connections and hosting are refused and suspended
    // ones stop when they resume.
    disposed = true;
    std::vector<std::function<QCoro::Task<>()>> actions;
    actions.push_back([self] { return self->stopHosting(); });
    actions.push_back([self]() -> QCoro::Task<> { return cancelAndCloseSessions(self); });
    co_await closeAll(std::move(actions));
    if (owner) {
        Q_EMIT owner->sessionsClosed();
    }
}

// Allows one invitation host at a time. The host is stored before it starts, so a second call
// during the start is refused, and hasConnections() counts it from then on.
QCoro::Task<LanInvitationHost *> LanTransport::State::hostInvitation(
    Owner temporaryOwner, std::shared_ptr<AppInvitation> invitationToHost, std::optional<QSet<QString>> bindAddresses,
    LanHost::Content content, CurrentOverride current, LanHost::StreamContent streamContent)
{
    auto self = shared_from_this();
    if (!canHostInvitation(temporaryOwner) || invitation || !setup.inPersonAdditionActive() ||
        !invitationToHost->live() || invitationToHost->claimed()) {
        raise<StateError>("Local invitation unavailable");
    }
    invitation.reset(new LanInvitationHost(self, invitationToHost, temporaryOwner, std::move(current),
                                           std::move(content), std::move(streamContent), std::move(bindAddresses)));
    // The host can be closed and deleted while its start is awaited, hence the guarded pointer and
    // the test after it.
    QPointer<LanInvitationHost> created = invitation.get();
    std::exception_ptr error;
    try {
        co_await created->start();
        if (!created || !created->httpCurrent()) {
            raise<StateError>("Local invitation ended");
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        if (created) {
            // Closing the half-started host also removes it from the state through
            // invitationClosed(), which frees the place for the next invitation. The start's own
            // error is rethrown, not that of the close.
            Future<void> closed = created->close();
            co_await closed.settled();
        }
        std::rethrow_exception(error);
    }
    co_return created.data();
}

// Called by the host from its own closing coroutine, so it is released to the event loop instead
// of being destroyed under that call. A host that is no longer the current one changes nothing.
void LanTransport::State::invitationClosed(LanInvitationHost *closedHost)
{
    if (invitation.get() == closedHost) {
        invitation.release()->deleteLater();
    }
}

// Makes the handle through which the holder of a pause can host an invitation or end the pause.
// Both callbacks carry the token of this pause.
std::shared_ptr<LanHostingPause> LanTransport::State::pause()
{
    const Owner token = pauseOwner;
    std::weak_ptr<State> weak = weak_from_this();
    auto release = [weak, token] {
        auto state = weak.lock();
        // A release that comes twice, or after another pause has begun, does nothing.
        if (!state || state->pauseOwner != token) {
            return;
        }
        // The pause cannot end while its invitation still holds a listener. The caller has to
        // close that invitation first and release again.
        if (state->invitation && state->invitation->temporaryOwner() == token &&
            !(state->invitation->isClosed() && state->invitation->listenerReleased())) {
            raise<StateError>("Temporary invitation still owns its listener");
        }
        state->pauseOwner.reset();
    };
    auto host = [weak, token](std::shared_ptr<AppInvitation> invitation, std::optional<QSet<QString>> bind,
                              LanHost::Content content, CurrentOverride current, LanHost::StreamContent stream) {
        return hostUnder(weak, token, std::move(invitation), std::move(bind), std::move(content), std::move(current),
                         std::move(stream));
    };
    return std::make_shared<LanHostingPause>(std::move(release), std::move(host));
}

// ---- LanTransport ------------------------------------------------------------------------------

LanTransport::LanTransport(LanTransportSetup setup, QObject *parent)
    : QObject(parent), state_(std::make_shared<State>(std::move(setup)))
{
    // The callbacks are later called without a test for null, so a missing one is refused here.
    // The address callbacks are not in this list.
    const LanTransportSetup &s = state_->setup;
    if (!s.admissionGate || !s.peerAdmission || !s.clock || !s.admissionProofBuilder || !s.sociableSessionFactory ||
        !s.discoveryProof || !s.privateIdentity || !s.inPersonAdditionActive || !s.recognised || !s.privateProfile ||
        !s.publicIdentity || !s.publicProfile || !s.profileForPeer || !s.admissionCheck || !s.privatePeerCheck ||
        !s.time) {
        raise<ArgumentError>("Incomplete LAN transport setup");
    }
    state_->owner = this;
}

// Coroutines may still hold the state, so it is marked disposed for them and its way back to this
// object is cut, which stops further signals. Links awaiting a first message are cancelled, so
// that their attach() ends.
LanTransport::~LanTransport()
{
    state_->disposed = true;
    state_->owner = nullptr;
    for (auto &[link, source] : std::map<LanSocketLink *, QString>(state_->prefixes)) {
        link->cancel();
    }
}

QUrl LanTransport::parseAddress(const QString &text)
{
    QString trimmed = text.trimmed();
    if (!trimmed.contains(QLatin1String("://"))) {
        trimmed.prepend(QLatin1String("ws://"));
    }
    QUrl url(trimmed, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("http")) {
        url.setScheme(QStringLiteral("ws"));
    } else if (scheme == QLatin1String("https")) {
        url.setScheme(QStringLiteral("wss"));
    }
    const bool ok = url.isValid() && (url.scheme() == QLatin1String("ws") || url.scheme() == QLatin1String("wss")) &&
                    !url.host().isEmpty() && url.userInfo().isEmpty() && !url.hasQuery() && !url.hasFragment();
    if (!ok) {
        raise<FormatError>("Use an address such as 192.168.1.10:45821");
    }
    url.setPath(QStringLiteral("/wendl/v1"));
    return url;
}

QCoro::Task<SecureSession *> LanTransport::connect(QString address, std::optional<QString> contactId,
                                                   std::optional<QString> recipientAlias, bool requestedByUser)
{
    // This copy keeps the state alive if the transport object is deleted during an await.
    std::shared_ptr<State> state = state_;
    if (state->disposed || state->pauseOwner) {
        raise<StateError>("Local connection unavailable");
    }
    const QUrl uri = parseAddress(address);
    // A peer-supplied address may not steer this node to a name or a public host.
    if (!requestedByUser && !isPrivateLanAddress(uri.host())) {
        raise<FormatError>("Use an address such as 192.168.1.10:45821");
    }
    Attach attach;
    attach.requestedByUser = requestedByUser;
    attach.contactId = std::move(contactId);
    attach.recipientAlias = std::move(recipientAlias);
    co_return co_await state->connectTo(uri, std::move(attach));
}

QCoro::Task<QStringList> LanTransport::host(LanHost::Content content, quint16 port)
{
    std::shared_ptr<State> state = state_;
    if (state->disposed || state->pauseOwner) {
        raise<StateError>("Local hosting unavailable");
    }
    // Calls made while the start is pending go through hostStart, so they do not each create a
    // host of their own. With a host already running, content and port are ignored and its
    // addresses are returned.
    if (!state->host) {
        Future<void> started = state->hostStart.run(
            [state, content, port] { return state->startHost(content, port); });
        co_await started;
        // The start can succeed and still be useless: a disposal, pause or stop during the await
        // may have closed the host again.
        if (state->disposed || state->pauseOwner || !state->host) {
            raise<StateError>("Local hosting unavailable");
        }
    }
    co_return co_await state->host->addresses();
}

QCoro::Task<> LanTransport::stopHosting()
{
    std::shared_ptr<State> state = state_;
    co_await state->stopHosting();
}

QCoro::Task<> LanTransport::dispose()
{
    std::shared_ptr<State> state = state_;
    co_await state->dispose();
}

bool LanTransport::hasConnections() const
{
    return state_->hasConnections();
}

bool LanTransport::hostingPaused() const
{
    return state_->pauseOwner != nullptr;
}

std::optional<quint16> LanTransport::port() const
{
    return state_->host ? std::optional<quint16>(state_->host->port()) : std::nullopt;
}

QCoro::Task<LanInvitationHost *> LanTransport::hostInvitation(std::shared_ptr<AppInvitation> invitation,
                                                              std::optional<QSet<QString>> bindAddresses,
                                                              LanHost::Content content, CurrentOverride current,
                                                              LanHost::StreamContent streamContent)
{
    std::shared_ptr<State> state = state_;
    // A null owner marks an ordinary invitation, as opposed to one hosted under a pause token.
    co_return co_await state->hostInvitation(nullptr, std::move(invitation), std::move(bindAddresses),
                                             std::move(content), std::move(current), std::move(streamContent));
}

QCoro::Task<> LanTransport::closeInvitation(std::shared_ptr<AppInvitation> invitation)
{
    std::shared_ptr<State> state = state_;
    // Retired even if it is not the one being hosted, so it cannot be hosted or claimed later.
    invitation->retire();
    if (state->invitation && state->invitation->invitation() == invitation) {
        Future<void> closed = state->invitation->close();
        co_await closed;
    }
}

// Connects to the address in a scanned QR. The check it installs is final: after one no, or one
// exception, it stays false even if the window opens again.
QCoro::Task<SecureSession *> LanTransport::connectInvitation(std::shared_ptr<AppInvitationQr> qr,
                                                             std::function<bool()> current)
{
    std::shared_ptr<State> state = state_;
    // Shared, because the function object is copied into several callbacks and all copies must see
    // the same outcome.
    auto ended = std::make_shared<bool>(false);
    std::weak_ptr<State> weak = state;
    Attach attach;
    attach.requestedByUser = true;
    attach.invitationQr = qr;
    attach.invitationCurrent = [ended, current, weak] {
        if (*ended) {
            return false;
        }
        try {
            auto held = weak.lock();
            if (current() && held && held->setup.inPersonAdditionActive()) {
                return true;
            }
        } catch (...) {
            *ended = true;
            throw;
        }
        *ended = true;
        return false;
    };
    co_return co_await state->connectTo(qr->socket(), std::move(attach));
}

// Takes the network out of use for a temporary one. It is refused while anything is connected, and
// it closes the main host before giving out the handle.
QCoro::Task<std::shared_ptr<LanHostingPause>> LanTransport::pauseForTemporaryNetwork()
{
    std::shared_ptr<State> state = state_;
    if (state->disposed || state->pauseOwner || state->hasConnections()) {
        raise<StateError>("Local network is in use");
    }
    // A fresh object whose address is its identity. Comparing pointers tells this pause from an
    // earlier or later one.
    const Owner token = std::make_shared<const PauseOwner>();
    // Set before the await, so nothing can connect or start hosting while the host is being
    // stopped.
    state->pauseOwner = token;
    std::exception_ptr error;
    try {
        co_await state->stopHosting();
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        // If stopping failed there will be no handle to release the pause, so it is lifted here,
        // but only if it is still this one.
        if (state->pauseOwner == token) {
            state->pauseOwner.reset();
        }
        std::rethrow_exception(error);
    }
    co_return state->pause();
}

LanInvitationHost *LanTransport::invitationHost() const
{
    return state_->invitation.get();
}

} // namespace wendl
