// The author's side of a group attachment and the sending half of every device: the preparation
// pass and the per-link sender loops.

#include "codec/canonical_cbor.h"
#include "core/errors.h"
#include "groups/group_errors.h"
#include "groups/group_media_transfer.h"
#include "groups/private_group.h"
#include "groups/private_group_engine.h"

#include <QCborArray>

namespace wendl {

namespace {

// Queries and completes carry their meaning in the header, so they all seal the same small
// plaintext, the one-element array [1].
QByteArray controlPayload()
{
    return CanonicalCbor::encode(QCborArray{1});
}

// Gives nullopt when the map is absent or not an object, so callers can compare the result
// directly with a status string and a malformed message simply matches nothing.
std::optional<QString> statusOf(const Json &message, const char *map, const QString &member)
{
    const Json *statuses = json::field(message, map);
    if (!statuses || !statuses->is_object()) {
        return std::nullopt;
    }
    return json::textField(*statuses, member.toStdString().c_str());
}

} // namespace

// The split decides which of a link's two pumps picks a job up, and sendJob passes the same value
// to the link. Everything but a block is control, so queries, acks and stops do not wait behind
// file data.
TransmissionPriority GroupMediaTransfer::priorityOf(const GroupMediaHeader &header)
{
    return header.kind() == u"block" ? TransmissionPriority::media : TransmissionPriority::control;
}

// Starts a flush without waiting for it. Errors end in warn because no caller holds the task.
void GroupMediaTransfer::_kick()
{
    if (closing_ || closed_) {
        return;
    }
    const Liveness::Watch alive = liveness_.watch();
    // The coroutine outlives this lambda object, so it captures nothing and takes self and alive
    // as parameters, which are kept in the coroutine frame. Captures would dangle after the first
    // suspension.
    auto run = [](GroupMediaTransfer *self, Liveness::Watch alive) -> QCoro::Task<> {
        // After the caller's step, so that a link that answers at once does not nest passes.
        co_await afterCurrentStep();
        // The transfer may be gone after the wait, so self must not be touched before this check.
        if (!alive.alive()) {
            co_return;
        }
        try {
            co_await self->flush();
        } catch (...) {
            if (alive.alive()) {
                self->warn(std::current_exception());
            }
        }
    };
    run(this, alive);
}

// Runs one pass: start, prepare, then pump the links. Each wait is followed by a check that the
// object still exists and is not closing, since either can change while suspended.
QCoro::Task<> GroupMediaTransfer::flush()
{
    const Liveness::Watch alive = liveness_.watch();
    if (closing_ || closed_) {
        co_return;
    }
    co_await start();
    if (!alive.alive() || closing_ || closed_) {
        co_return;
    }
    const Future<void> preparation = preparation_.run([this] { return _prepare(); });
    try {
        co_await preparation;
    } catch (...) {
        if (!alive.alive()) {
            co_return;
        }
        // A failed preparation is reported but does not end the pass, so jobs stored earlier are
        // still sent.
        warn(std::current_exception());
    }
    if (!alive.alive() || closing_ || closed_) {
        co_return;
    }
    // The pumps of all current links are started before the first is awaited, so a slow link does
    // not hold back the others.
    std::vector<Future<void>> pumps;
    for (const GroupMediaLink &link : inputs_.links()) {
        if (link.isCurrent()) {
            pumps.push_back(_pump(link, TransmissionPriority::control));
            pumps.push_back(_pump(link, TransmissionPriority::media));
        }
    }
    for (const Future<void> &pump : pumps) {
        co_await pump.settled();
    }
}

// Keeps at most one sender loop per peer and priority. A flush that arrives while a loop runs gets
// that loop's future, so two loops do not send the same job over one link.
Future<void> GroupMediaTransfer::_pump(const GroupMediaLink &link, TransmissionPriority priority)
{
    const QString key = link.peer.id + u'|' + QString::number(int(priority));
    if (const auto running = pumps_.find(key); running != pumps_.end() && !running->second.isReady()) {
        return running->second;
    }
    const Future<void> pump = share(_sendPending(link, priority));
    // A loop that finished at once is not stored, as there is nothing left to share or clean up.
    if (!pump.isReady()) {
        pumps_.insert_or_assign(key, pump);
        const Liveness::Watch alive = liveness_.watch();
        pump.onSettled([this, alive, key, pump] {
            if (!alive.alive()) {
                return;
            }
            const auto held = pumps_.find(key);
            // By the time this runs, a newer pump may stand under the same key. Erasing only a
            // finished entry keeps the running one registered.
            if (held != pumps_.end() && held->second.isReady()) {
                pumps_.erase(held);
            }
        });
    }
    return pump;
}

std::optional<GroupMediaLink> GroupMediaTransfer::_link(const QString &peerId) const
{
    for (GroupMediaLink &link : inputs_.links()) {
        if (link.peer.id == peerId && link.isCurrent()) {
            return std::move(link);
        }
    }
    return std::nullopt;
}

// Decides whether a packet may leave over this link now. Cancelled data stops queries, blocks and
// completes, while other kinds such as stop still pass, because they have to travel after a
// cancellation.
bool GroupMediaTransfer::_maySend(const GroupMediaHeader &header, const GroupMediaLink &link) const
{
    if (!link.isCurrent()) {
        return false;
    }
    const QString &kind = header.kind();
    if ((kind == u"query" || kind == u"block" || kind == u"complete") && _dataCancelled(header)) {
        return false;
    }
    const std::shared_ptr<const GroupMediaSendScope> scope =
        inputs_.engine->mediaSendScope(header, link.peer, link.fast);
    if (!scope) {
        return false;
    }
    // The size limit applies to queries alone: blocks and completes follow the path a query has
    // laid. A file of exactly slowLinkFileLimit bytes may still use a slow link; one byte more
    // needs a fast one.
    return kind != u"query" || scope->attachment.fileSize() <= slowLinkFileLimit || link.fast;
}

bool GroupMediaTransfer::_anyOutgoing(const GroupMediaHeader &header) const
{
    for (const GroupMediaLink &link : inputs_.links()) {
        if (_maySend(header, link)) {
            return true;
        }
    }
    return false;
}

std::vector<GroupMediaLink> GroupMediaTransfer::_outgoing(const GroupMediaHeader &header) const
{
    std::vector<GroupMediaLink> links;
    for (GroupMediaLink &link : inputs_.links()) {
        if (_maySend(header, link)) {
            links.push_back(std::move(link));
        }
    }
    return links;
}

// A route is known through its stored query. The result points into jobs_, so copy what is needed
// before any await that could change the jobs.
const GroupMediaWork *GroupMediaTransfer::_route(const std::optional<QString> &routeId) const
{
    // Without this test an absent route id would compare equal to that of a query that has no
    // route.
    if (!routeId) {
        return nullptr;
    }
    for (const auto &[id, job] : jobs_) {
        const GroupMediaHeader &header = job.packet.header();
        if (header.kind() == u"query" && header.route() == routeId) {
            return &job;
        }
    }
    return nullptr;
}

// Names the neighbour a packet goes to next. Queries have no single hop, so they give nullopt and
// _sendPending chooses their links itself.
std::optional<QString> GroupMediaTransfer::nextHop(const GroupMediaWork &job) const
{
    const GroupMediaHeader &header = job.packet.header();
    if (header.kind() == u"query") {
        return std::nullopt;
    }
    if (job.mode == u"relay") {
        return job.child;
    }
    const GroupMediaWork *route = _route(header.route());
    if (!route) {
        return std::nullopt;
    }
    // Packets of the query's author go forward to child, and answers go back to via. If A queries
    // C through B, A's block leaves A towards child B, and C's ack leaves C towards via B.
    return header.sender() == route->packet.header().sender() ? route->child : route->via;
}

// Derives a packet of this device from another one. The sender is always the local id; a reply is
// addressed to the old sender, otherwise the target stays. Route and revision are carried over so
// that _route still finds the path.
GroupMediaHeader GroupMediaTransfer::_header(const GroupMediaHeader &header, const QString &kind,
                                             std::optional<QString> acknowledged, bool reply) const
{
    return GroupMediaHeader(1, header.group(), header.epoch(), me(), reply ? header.sender() : header.target(),
                            header.reference(), kind, std::move(acknowledged), header.route(),
                            header.routeRevision());
}

// Seals a packet of this device for a link that may carry it, and returns with it a check that the
// conditions still hold. Callers hand that check to _save. Throws GroupAdmissionCancelled when no
// link fits or something ended meanwhile.
QCoro::Task<GroupMediaTransfer::Sealed> GroupMediaTransfer::_seal(GroupMediaHeader header, QByteArray plaintext,
                                                                  std::optional<GroupMediaLink> edge)
{
    const Liveness::Watch alive = liveness_.watch();
    std::optional<GroupMediaLink> link;
    if (edge) {
        link = edge;
    } else if (const GroupMediaWork *route = _route(header.route())) {
        const std::optional<QString> peer =
            header.sender() == route->packet.header().sender() ? route->child : route->via;
        if (peer) {
            link = _link(*peer);
        }
    }
    if (!link || !_maySend(header, *link)) {
        link.reset();
        // A link the caller named is binding: if it may not send, sealing fails. Without one, the
        // route's neighbour is preferred and the first permitted link is the fallback, which is
        // also how a query on a fresh route gets its link.
        if (!edge) {
            std::vector<GroupMediaLink> outgoing = _outgoing(header);
            if (!outgoing.empty()) {
                link = std::move(outgoing.front());
            }
        }
    }
    if (!link || !_live(header)) {
        throw GroupAdmissionCancelled();
    }
    const std::shared_ptr<const GroupMediaSendScope> scope =
        inputs_.engine->mediaSendScope(header, link->peer, link->fast);
    if (!scope) {
        throw GroupAdmissionCancelled();
    }
    GroupMediaParcel parcel = co_await scope->seal(std::move(plaintext));
    if (!alive.alive()) {
        throw GroupAdmissionCancelled();
    }
    // Sealing suspends, so the link, the scope or the transfer may have ended since they were
    // checked. The test runs here once and again wherever the caller passes it.
    auto current = [this, alive, link = *link, scope, header] {
        return alive.alive() && link.isCurrent() && scope->isCurrent() && _live(header);
    };
    if (!current()) {
        throw GroupAdmissionCancelled();
    }
    co_return Sealed{std::move(current), std::move(parcel)};
}

// Tells whether this device still has work for a message it wrote. A missing expiry, or one equal
// to the present time, counts as expired.
bool GroupMediaTransfer::_needsSource(const PrivateGroup &group, const Json &message) const
{
    const QString local = me();
    const std::optional<QString> author = json::textField(message, "author");
    const Json *attachment = json::field(message, "attachment");
    const Json *statuses = json::field(message, "attachmentStatus");
    const std::optional<std::int64_t> expires = json::intField(message, "expires");
    if (author != local || !attachment || !attachment->is_object() || !statuses || !statuses->is_object() ||
        !expires || *expires <= nowMs()) {
        return false;
    }
    const QString reference = json::textField(message, "id").value_or(QString());
    for (auto it = statuses->begin(); it != statuses->end(); ++it) {
        if (!it.value().is_string()) {
            continue;
        }
        const std::string &status = it.value().get_ref<const std::string &>();
        if (status == "pending") {
            return true;
        }
        if (status != "delivered") {
            continue;
        }
        const QString recipient = QString::fromStdString(it.key());
        // A delivered recipient needs nothing more once a complete in mode delivered is stored for
        // it. With A delivered and such a job held, A adds no work; if B is pending, the message
        // still qualifies.
        const bool waiting = std::any_of(jobs_.begin(), jobs_.end(), [&](const auto &entry) {
            const GroupMediaHeader &h = entry.second.packet.header();
            return entry.second.mode == u"delivered" && h.kind() == u"complete" && h.sender() == local &&
                   h.group() == group.id() && h.reference() == reference && h.target() == recipient;
        });
        if (!waiting) {
            return true;
        }
    }
    return false;
}

// Removes expired jobs first so that the later steps do not build on them, then restores stops,
// reports files already read, and finally prepares a limited number of messages.
QCoro::Task<> GroupMediaTransfer::_prepare()
{
    const Liveness::Watch alive = liveness_.watch();
    // 1
    QSet<QString> expired;
    const std::int64_t now = nowMs();
    // The ids are gathered before saving, because the save changes jobs_ and must not happen
    // during the iteration.
    for (const auto &[id, job] : jobs_) {
        if (job.expiry <= now) {
            expired.insert(id);
        }
    }
    if (!expired.isEmpty()) {
        co_await _save({}, expired);
    }
    // 2
    co_await _restoreLocalStops();
    alive.ensure("Group media closed");
    _pruneMemory();
    // 3
    QSet<QString> readable;
    // These are copies, since the loop below awaits and jobs_ may change under it.
    std::vector<GroupMediaWork> completes;
    for (const auto &[id, job] : jobs_) {
        if (job.mode == u"complete") {
            completes.push_back(job);
        }
    }
    for (const GroupMediaWork &job : completes) {
        const std::shared_ptr<const GroupMediaScope> scope = _incoming(job);
        if (!scope || !_valid(job)) {
            continue;
        }
        const GroupMediaLocalState state = co_await inputs_.files->inventory(scope);
        alive.ensure("Group media closed");
        if (state.complete && state.read) {
            const GroupMediaHeader &header = job.packet.header();
            co_await runMarkRead(header.group(), header.reference());
            alive.ensure("Group media closed");
        }
    }
    // 4
    std::vector<std::pair<std::shared_ptr<const PrivateGroup>, std::shared_ptr<Json>>> candidates;
    // The shared pointers keep each group and message alive across the awaits below, even if the
    // engine replaces them.
    for (const auto &[groupId, group] : inputs_.engine->groups()) {
        for (const GroupMessage &held : group->messages) {
            if (_needsSource(*group, *held)) {
                candidates.push_back({group, held});
            }
        }
    }
    if (candidates.empty()) {
        sourceRoutes_.clear();
        co_return;
    }
    // 5-6
    const std::size_t n = candidates.size();
    // The cursor rotates the start so that later messages get their turn. With 5 candidates, a
    // cursor of 3 and a limit of 2, this pass takes 3 and 4 and the next starts at 0. It moves
    // before any await, so a message that throws does not make the next pass start at the same
    // place.
    const std::size_t s = std::size_t(cursor_ % n);
    cursor_ = (s + messagesPerPass) % n;
    int handled = 0;
    for (std::size_t step = 0; step < n; ++step) {
        const auto &[group, held] = candidates[(s + step) % n];
        if (handled == messagesPerPass) {
            break;
        }
        ++handled;
        co_await prepareMessage(group, held);
        alive.ensure("Group media closed");
    }
}

QCoro::Task<> GroupMediaTransfer::prepareMessage(std::shared_ptr<const PrivateGroup> group,
                                                 std::shared_ptr<Json> held)
{
    const Liveness::Watch alive = liveness_.watch();
    std::optional<GroupAttachment> attachment;
    try {
        attachment = GroupAttachment::fromJson(held->at("attachment"));
    } catch (const FormatError &) {
        // An unreadable attachment costs only this message; the pass goes on with the next.
        warn(std::current_exception());
        co_return;
    }
    // The statuses are copied because the loop awaits and the message may change meanwhile. The
    // post status below is read from the live message instead.
    const Json statuses = held->at("attachmentStatus");
    for (auto it = statuses.begin(); it != statuses.end(); ++it) {
        if (!it.value().is_string()) {
            continue;
        }
        const std::string &status = it.value().get_ref<const std::string &>();
        const QString recipient = QString::fromStdString(it.key());
        const std::optional<QString> post = statusOf(*held, "status", recipient);
        // The file follows the post: a recipient is served only after the message itself has
        // reached them.
        if ((status != "pending" && status != "delivered") || (post != u"delivered" && post != u"read")) {
            continue;
        }
        co_await prepareRecipient(group, held, recipient, *attachment);
        alive.ensure("Group media closed");
    }
}

// Moves one recipient a step further along query, inventory, blocks and complete. It returns false
// while there is no usable route or nothing to do, and true once the block stage is reached. Later
// passes continue from the stored jobs.
QCoro::Task<bool> GroupMediaTransfer::prepareRecipient(std::shared_ptr<const PrivateGroup> group,
                                                        std::shared_ptr<Json> held, QString recipient,
                                                        GroupAttachment attachment)
{
    const Liveness::Watch alive = liveness_.watch();
    const QString local = me();
    const QString reference = json::textField(*held, "id").value_or(QString());
    const std::int64_t expires = json::intField(*held, "expires").value_or(0);
    // The probe is never sent. It serves to ask whether any link would take a query and to derive
    // the key that groups this recipient's jobs.
    const GroupMediaHeader probe(1, group->id(), group->epoch(), local, recipient, reference,
                                 QStringLiteral("query"), std::nullopt);
    if (closing_ || closed_ || reloading_ || inputs_.engine->isClosed() ||
        (inputs_.current && !inputs_.current(probe)) || !_anyOutgoing(probe)) {
        co_return false;
    }
    const QString key = _job(probe);
    const bool delivered = statusOf(*held, "attachmentStatus", recipient) == u"delivered";
    const GroupMediaWork *newest = nullptr;
    for (const auto &[id, job] : jobs_) {
        const GroupMediaHeader &h = job.packet.header();
        if (h.sender() != local || _job(h) != key) {
            continue;
        }
        if (delivered && h.kind() == u"complete" && job.mode == u"delivered") {
            co_return false;
        }
        if (h.kind() == u"query" && (!newest || h.routeRevision() > newest->packet.header().routeRevision())) {
            newest = &job;
        }
    }
    const std::int64_t now = nowMs();
    const auto source = sourceRoutes_.constFind(key);
    const bool stale = source == sourceRoutes_.cend() || now - source->updated >= routeRenewalMs;
    // A new query is made when none exists, or when both the bound route and the newest query are
    // at least routeRenewalMs old. The second test gives a recent query time to be answered before
    // another is sent.
    if (!newest || (stale && now - newest->created >= routeRenewalMs)) {
        // The first query has revision 0; if the newest held has revision 2, the next gets 3,
        // along with a new random route id.
        const std::int64_t revision = newest ? newest->packet.header().routeRevision() + 1 : 0;
        const GroupMediaHeader header(1, group->id(), group->epoch(), local, recipient, reference,
                                      QStringLiteral("query"), std::nullopt, QString::fromLatin1(randomRoute()),
                                      revision);
        Sealed sealed = co_await _seal(header, controlPayload());
        alive.ensure("Group media closed");
        GroupMediaWork job(sealed.packet, expires, QStringLiteral("query"));
        co_await _save(Jobs{{job.id(), job}}, {}, sealed.current);
        alive.ensure("Group media closed");
    }
    // Looked up again because the awaits above may have changed the routes. The route and its
    // query are then copied, as the block loop awaits too.
    const auto bound = sourceRoutes_.constFind(key);
    if (bound == sourceRoutes_.cend()) {
        co_return false;
    }
    const SourceRoute route = *bound;
    const GroupMediaWork *query = _route(route.route);
    if (!query || !query->child) {
        co_return false;
    }
    const GroupMediaWork routeJob = *query;
    std::optional<GroupMediaLink> link = _link(*routeJob.child);
    if (!link) {
        co_return false;
    }
    const GroupMediaHeader &r = routeJob.packet.header();
    const MissingOffsets missing = route.inventory.missingOffsets();
    // Blocks in flight, counted once for this recipient and raised with each block made; blocks
    // acknowledged meanwhile only make the count high, never low.
    // Nothing changes during the count, so the blocks of one recipient and route share one
    // answer of the links.
    int inFlight = 0;
    QHash<QString, bool> sendable;
    for (const auto &[id, job] : jobs_) {
        const GroupMediaHeader &h = job.packet.header();
        if (h.kind() != u"block" || h.sender() != local || !job.queued() || !_valid(job)) {
            continue;
        }
        const QString alike = _routeKey(h) + u'|' + QString::number(h.routeRevision()) + u'|' +
                              QString::number(h.version()) + u'|' + h.acknowledged().value_or(QString());
        auto known = sendable.constFind(alike);
        if (known == sendable.cend()) {
            known = sendable.insert(alike, _anyOutgoing(h));
        }
        if (*known) {
            ++inFlight;
        }
    }
    for (const qint64 offset : missing) {
        // The count takes in this device's queued blocks for all recipients, so they share one
        // limit. With a limit of 8, a count of 7 allows one more block and 8 ends the step.
        if (inFlight > maxInFlightBlocks - 1) {
            co_return true;
        }
        // A block already stored for this offset, in whatever mode, is not made twice, even if it
        // was made for an earlier route.
        const bool exists = std::any_of(jobs_.begin(), jobs_.end(), [&](const auto &entry) {
            const GroupMediaHeader &h = entry.second.packet.header();
            return h.kind() == u"block" && h.sender() == local && entry.second.offset == offset && _job(h) == key;
        });
        if (exists) {
            continue;
        }
        const GroupMediaHeader header(1, r.group(), r.epoch(), local, r.target(), r.reference(),
                                      QStringLiteral("block"), std::nullopt, r.route(), r.routeRevision());
        const std::shared_ptr<const GroupMediaSendScope> scope =
            inputs_.engine->mediaSendScope(header, link->peer, link->fast);
        if (!scope) {
            co_return true;
        }
        // The last block may be shorter. With a block size of 100 and a file of 250 bytes, offset
        // 200 gives the range 200 to 250.
        const std::int64_t end = std::min<std::int64_t>(offset + GroupAttachmentBlock::blockSize,
                                                        attachment.fileSize());
        const QByteArray bytes = co_await inputs_.files->source(scope, offset, end);
        alive.ensure("Group media closed");
        // A short read, for instance from a file that shrank, must not be sealed as a full block.
        // The exception ends the whole preparation pass; flush reports it and still runs the
        // pumps.
        if (bytes.size() != end - offset || !scope->isCurrent() || !link->isCurrent() || !_live(header)) {
            throw GroupAdmissionCancelled();
        }
        const GroupAttachmentBlock block =
            GroupAttachmentBlock::make(bytes, attachment.fileHash(), offset, r.reference(), attachment.fileSize());
        GroupMediaParcel parcel = co_await scope->seal(block.encode());
        alive.ensure("Group media closed");
        GroupMediaWork job(parcel, routeJob.expiry, QStringLiteral("send"));
        job.offset = offset;
        co_await _save(Jobs{{job.id(), job}}, {}, [this, scope, link = *link, header] {
            return scope->isCurrent() && link.isCurrent() && _live(header);
        });
        alive.ensure("Group media closed");
        ++inFlight;
    }
    // Complete is held back until the recipient's inventory shows no gaps. Having made all the
    // blocks is not enough, since they may still be on their way.
    if (!missing.empty()) {
        co_return true;
    }
    // The route is part of the match, so a renewed route gets its own complete while repeated
    // passes on one route do not add more.
    const bool completed = std::any_of(jobs_.begin(), jobs_.end(), [&](const auto &entry) {
        const GroupMediaHeader &h = entry.second.packet.header();
        return h.kind() == u"complete" && h.sender() == local && _job(h) == key && h.route() == route.route;
    });
    if (!completed) {
        const GroupMediaHeader header(1, r.group(), r.epoch(), local, r.target(), r.reference(),
                                      QStringLiteral("complete"), std::nullopt, r.route(), r.routeRevision());
        Sealed sealed = co_await _seal(header, controlPayload());
        alive.ensure("Group media closed");
        GroupMediaWork job(sealed.packet, routeJob.expiry, QStringLiteral("send"));
        co_await _save(Jobs{{job.id(), job}}, {}, sealed.current);
    }
    co_return true;
}

// Sends the jobs that fit this link one at a time and searches jobs_ afresh after each, because
// sending and saving change it.
QCoro::Task<> GroupMediaTransfer::_sendPending(GroupMediaLink link, TransmissionPriority priority)
{
    const Liveness::Watch alive = liveness_.watch();
    const QString peer = link.peer.id;
    const QString local = me();
    // Each job is tried at most once per run. Without this set, a failing job, or one that stays
    // queued after sending, would be picked again without end.
    QSet<QString> tried;
    while (alive.alive() && link.isCurrent() && !closing_ && !closed_) {
        co_await chain_.idle().settled();
        if (!alive.alive() || !link.isCurrent() || closing_ || closed_) {
            break;
        }
        const GroupMediaWork *picked = nullptr;
        for (const auto &[id, job] : jobs_) {
            const GroupMediaHeader &header = job.packet.header();
            const QString &kind = header.kind();
            const bool notice = job.mode == u"notice" || job.mode == u"noticeDone";
            // A notice already passed on is no longer queued but is still considered, so that a
            // peer that links up later receives it too.
            if ((!job.queued() && job.mode != u"noticeDone") || tried.contains(id) || priorityOf(header) != priority ||
                !_valid(job)) {
                continue;
            }
            if ((kind == u"query" || kind == u"block" || kind == u"complete") && _dataCancelled(header)) {
                continue;
            }
            bool fits = false;
            if (notice) {
                fits = kind == u"stop" && job.via != peer && !job.forwarded.contains(peer);
            } else if (kind == u"query") {
                // A query without a child spreads to every neighbour except the one it came from.
                // Once a child is known, it goes there alone.
                fits = job.via != peer && (!job.child || job.child == peer);
            } else {
                const std::optional<QString> hop = nextHop(job);
                // An ack of this device may take any link when its hop is unknown or no longer
                // linked; other packets wait for their hop.
                fits = hop == peer || (header.sender() == local && kind == u"ack" && (!hop || !_link(*hop)));
            }
            if (fits) {
                picked = &job;
                break;
            }
        }
        if (!picked) {
            break;
        }
        const GroupMediaWork job = *picked;
        tried.insert(job.id());
        try {
            co_await sendJob(link, job);
        } catch (...) {
            if (alive.alive()) {
                warn(std::current_exception());
            }
        }
    }
}

// Checks a job again, sends it and records the result. If sending throws, the stored job is left
// as it was, so a later run can try again.
QCoro::Task<> GroupMediaTransfer::sendJob(GroupMediaLink link, GroupMediaWork job)
{
    const Liveness::Watch alive = liveness_.watch();
    const QString local = me();
    const GroupMediaHeader header = job.packet.header();
    const QString &kind = header.kind();
    const QString peer = link.peer.id;
    // 4
    if (header.sender() == local) {
        const std::shared_ptr<const GroupMediaSendScope> scope =
            inputs_.engine->mediaSendScope(header, link.peer, link.fast);
        if (!scope || !scope->isCurrent() ||
            (kind == u"query" && scope->attachment.fileSize() > slowLinkFileLimit && !link.fast)) {
            co_return;
        }
        if (!co_await job.packet.authenticate(inputs_.engine->localProfile())) {
            raise<FormatError>("Invalid stored media signature");
        }
    } else {
        // A relayed packet must have come from a neighbour who is still a member of the group;
        // without one there is no relay scope to ask for.
        const std::optional<PeerProfile> from = job.via ? member(header.group(), *job.via) : std::nullopt;
        if (!from) {
            co_return;
        }
        const std::optional<GroupMediaLink> back = _link(*job.via);
        const bool fromFast = back && back->fast;
        const std::shared_ptr<const GroupMediaRelayScope> scope = inputs_.engine->mediaRelayScope(
            job.packet, *from, link.peer, fromFast, link.fast);
        if (!scope) {
            co_return;
        }
        co_await scope->authenticatedBytes();
        // Relaying a large file needs fast links on both sides, whereas the author's own query
        // above needs only the outgoing one to be fast.
        if (kind == u"query" && scope->attachment.fileSize() > slowLinkFileLimit && !(fromFast && link.fast)) {
            co_return;
        }
    }
    if (!alive.alive()) {
        co_return;
    }
    // 5
    if (!link.isCurrent() || nowMs() >= job.expiry || !_live(header)) {
        co_return;
    }
    // Two pumps can be sending the same job to different peers, so each send is registered under
    // its own number rather than the job id.
    const std::uint64_t sendId = ++runningIds_;
    const Future<void> sent = share(link.send(job.packet.bytes(), priorityOf(header)));
    sends_.insert({sendId, Running{sent, header, peer}});
    try {
        co_await sent;
    } catch (...) {
        if (alive.alive()) {
            sends_.erase(sendId);
        }
        throw;
    }
    if (!alive.alive()) {
        co_return;
    }
    sends_.erase(sendId);
    // 6
    const QString id = job.id();
    // Passed to _save as its condition, so that a job removed during the send is not written back.
    auto stillHeld = [this, id] { return jobs_.contains(id); };
    if (job.mode == u"notice" || job.mode == u"noticeDone") {
        if (!stillHeld()) {
            co_return;
        }
        // Taken from jobs_ and not from the copy sent, because another link's pump may have added
        // its peer to forwarded meanwhile and that entry would be lost.
        GroupMediaWork again = jobs_.at(id);
        if (!again.forwarded.contains(peer)) {
            again.forwarded.append(peer);
        }
        again.mode = QStringLiteral("noticeDone");
        co_await _save(Jobs{{id, again}}, {}, stillHeld);
        co_return;
    }
    // An own ack is kept in mode inbound after sending, while relayed packets and own inventories
    // and stops are deleted. Own queries, blocks and completes stay unchanged here, since being
    // sent does not yet mean they arrived.
    if (header.sender() == local && kind == u"ack") {
        if (stillHeld()) {
            GroupMediaWork again = jobs_.at(id);
            again.mode = QStringLiteral("inbound");
            co_await _save(Jobs{{id, again}}, {}, stillHeld);
        }
    } else if (job.mode == u"relay" || (header.sender() == local && (kind == u"inventory" || kind == u"stop"))) {
        if (stillHeld()) {
            co_await _save({}, {id});
        }
    }
}

} // namespace wendl
