/*
 * Moves voice clips between neighbours in both roles: it fetches the clips asked for and serves
 * the blocks it holds. download() and tick() start exchanges through query(), receive() passes
 * each incoming control to the handler for its action, and whatever these send goes through
 * enqueue() to the one running pass(). Steps that wait on the store test the download, post or
 * link again afterwards, as any of them may have ended meanwhile. tick() has to be called
 * repeatedly, since it retries idle downloads, drops expired offers and restarts sending once byte
 * budgets have refilled. close() ends all of it and waits for running work.
 */
#include "mesh/area/area_voice_transfer.h"

#include "core/errors.h"
#include "crypto/random.h"

#include <algorithm>

namespace wendl {

namespace {

// Clears a flag when the step that set it ends, however it ends.
struct FlagGuard {
    // The parameter hides the member in the body, but both refer to the caller's flag. That flag
    // must outlive the guard, so the coroutines keep a shared pointer to its owner.
    explicit FlagGuard(bool &flag) : flag(flag) { flag = true; }
    ~FlagGuard() { flag = false; }
    bool &flag;
};

// An empty file has no offsets to try and so counts as holding nothing, which keeps answerQuery()
// from offering it.
bool holdsAnyBlock(const FileChunkInventory &inventory)
{
    for (qint64 offset = 0; offset < inventory.fileSize(); offset += inventory.blockBytes()) {
        if (inventory.contains(offset)) {
            return true;
        }
    }
    return false;
}

// Tells which controls are charged to a link's byte budget; queries, offers and requests are free.
bool carriesData(const AreaVoiceControl &control)
{
    return control.action() == AreaVoiceAction::block && control.data().has_value();
}

// A copy of `control` whose `current` test is `current`.
AreaVoiceControl withCurrent(const AreaVoiceControl &control, std::function<bool()> current)
{
    AreaVoiceControl::Options options;
    options.current = std::move(current);
    options.data = control.data();
    options.inventory = control.inventory();
    options.offset = control.offset();
    return AreaVoiceControl(control.action(), control.nonce(), control.postId(), std::move(options));
}

} // namespace

// The object has to be owned by a shared pointer, because its coroutines and tests call
// shared_from_this() and weak_from_this().
std::shared_ptr<AreaVoiceTransfer> AreaVoiceTransfer::create(std::shared_ptr<AreaVoiceFiles> files, Links links,
                                                             Allowed allowed, Clock now, ErrorReport onError,
                                                             PostLookup post)
{
    return std::shared_ptr<AreaVoiceTransfer>(new AreaVoiceTransfer(std::move(files), std::move(links),
                                                                    std::move(allowed), std::move(now),
                                                                    std::move(onError), std::move(post)));
}

AreaVoiceTransfer::AreaVoiceTransfer(std::shared_ptr<AreaVoiceFiles> files, Links links, Allowed allowed,
                                     Clock now, ErrorReport onError, PostLookup post)
    : files_(std::move(files)),
      links_(std::move(links)),
      allowed_(std::move(allowed)),
      now_(std::move(now)),
      onError_(std::move(onError)),
      post_(std::move(post))
{
}

AreaVoiceTransfer::~AreaVoiceTransfer() = default;

// ---- the tests ----

bool AreaVoiceTransfer::postUsable(const AreaPost &post) const
{
    // The caller's allowed_ runs last, so it is asked only about posts that have a voice clip and
    // are still live. Code that passed this test may dereference post.voice().
    return !closed_ && post.voice().has_value() && !post.ended() && post.localDeadline() > now_() && allowed_(post);
}

bool AreaVoiceTransfer::linkUsable(const AreaVoiceLink &link) const
{
    if (closed_ || !link.current || !link.current()) {
        return false;
    }
    // A link held across a wait may have been replaced since. If the held copy has generation 4
    // and the list now has the same id with generation 5, the keys differ and the old copy is
    // refused.
    for (const AreaVoiceLink &listed : links_()) {
        if (listed.peerId == link.peerId && keyOf(listed) == keyOf(link) && listed.current && listed.current()) {
            return true;
        }
    }
    return false;
}

bool AreaVoiceTransfer::current(const std::shared_ptr<Download> &download) const
{
    if (!download || !postUsable(download->post) || (download->wanted && !download->wanted())) {
        return false;
    }
    // Compares the object and not just the post id, so work left over from a cancelled download
    // does not act on a newer download of the same post.
    auto found = downloads_.find(download->post.id());
    return found != downloads_.end() && found->second == download;
}

std::function<bool()> AreaVoiceTransfer::currentTest(const std::shared_ptr<Download> &download)
{
    // Both pointers are weak because the pull keeps this test as its wanted callback. A strong
    // pointer would tie download, pull and test into a cycle that never frees.
    std::weak_ptr<AreaVoiceTransfer> self = weak_from_this();
    std::weak_ptr<Download> weak = download;
    return [self, weak] {
        std::shared_ptr<AreaVoiceTransfer> transfer = self.lock();
        return transfer && transfer->current(weak.lock());
    };
}

std::shared_ptr<AreaVoiceTransfer::Download> AreaVoiceTransfer::downloadOn(const AreaPost &post,
                                                                           const AreaVoiceLink &link) const
{
    auto found = downloads_.find(post.id());
    if (found == downloads_.end()) {
        return nullptr;
    }
    std::shared_ptr<Download> download = found->second;
    // An answer counts only on the link that was queried last; one arriving on an earlier link
    // finds no download here.
    if (!current(download) || !download->link || keyOf(*download->link) != keyOf(link) || !download->pull) {
        return nullptr;
    }
    return download;
}

std::function<bool()> AreaVoiceTransfer::offerTest(const OfferKey &key, const std::shared_ptr<Offer> &offer,
                                                   const AreaPost &post)
{
    std::weak_ptr<AreaVoiceTransfer> self = weak_from_this();
    std::weak_ptr<Offer> weakOffer = offer;
    return [self, key, weakOffer, post] {
        std::shared_ptr<AreaVoiceTransfer> transfer = self.lock();
        std::shared_ptr<Offer> held = weakOffer.lock();
        // The link is not tested here, since enqueue() and pass() do that for each entry. An offer
        // replaced or erased under the same key also fails, because the stored pointer must be
        // this very offer.
        if (!transfer || !held || !transfer->postUsable(post) || held->expires <= transfer->now_()) {
            return false;
        }
        auto stored = transfer->offers_.find(key);
        return stored != transfer->offers_.end() && stored->second == held;
    };
}

int AreaVoiceTransfer::openOffersOn(const QString &linkId, std::uint64_t generation) const
{
    const LinkKey link{linkId, generation};
    return int(std::count_if(offers_.begin(), offers_.end(),
                             [&](const auto &entry) { return std::get<0>(entry.first) == link; }));
}

bool AreaVoiceTransfer::offerLimitsHold(const OfferKey &key) const
{
    const LinkKey &link = std::get<0>(key);
    // The key is made of link, nonce and post, so a query repeated while its offer is still held
    // is turned down along with those over either limit.
    return !offers_.contains(key) && int(offers_.size()) < maxOffers
        && openOffersOn(link.first, link.second) < maxOffersPerLink;
}

AreaVoiceTransfer::Budget &AreaVoiceTransfer::budgetOf(const LinkKey &key)
{
    auto found = budgets_.find(key);
    if (found == budgets_.end()) {
        // A link seen for the first time starts with a full bucket and can send blocks at once.
        found = budgets_.emplace(key, Budget{now_(), bucketBytes, {}}).first;
    }
    return found->second;
}

void AreaVoiceTransfer::refill(Budget &budget)
{
    const Timestamp now = now_();
    // A clock that stepped back adds nothing instead of taking bytes away. A gap of 250000
    // microseconds gives 0.25 seconds, so a quarter of refillBytesPerSecond is added, up to
    // bucketBytes.
    const double seconds = double(std::max<std::int64_t>(0, now.micros() - budget.refilled.micros())) / 1e6;
    budget.bytes = std::min(bucketBytes, budget.bytes + seconds * refillBytesPerSecond);
    budget.refilled = now;
}

void AreaVoiceTransfer::report(std::exception_ptr error) const
{
    if (!onError_) {
        return;
    }
    try {
        onError_(std::move(error));
    } catch (...) {
        // The report's own failure is ignored.
    }
}

QString AreaVoiceTransfer::newNonce() const
{
    return QString::fromLatin1(
        crypto::randomBytes(nonceBytes).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// ---- tracked operations ----

QCoro::Task<> AreaVoiceTransfer::tracked(std::function<QCoro::Task<>()> step)
{
    // Keeps the object alive until the step ends. It is declared before the release guard, so the
    // guard, which uses the raw pointer, is destroyed first.
    std::shared_ptr<AreaVoiceTransfer> self = shared_from_this();
    ++owned_;
    struct Release {
        AreaVoiceTransfer *transfer;
        ~Release()
        {
            if (--transfer->owned_ == 0) {
                // The list is moved out before any waiter is completed, since a resumed waiter may
                // look at the count again and add itself to idleWaiters_.
                std::vector<Completer<void>> waiters = std::move(transfer->idleWaiters_);
                transfer->idleWaiters_.clear();
                for (Completer<void> &waiter : waiters) {
                    waiter.complete();
                }
            }
        }
    } release{this};
    std::exception_ptr failure;
    try {
        co_await step();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Failures after closing are not reported, but the awaiting caller still gets them.
        if (!closed_) {
            report(failure);
        }
        std::rethrow_exception(failure);
    }
}

QCoro::Task<> AreaVoiceTransfer::download(AreaPost post, std::function<bool()> wanted)
{
    if (!postUsable(post) || (wanted && !wanted())) {
        raise<StateError>("Public voice download unavailable");
    }
    // Asking again for a clip that is already being fetched is no error, even when the download
    // limit has been reached.
    if (downloads_.contains(post.id())) {
        co_return;
    }
    if (int(downloads_.size()) >= maxDownloads) {
        raise<StateError>("Public voice download capacity reached");
    }
    auto started = std::make_shared<Download>(Download{post, std::move(wanted), nullptr, std::nullopt, now_(), 0,
                                                       false, false});
    // Registered before the first wait, so a second call for the same post finds it. The entry
    // stays when the first query fails or finds no peer, and tick() tries again.
    downloads_.insert({post.id(), started});
    // This ends once the first query has been handled, not when the clip is complete.
    co_await tracked([this, started]() { return query(started); });
}

QCoro::Task<> AreaVoiceTransfer::receive(AreaVoiceLink link, AreaVoiceControl control)
{
    if (!linkUsable(link)) {
        co_return;
    }
    // The control carries only an id, so the post comes from the lookup. Its id is compared as
    // well, which keeps a lookup that returns another post from steering the exchange.
    std::optional<AreaPost> post = post_ ? post_(control.postId()) : std::nullopt;
    if (!post || post->id() != control.postId() || !postUsable(*post)) {
        co_return;
    }
    // This lambda is no coroutine itself: it hands back the handler's task, and the handlers take
    // their arguments by value, so their frames own what they use after a wait.
    co_await tracked([this, link = std::move(link), control = std::move(control), post = *post]() -> QCoro::Task<> {
        switch (control.action()) {
        case AreaVoiceAction::query:
            return answerQuery(link, control, post);
        case AreaVoiceAction::offer:
            return acceptOffer(link, control, post);
        case AreaVoiceAction::request:
            return serveRequest(link, control, post);
        case AreaVoiceAction::block:
            return receiveBlock(link, control, post);
        }
        // Reached only by a value outside the four cases. The pull gives no proof for an action
        // other than block, so nothing is stored.
        return receiveBlock(link, control, post);
    });
}

QCoro::Task<> AreaVoiceTransfer::tick()
{
    if (closed_) {
        co_return;
    }
    co_await tracked([this]() -> QCoro::Task<> {
        const Timestamp now = now_();
        // An offer is dropped at its expiry time or as soon as its link or post is gone, which
        // also frees its place in the offer limits.
        for (auto it = offers_.begin(); it != offers_.end();) {
            const Offer &offer = *it->second;
            if (offer.expires <= now || !linkUsable(offer.link) || !postUsable(offer.post)) {
                it = offers_.erase(it);
            } else {
                ++it;
            }
        }
        // The links are read only to drop the budgets of links that went.
        const std::vector<AreaVoiceLink> links = budgets_.empty() ? std::vector<AreaVoiceLink>() : links_();
        for (auto it = budgets_.begin(); it != budgets_.end();) {
            const bool carried = std::any_of(links.begin(), links.end(), [&](const AreaVoiceLink &link) {
                return keyOf(link) == it->first && linkUsable(link);
            });
            it = carried ? std::next(it) : budgets_.erase(it);
        }
        // Cancelling and waiting both change downloads_, so the loop runs over a copy whose
        // pointers keep each download alive.
        std::vector<std::shared_ptr<Download>> snapshot;
        for (const auto &entry : downloads_) {
            snapshot.push_back(entry.second);
        }
        for (const std::shared_ptr<Download> &download : snapshot) {
            if (closed_) {
                break;
            }
            if (!current(download)) {
                auto found = downloads_.find(download->post.id());
                // The post may have a newer download by now, which must not be cancelled in place
                // of this one.
                if (found != downloads_.end() && found->second == download) {
                    cancel(download->post.id());
                }
                continue;
            }
            const bool linkFine = !download->link || linkUsable(*download->link);
            // A download whose link is gone is queried again at once; one on a working link, or
            // with no link yet, only after idleMicros without progress.
            if (linkFine && now_().micros() - download->lastActivity.micros() < idleMicros) {
                continue;
            }
            try {
                co_await query(download);
            } catch (...) {
                // One failing download must not keep the others from their turn.
                report(std::current_exception());
            }
        }
        // Blocks passed over for lack of budget stay queued after the pass ends. Nothing else may
        // be queued later to start a new one, so this call is what gets them sent.
        startPass();
    });
}

// ---- downloader ----

QCoro::Task<> AreaVoiceTransfer::query(std::shared_ptr<Download> download)
{
    // The flag keeps a tick from starting a second query while this one still waits for the store.
    if (!current(download) || download->querying) {
        co_return;
    }
    FlagGuard querying(download->querying);
    download->lastActivity = now_();
    FileChunkInventory inventory = co_await files_->inventory(download->post, currentTest(download), false);
    if (!current(download)) {
        co_return;
    }
    // The store may already hold every block, for example when an earlier finish() failed, and
    // then no peer is needed.
    if (inventory.complete()) {
        co_await finish(download);
        co_return;
    }
    // Usable links grouped by peer, peers in the order of their first link.
    std::vector<std::pair<QString, std::vector<AreaVoiceLink>>> peers;
    for (const AreaVoiceLink &link : links_()) {
        if (!linkUsable(link)) {
            continue;
        }
        auto found = std::find_if(peers.begin(), peers.end(), [&](const auto &peer) { return peer.first == link.peerId; });
        if (found == peers.end()) {
            peers.push_back({link.peerId, {link}});
        } else {
            found->second.push_back(link);
        }
    }
    if (peers.empty()) {
        // Restarts the idle period, so a download that never had a link is not tried again at
        // every tick.
        download->lastActivity = now_();
        co_return;
    }
    const std::int64_t k = download->rotation;
    const std::int64_t p = std::int64_t(peers.size());
    std::vector<AreaVoiceLink> &peerLinks = peers[std::size_t(k % p)].second;
    std::stable_partition(peerLinks.begin(), peerLinks.end(), [](const AreaVoiceLink &link) { return link.fast; });
    // The rotation goes through the peers first and then through each peer's links, fast ones
    // ahead. With peer A on two links and peer B on one, rotations 0 to 3 pick A's first link, B's
    // link, A's second link and B's link again; rotation 4 is back at A's first.
    const AreaVoiceLink chosen = peerLinks[std::size_t((k / p) % std::int64_t(peerLinks.size()))];
    ++download->rotation;
    if (!download->pull) {
        const AreaPost &post = download->post;
        // Made once and kept for later queries, so that a new query lapses the proofs of the one
        // before.
        download->pull = std::make_shared<AreaVoicePull>(currentTest(download), post.localDeadline(), *post.voice(),
                                                         inventory, now_, post.id());
    }
    download->link = chosen;
    download->lastActivity = now_();
    // The link and the nonce are in place before the control is queued, because enqueue() may
    // start sending at once and the answer is checked against both.
    AreaVoiceControl control = download->pull->query(chosen.peerId, newNonce(), inventory);
    enqueue(chosen, std::move(control), currentTest(download));
}

QCoro::Task<> AreaVoiceTransfer::finish(std::shared_ptr<Download> download)
{
    // Several paths can find the clip complete at the same time; only one of them runs the store's
    // last step.
    if (download->finishing) {
        co_return;
    }
    FlagGuard finishing(download->finishing);
    const QString postId = download->post.id();
    std::exception_ptr failure;
    bool formatFailure = false;
    try {
        co_await files_->complete(download->post, currentTest(download));
    } catch (const FormatError &) {
        failure = std::current_exception();
        formatFailure = true;
    }
    if (formatFailure) {
        // A format error ends the download, so ticks do not repeat the same failure. Other errors
        // leave it registered, and a later query() finds the full inventory and comes back here.
        auto found = downloads_.find(postId);
        if (found != downloads_.end() && found->second == download) {
            cancel(postId);
        }
        std::rethrow_exception(failure);
    }
    if (current(download)) {
        // Success ends through cancel() too, which unregisters the download, closes its pull and
        // removes its queued queries and requests.
        cancel(postId);
    }
}

QCoro::Task<> AreaVoiceTransfer::acceptOffer(AreaVoiceLink link, AreaVoiceControl control, AreaPost post)
{
    std::shared_ptr<Download> download = downloadOn(post, link);
    if (!download) {
        co_return;
    }
    std::shared_ptr<AreaVoicePull> pull = download->pull;
    // This first call only tests the offer; its request is not sent. It also marks the blocks as
    // requested, so a duplicate offer arriving during the wait below is ignored.
    if (!pull->offer(link.peerId, control)) {
        co_return;
    }
    std::weak_ptr<AreaVoiceTransfer> self = weak_from_this();
    std::function<bool()> still = currentTest(download);
    FileChunkInventory inventory = co_await files_->inventory(
        download->post,
        [self, still, link] {
            std::shared_ptr<AreaVoiceTransfer> transfer = self.lock();
            return transfer && still() && transfer->linkUsable(link);
        },
        true);
    if (!current(download) || !linkUsable(link)) {
        co_return;
    }
    if (inventory.complete()) {
        co_await finish(download);
        co_return;
    }
    // Opens the exchange again under the same nonce with the inventory just read. That clears the
    // marks of the first offer() call, without which the second one would return nothing.
    pull->query(link.peerId, control.nonce(), inventory);
    if (std::optional<AreaVoiceControl> request = pull->offer(link.peerId, control)) {
        download->lastActivity = now_();
        enqueue(link, std::move(*request), still);
    }
}

QCoro::Task<> AreaVoiceTransfer::receiveBlock(AreaVoiceLink link, AreaVoiceControl control, AreaPost post)
{
    std::shared_ptr<Download> download = downloadOn(post, link);
    if (!download) {
        co_return;
    }
    std::shared_ptr<AreaVoicePull> pull = download->pull;
    // Bytes that fail the descriptor raise here, before the store is touched, and the block stays
    // requested.
    std::optional<AreaVoiceBlockProof> proof = pull->block(link.peerId, control);
    if (!proof) {
        co_return;
    }
    bool whole = false;
    std::exception_ptr failure;
    try {
        FileChunkInventory inventory = co_await files_->persist(download->post, *proof);
        if (!current(download) || !linkUsable(link)) {
            // The offset is left in flight on this path. The next query clears it and starts from
            // what the store really holds.
            co_return;
        }
        // False when a new query began during the write. The bytes are then stored, but the old
        // exchange sends no further request.
        if (pull->committed(*proof, inventory)) {
            download->lastActivity = now_();
            if (inventory.complete()) {
                // Only noted here, so that an error from finish() is not treated as a failure to
                // store this block.
                whole = true;
            } else if (std::optional<AreaVoiceControl> next = pull->nextRequest()) {
                enqueue(link, std::move(*next), currentTest(download));
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Has no effect when the block was already committed and a later step raised, as the pull
        // no longer owns the proof then.
        pull->failed(*proof);
        std::rethrow_exception(failure);
    }
    if (whole) {
        co_await finish(download);
    }
}

// ---- holder ----

QCoro::Task<> AreaVoiceTransfer::answerQuery(AreaVoiceLink link, AreaVoiceControl control, AreaPost post)
{
    const LinkKey linkKey = keyOf(link);
    const OfferKey key{linkKey, control.nonce(), post.id()};
    {
        // The reference lives only in this inner scope, since a tick may erase the budget during
        // the wait that follows.
        Budget &budget = budgetOf(linkKey);
        const Timestamp now = now_();
        // Keeps the times of accepted queries inside a sliding window; one exactly
        // queryWindowMicros old no longer counts.
        std::erase_if(budget.queries,
                      [&](Timestamp at) { return now.micros() - at.micros() >= queryWindowMicros; });
        if (int(budget.queries.size()) >= maxQueriesPerLink || !offerLimitsHold(key)) {
            co_return;
        }
        // Counted before the store is read, so a burst of queries cannot get past the limit while
        // the first reads are still running.
        budget.queries.push_back(now);
    }
    std::weak_ptr<AreaVoiceTransfer> self = weak_from_this();
    auto stillUsable = [self, link, post] {
        std::shared_ptr<AreaVoiceTransfer> transfer = self.lock();
        return transfer && transfer->linkUsable(link) && transfer->postUsable(post);
    };
    FileChunkInventory inventory = co_await files_->inventory(post, stillUsable, false);
    if (!linkUsable(link) || !postUsable(post) || !holdsAnyBlock(inventory)) {
        co_return;
    }
    auto offer = std::make_shared<Offer>(Offer{link, AreaVoiceControl::offer(control.nonce(), post.id(), inventory),
                                               post, now_().plusMicros(offerLifetimeMicros), false});
    // The query counted itself above; only the offer limits may have changed meanwhile.
    if (!offerLimitsHold(key)) {
        co_return;
    }
    // Stored before it is queued, because enqueue() runs the offer's test at once and would drop a
    // control whose offer is not in the map.
    offers_.emplace(key, offer);
    enqueue(link, offer->control, offerTest(key, offer, post));
}

QCoro::Task<> AreaVoiceTransfer::serveRequest(AreaVoiceLink link, AreaVoiceControl control, AreaPost post)
{
    const OfferKey key{keyOf(link), control.nonce(), post.id()};
    auto found = offers_.find(key);
    if (found == offers_.end()) {
        co_return;
    }
    // The offer is kept after serving, so the downloader can send its next batch request under the
    // same nonce until the offer expires.
    std::shared_ptr<Offer> offer = found->second;
    const AreaVoiceDescriptor &descriptor = *post.voice();
    // A second request for an offer that is still being served is dropped, not queued. The
    // requested inventory must also describe this very clip.
    if (offer->busy || offer->expires <= now_() || !control.inventory()
        || control.inventory()->fileHash() != descriptor.fileHash()
        || control.inventory()->fileSize() != descriptor.fileSize()) {
        co_return;
    }
    FlagGuard busy(offer->busy);
    const FileChunkInventory requested = *control.inventory();
    const FileChunkInventory offered = *offer->control.inventory();
    auto stillServing = [this, &link, &post, &key, &offer] {
        if (closed_ || !linkUsable(link) || !postUsable(post)) {
            return false;
        }
        auto held = offers_.find(key);
        return held != offers_.end() && held->second == offer;
    };
    const std::function<bool()> offerWanted = offerTest(key, offer, post);
    for (qint64 offset = 0; offset < descriptor.fileSize(); offset += AreaVoiceDescriptor::blockSize) {
        // Blocks are sent only if they were both offered and requested; other offsets are skipped
        // without an answer.
        if (!requested.contains(offset) || !offered.contains(offset)) {
            continue;
        }
        if (!stillServing()) {
            co_return;
        }
        std::optional<QByteArray> bytes = co_await files_->readBlock(post, offset);
        // The local copy is checked before it is sent. A block that is missing or does not match
        // is left out, and the rest are still served.
        if (!bytes || !descriptor.matchesBlock(offset, *bytes)) {
            continue;
        }
        if (!stillServing()) {
            co_return;
        }
        AreaVoiceControl::Options options;
        options.data = std::move(*bytes);
        options.offset = offset;
        enqueue(link, AreaVoiceControl(AreaVoiceAction::block, control.nonce(), post.id(), std::move(options)),
                offerWanted);
    }
}

// ---- the send queue ----

void AreaVoiceTransfer::enqueue(const AreaVoiceLink &link, AreaVoiceControl control, std::function<bool()> wanted)
{
    // A control that has lost its link or purpose is dropped silently, before the capacity test,
    // so it cannot raise a full queue.
    if (!linkUsable(link) || (wanted && !wanted())) {
        return;
    }
    const LinkKey linkKey = keyOf(link);
    for (const Send &queued : queue_) {
        // The same control on the same link is queued once. For blocks the offset tells them
        // apart; two blocks of one request differ in nothing else compared here.
        if (keyOf(queued.link) == linkKey && queued.control.nonce() == control.nonce()
            && queued.control.postId() == control.postId() && queued.control.action() == control.action()
            && queued.control.offset() == control.offset()) {
            return;
        }
    }
    if (int(queue_.size()) >= maxQueue) {
        raise<StateError>("Public voice queue full");
    }
    queue_.push_back(Send{link, std::move(control), std::move(wanted)});
    // Lets a running pass see that something arrived, as startPass() does nothing while one is
    // under way.
    ++queueGeneration_;
    startPass();
}

void AreaVoiceTransfer::startPass()
{
    // A pass that runs without waiting is under way before its future is stored.
    if (closed_ || passing_ || (pumping_ && !pumping_->isReady())) {
        return;
    }
    // Kept as a shared future so that closeOnce() can wait for the pass.
    pumping_ = share(pass());
}

QCoro::Task<> AreaVoiceTransfer::pass()
{
    std::shared_ptr<AreaVoiceTransfer> self = shared_from_this();
    FlagGuard passing(passing_);
    bool again = true;
    while (again && !closed_) {
        // Read before the round begins. Another round follows only if something was queued since,
        // so blocks waiting for budget, or a test that keeps throwing, end the pass instead of
        // spinning.
        const std::uint64_t generation = queueGeneration_;
        try {
            for (;;) {
                // Repeated before each send, because links and offers can go while the previous
                // send is awaited.
                removeQueued([this](const Send &send) {
                    return !linkUsable(send.link) || (send.wanted && !send.wanted());
                });
                auto next = queue_.end();
                for (auto it = queue_.begin(); it != queue_.end(); ++it) {
                    // Picks the first entry that may go now, so a block without budget holds back
                    // neither controls nor other links. With 3000 bytes left, a block of 4000 is
                    // passed over and a later one of 1000 goes first.
                    if (!carriesData(it->control) || it->link.fast) {
                        next = it;
                        break;
                    }
                    Budget &budget = budgetOf(keyOf(it->link));
                    refill(budget);
                    if (budget.bytes >= double(it->control.data()->size())) {
                        next = it;
                        break;
                    }
                }
                if (next == queue_.end() || closed_) {
                    break;
                }
                // Taken out of the queue before the wait, during which the queue may change and
                // the iterator would no longer be valid.
                Send send = std::move(*next);
                queue_.erase(next);
                if (carriesData(send.control) && !send.link.fast) {
                    // Charged before sending, and not given back if the send fails.
                    budgetOf(keyOf(send.link)).bytes -= double(send.control.data()->size());
                }
                std::weak_ptr<AreaVoiceTransfer> weak = weak_from_this();
                std::function<bool()> queuedCurrent = send.control.current();
                AreaVoiceLink link = send.link;
                std::function<bool()> wanted = send.wanted;
                // The link can test this right before it writes, so a control that lapsed while
                // waiting there can still be stopped. It holds the transfer weakly and copies the
                // rest, as the control may outlive this step.
                AreaVoiceControl copy = withCurrent(send.control, [weak, queuedCurrent, link, wanted] {
                    std::shared_ptr<AreaVoiceTransfer> transfer = weak.lock();
                    return (!queuedCurrent || queuedCurrent()) && transfer && !transfer->closed_
                        && transfer->linkUsable(link) && (!wanted || wanted());
                });
                try {
                    co_await send.link.send(std::move(copy));
                } catch (...) {
                    // A failed send is reported and not repeated here; the pass goes on with the
                    // next entry.
                    report(std::current_exception());
                }
            }
        } catch (...) {
            report(std::current_exception());
        }
        again = !queue_.empty() && queueGeneration_ != generation;
    }
}

void AreaVoiceTransfer::removeQueued(const std::function<bool(const Send &)> &match)
{
    std::erase_if(queue_, match);
}

// ---- ending ----

void AreaVoiceTransfer::cancel(const QString &postId)
{
    auto found = downloads_.find(postId);
    if (found != downloads_.end()) {
        std::shared_ptr<Download> download = found->second;
        downloads_.erase(found);
        if (download->pull) {
            download->pull->close();
        }
    }
    // Only the downloader's controls go. Offers and blocks for the same post belong to the
    // holder's side and stay queued.
    removeQueued([&](const Send &send) {
        const AreaVoiceAction action = send.control.action();
        return send.control.postId() == postId
            && (action == AreaVoiceAction::query || action == AreaVoiceAction::request);
    });
}

void AreaVoiceTransfer::retire(const QString &postId)
{
    cancel(postId);
    // Also ends the holder's side: once its offer is gone, a running serveRequest() stops at its
    // next test.
    std::erase_if(offers_, [&](const auto &entry) { return std::get<2>(entry.first) == postId; });
    removeQueued([&](const Send &send) { return send.control.postId() == postId; });
}

void AreaVoiceTransfer::retireAll()
{
    // The ids are copied first because cancel() erases from the map being read. Unlike close(),
    // this leaves the transfer open for new downloads.
    std::vector<QString> ids;
    for (const auto &entry : downloads_) {
        ids.push_back(entry.first);
    }
    for (const QString &id : ids) {
        cancel(id);
    }
    offers_.clear();
    queue_.clear();
}

QCoro::Task<> AreaVoiceTransfer::close()
{
    if (!closing_) {
        // Repeated calls wait for the same closing and do not start another.
        closing_ = share(closeOnce());
    }
    return toTask(*closing_);
}

QCoro::Task<> AreaVoiceTransfer::closeOnce()
{
    std::shared_ptr<AreaVoiceTransfer> self = shared_from_this();
    // Set before anything else, so that post and link tests fail from here on and running steps
    // stop at their next check.
    closed_ = true;
    for (const auto &entry : downloads_) {
        if (entry.second->pull) {
            entry.second->pull->close();
        }
    }
    downloads_.clear();
    queue_.clear();
    offers_.clear();
    // The count is tested again after each wake-up, so closing goes on only when no tracked
    // operation is left.
    while (owned_ > 0) {
        Completer<void> idle;
        idleWaiters_.push_back(idle);
        co_await idle.future().settled();
    }
    if (pumping_) {
        co_await pumping_->settled();
    }
    // Dropped last, when no operation or pass remains that could look up a budget.
    budgets_.clear();
}

} // namespace wendl
