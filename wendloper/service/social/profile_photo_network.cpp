/*
 * Transfers profile photos over peer links in both roles. As receiver, a download sends a query
 * and feeds the offer and blocks that come back into its pull until the photo is complete; as
 * owner, a query creates an Offer and later requests are answered with its blocks. Both roles send
 * through send() and runSend(), which list unfinished sends in sends_ so that draining and closing
 * can wait for them. Links, permissions and requests can end while a coroutine is suspended, so
 * validity is asked again through callbacks. The network must be owned by a shared_ptr, as it
 * hands out weak references to itself.
 */
#include "service/social/profile_photo_network.h"

#include "features/social/social_profile_control.h"

#include <QLoggingCategory>

#include <algorithm>
#include <set>

Q_LOGGING_CATEGORY(lcProfilePhoto, "wendl.social")

namespace wendloper {

using wendl::ProfilePhotoControl;
using wendl::ProfilePhotoDescriptor;
using wendl::ProfilePhotoMethod;
using wendl::ProfileThumbnail;
using wendl::ReceivedProfilePhotoControl;
using wendl::Timestamp;

namespace {

// An empty test counts as passed and a test that throws counts as failed, so callers need no
// handler of their own.
bool holds(const std::function<bool()> &test)
{
    try {
        return !test || test();
    } catch (...) {
        return false;
    }
}

// Completes as a deferred step, after the caller's current step.
wendl::Future<void> nextStep()
{
    wendl::Completer<void> step;
    wendl::MicrotaskQueue::post([step]() mutable { step.complete(); });
    return step.future();
}

} // namespace

// Unlike holds() alone, a missing test means no: a source without a permission test is not served.
bool ProfilePhotoSource::permitted() const
{
    return permitted_ && holds(permitted_);
}

// A link without a test is likewise not current.
bool ProfilePhotoLink::current() const
{
    return current_ && holds(current_);
}

// Gives a replacement only for a link that can be renewed and is no longer current. It must keep
// peer, purpose and admission but have another scope, and be current itself; otherwise, or if
// renew_ throws, the answer is null.
std::shared_ptr<const ProfilePhotoLink> ProfilePhotoLink::renewed() const
{
    if (!renew_ || current()) {
        return nullptr;
    }
    try {
        std::shared_ptr<const ProfilePhotoLink> next = renew_();
        if (next && next->peer_ == peer_ && next->purpose_ == purpose_ && next->admission_ == admission_ &&
            next->scope_ != scope_ && next->current()) {
            return next;
        }
    } catch (...) {
    }
    return nullptr;
}

// The owner's state for one query.
struct ProfilePhotoNetwork::Offer {
    ProfilePhotoLinkPtr link;
    QString id;
    Timestamp created;
    ProfilePhotoSourcePtr source;
    std::optional<ProfilePhotoDescriptor> descriptor;
    std::unique_ptr<wendl::Timer> timer;
    // Stays set after the offer has left offers_, so code and callbacks that still hold the
    // pointer can tell that it has ended.
    bool retired = false;
    // Offsets of blocks already handed to send(); a repeated request for one of them is skipped.
    std::set<qint64> served;
    // Sends not yet finished, counting the offer message as well as the blocks.
    int pending = 0;
};

ProfilePhotoNetwork::ProfilePhotoNetwork(wendl::ProtocolNow now, wendl::TimeSource &timers, Sources sources)
    : now_(std::move(now)), timers_(timers), sources_(std::move(sources)), queryAdmission_(now_)
{
}

// Callers may still hold downloads. Without timers and with network_ empty they have no way back
// here, and their current() answers false.
ProfilePhotoNetwork::~ProfilePhotoNetwork()
{
    closed_ = true;
    for (const ProfilePhotoDownloadPtr &download : std::vector(downloads_)) {
        download->timer_.reset();
        download->routeTimer_.reset();
        download->network_.reset();
    }
}

// Stricter than current(): work that begins also needs the admission open, if the link has one.
// Sends already started test only their own validity, which lets them finish while the admission
// is closed.
bool ProfilePhotoNetwork::admitted(const ProfilePhotoLink &link)
{
    return link.current() && (!link.admission() || link.admission()->open());
}

std::unique_ptr<wendl::Timer> ProfilePhotoNetwork::startTimer(std::function<void()> expire)
{
    return timers_.singleShot(lifetime, std::move(expire));
}

// A download takes a slot until close(), not just until its photo arrives. downloads_ holds it
// strongly, so one that its caller drops lives on until its timer closes it.
ProfilePhotoDownloadPtr ProfilePhotoNetwork::open(ProfilePhotoLinkPtr link, std::function<bool()> valid)
{
    if (closed_ || !link || !admitted(*link) || !holds(valid)) {
        throw ProfilePhotoCancelled();
    }
    if (int(downloads_.size()) >= maxDownloads) {
        throw ProfilePhotoBusy();
    }
    ProfilePhotoDownloadPtr download(new ProfilePhotoDownload(weak_from_this(), std::move(link), std::move(valid), now_()));
    downloads_.push_back(download);
    try {
        // The timers belong to the download, so their callbacks hold it weakly; a strong reference
        // would form a cycle.
        std::weak_ptr<ProfilePhotoDownload> weak = download;
        download->timer_ = startTimer([weak] {
            if (ProfilePhotoDownloadPtr expired = weak.lock()) {
                expired->close();
            }
        });
        if (download->link_->renewable()) {
            download->routeTimer_ = timers_.periodic(ProfilePhotoDownload::routeCheck, [weak] {
                if (ProfilePhotoDownloadPtr waiting = weak.lock()) {
                    waiting->renewRoute();
                }
            });
        }
    } catch (...) {
        // Closing also takes the download out of downloads_, so a timer that fails to start does
        // not leave a slot occupied.
        download->close();
        throw;
    }
    return download;
}

void ProfilePhotoNetwork::receive(const ProfilePhotoLinkPtr &link, const ReceivedProfilePhotoControl &control)
{
    if (closed_ || !link || !admitted(*link)) {
        return;
    }
    switch (control.method()) {
    case ProfilePhotoMethod::query:
        serveQuery(link, control.id());
        return;
    case ProfilePhotoMethod::request:
        serveRequest(link, control);
        return;
    case ProfilePhotoMethod::offer:
    case ProfilePhotoMethod::block:
    case ProfilePhotoMethod::absent:
        feedDownload(link, control);
        return;
    }
}

// Finds the download by token and exchange, so a control for an earlier token or from another link
// is ignored. An exception from the pull ends the request with that error and does not reach the
// caller of receive().
void ProfilePhotoNetwork::feedDownload(const ProfilePhotoLinkPtr &link, const ReceivedProfilePhotoControl &control)
{
    ProfilePhotoDownloadPtr download;
    for (const ProfilePhotoDownloadPtr &candidate : downloads_) {
        if (!candidate->closed_ && candidate->token_ == control.id() && candidate->link_->sameExchange(*link)) {
            download = candidate;
            break;
        }
    }
    // current() can close the download and clear token_, which is why token_ is tested after it
    // and before being dereferenced.
    if (!download || !download->current() || !download->token_ || !download->requestValid(*download->token_)) {
        return;
    }
    try {
        switch (control.method()) {
        case ProfilePhotoMethod::absent:
            // Absent is an answer, not a failure: the request completes with an empty result.
            download->endRequest(ProfilePhotoDownload::Result{});
            return;
        case ProfilePhotoMethod::offer:
            if (std::optional<ProfilePhotoControl> request = download->pull_->offer(control)) {
                downloadSend(download, std::move(*request));
            }
            if (download->pull_->complete()) {
                download->finishPhoto();
            }
            return;
        case ProfilePhotoMethod::block:
            if (!download->pull_->block(control)) {
                return;
            }
            if (download->pull_->complete()) {
                download->finishPhoto();
            } else if (std::optional<ProfilePhotoControl> next = download->pull_->nextRequest()) {
                downloadSend(download, std::move(*next));
            }
            return;
        case ProfilePhotoMethod::query:
        case ProfilePhotoMethod::request:
            return;
        }
    } catch (...) {
        download->endRequest(std::nullopt, std::current_exception());
    }
}

// Unwanted queries, whether repeated, already being served or beyond the limits, are dropped
// without a reply.
void ProfilePhotoNetwork::serveQuery(const ProfilePhotoLinkPtr &link, const QString &id)
{
    const Timestamp now = now_();
    // Entries store the time at which they lapse, and one that lapses exactly now is removed, so
    // the lookup below sees only running windows.
    std::erase_if(recentQueries_, [now](const auto &entry) { return !(entry.second > now); });
    const std::pair<QString, QString> key{link->peer(), id};
    if (recentQueries_.contains(key) || liveOffer(*link, id) || int(offers_.size()) >= maxOffers) {
        return;
    }
    // Claimed last, so that queries dropped above do not reach queryAdmission_.
    if (!queryAdmission_.claim(link->peer())) {
        return;
    }
    // Recorded before the query is served, so one that fails or has no source is also held back
    // when repeated.
    recentQueries_[key] = now.plusMicros(std::chrono::duration_cast<wendl::Micros>(repeatedQueryWindow).count());
    auto offer = std::make_shared<Offer>();
    offer->link = link;
    offer->id = id;
    offer->created = now;
    // Listed before the source is looked up. A callback that closes this exchange meanwhile
    // therefore finds the offer and retires it, which the check before the timer takes into
    // account.
    offers_.push_back(offer);
    try {
        const SourceFor &sourceFor = link->purpose() == ProfilePhotoPurpose::consentedContact ? sources_.consentedContact
                                     : link->purpose() == ProfilePhotoPurpose::waveRequest    ? sources_.waveRequest
                                                                                              : sources_.publicProfile;
        offer->source = sourceFor ? sourceFor(*link) : nullptr;
        if (!closed_ && !offer->retired) {
            std::weak_ptr<ProfilePhotoNetwork> weak = weak_from_this();
            std::weak_ptr<Offer> weakOffer = offer;
            offer->timer = startTimer([weak, weakOffer] {
                const ProfilePhotoNetworkPtr network = weak.lock();
                const OfferPtr expired = weakOffer.lock();
                if (network && expired) {
                    network->retire(expired);
                }
            });
        }
        // The offer is retired first to free its place, so the reply is tied to the link alone and
        // not to offerCurrent().
        if (!offer->source) {
            retire(offer);
            send(link, ProfilePhotoControl::absent(id), [link] { return link->current(); }, {}, {});
            return;
        }
        // A source that is not permitted gets no answer at all.
        if (!offerCurrent(offer)) {
            return;
        }
        // Set before the offer goes out; serveRequest() ignores requests for an offer without a
        // descriptor.
        offer->descriptor = ProfilePhotoDescriptor::fromBytes(offer->source->thumbnail().bytes());
        offerSend(offer, ProfilePhotoControl::offer(id, *offer->descriptor));
    } catch (const std::exception &error) {
        qCDebug(lcProfilePhoto) << "photo query not served:" << error.what();
        retire(offer);
    }
}

void ProfilePhotoNetwork::serveRequest(const ProfilePhotoLinkPtr &link, const ReceivedProfilePhotoControl &control)
{
    const OfferPtr offer = liveOffer(*link, control.id());
    if (!offer || !offerCurrent(offer) || !offer->descriptor || !control.wanted()) {
        return;
    }
    const wendl::FileChunkInventory &wanted = *control.wanted();
    const ProfilePhotoDescriptor &descriptor = *offer->descriptor;
    // The request must name the size and hash that were offered, so offsets meant for other
    // content are not applied to this photo.
    if (wanted.fileSize() != descriptor.size() || wanted.fileHash() != descriptor.digest()) {
        return;
    }
    const QByteArray &bytes = offer->source->thumbnail().bytes();
    // Steps through the block offsets. A photo of two and a half blocks has three of them, and the
    // last piece is half a block long. A refused send retires the offer at once, and the remaining
    // offsets are then skipped.
    for (qint64 offset = 0; offset < descriptor.size(); offset += ProfilePhotoDescriptor::blockBytes) {
        if (offer->retired || !wanted.contains(offset) || offer->served.contains(offset)) {
            continue;
        }
        offer->served.insert(offset);
        const QByteArray block = bytes.mid(offset, std::min(ProfilePhotoDescriptor::blockBytes, descriptor.size() - offset));
        // Compares the source's bytes with the descriptor again, so a block that no longer matches
        // ends the offer instead of being sent.
        if (!descriptor.matchesBlock(offset, block)) {
            retire(offer);
            return;
        }
        offerSend(offer, ProfilePhotoControl::block(control.id(), descriptor.digest(), offset, block));
    }
}

ProfilePhotoNetwork::OfferPtr ProfilePhotoNetwork::liveOffer(const ProfilePhotoLink &link, const QString &id) const
{
    for (const OfferPtr &offer : offers_) {
        if (offer->id == id && offer->link->sameExchange(link)) {
            return offer;
        }
    }
    return nullptr;
}

// Not a plain query: an offer found to have ended is retired here. It lives from its creation up
// to, but not including, creation plus lifetime, and a clock set back before the creation ends it
// too.
bool ProfilePhotoNetwork::offerCurrent(const OfferPtr &offer)
{
    bool current = false;
    try {
        const Timestamp now = now_();
        current = !offer->retired && !closed_ && !(now < offer->created) &&
                  now < offer->created.plusMicros(lifetime.count()) && offer->link->current() && offer->source &&
                  offer->source->permitted();
    } catch (...) {
        current = false;
    }
    if (!current) {
        retire(offer);
    }
    return current;
}

// Erases from offers_, so callers that walk the list must walk a copy. Calling it again for the
// same offer changes nothing.
void ProfilePhotoNetwork::retire(const OfferPtr &offer)
{
    offer->retired = true;
    offer->timer.reset();
    std::erase(offers_, offer);
}

void ProfilePhotoNetwork::offerSend(const OfferPtr &offer, ProfilePhotoControl control)
{
    // Counted before send(), which may refuse at once and run the finishing callback, and its
    // decrement, before returning.
    ++offer->pending;
    std::weak_ptr<ProfilePhotoNetwork> weak = weak_from_this();
    const auto current = [weak, offer] {
        const ProfilePhotoNetworkPtr network = weak.lock();
        return network && network->offerCurrent(offer);
    };
    send(
        offer->link, std::move(control), current,
        [weak, offer](std::exception_ptr) {
            if (const ProfilePhotoNetworkPtr network = weak.lock()) {
                network->retire(offer);
            }
        },
        [weak, offer] {
            --offer->pending;
            const ProfilePhotoNetworkPtr network = weak.lock();
            // Retiring while sends are pending would make offerCurrent() false and cancel them.
            if (!network || offer->pending > 0 || !offer->descriptor) {
                return;
            }
            // With three blocks, the end of the offer message leaves 0 of 3 served and the offer
            // stays. It is retired when all three are served and the last send has finished.
            if (qint64(offer->served.size()) == ProfilePhotoDescriptor::blockCount(offer->descriptor->size())) {
                network->retire(offer);
            }
        });
}

void ProfilePhotoNetwork::downloadSend(const ProfilePhotoDownloadPtr &download, ProfilePhotoControl control)
{
    // Copied before the control is moved into send(). Both callbacks compare it, so a late failure
    // belonging to an old token cannot end the request that replaced it.
    const QString token = control.id();
    std::weak_ptr<ProfilePhotoDownload> weak = download;
    send(
        download->link_, std::move(control),
        [weak, token] {
            const ProfilePhotoDownloadPtr owner = weak.lock();
            return owner && owner->current() && owner->token_ == token && owner->requestValid(token);
        },
        [weak, token](std::exception_ptr error) {
            const ProfilePhotoDownloadPtr owner = weak.lock();
            if (owner && owner->token_ == token) {
                owner->endRequest(std::nullopt, error);
            }
        },
        {});
}

// A refused send reports through the same callbacks as a failed one, but before this function
// returns. Callers must have their state in place first.
void ProfilePhotoNetwork::send(ProfilePhotoLinkPtr link, ProfilePhotoControl control, std::function<bool()> valid,
                               std::function<void(std::exception_ptr)> onFailure, std::function<void()> whenFinished)
{
    const auto refuse = [&](std::exception_ptr error) {
        if (onFailure) {
            onFailure(error);
        }
        if (whenFinished) {
            whenFinished();
        }
    };
    if (closed_ || !admitted(*link) || !holds(valid)) {
        refuse(std::make_exception_ptr(ProfilePhotoCancelled()));
        return;
    }
    if (int(sends_.size()) >= maxPendingSends) {
        refuse(std::make_exception_ptr(ProfilePhotoBusy()));
        return;
    }
    const std::uint64_t id = nextSend_++;
    wendl::Completer<void> done;
    // The link is copied here and moved only in the next statement. The task of runSend() is not
    // kept, so this future is what others wait on.
    sends_.emplace(id, PendingSend{link, done.future()});
    runSend(id, std::move(link), std::move(control), std::move(valid), std::move(onFailure), std::move(whenFinished),
            std::move(done));
}

// Parameters are taken by value, since the coroutine outlives the call that started it. After the
// first suspension the network is reached only through the weak pointer, as it may be gone by
// then.
QCoro::Task<> ProfilePhotoNetwork::runSend(std::uint64_t id, ProfilePhotoLinkPtr link, ProfilePhotoControl control,
                                           std::function<bool()> valid,
                                           std::function<void(std::exception_ptr)> onFailure,
                                           std::function<void()> whenFinished, wendl::Completer<void> done)
{
    std::weak_ptr<ProfilePhotoNetwork> weak = weak_from_this();
    // A step of its own: the caller's state settles before the link is asked to send.
    co_await nextStep();
    std::exception_ptr failure;
    try {
        // Asked again because the network may have closed, or the request ended, during the step
        // above. The strong reference keeps the network alive while the link sends.
        const ProfilePhotoNetworkPtr network = weak.lock();
        if (!network || network->closed_ || !holds(valid)) {
            throw ProfilePhotoCancelled();
        }
        const auto stillValid = [weak, valid] {
            const ProfilePhotoNetworkPtr owner = weak.lock();
            return owner && !owner->closed_ && holds(valid);
        };
        co_await link->send(std::move(control), stillValid);
    } catch (...) {
        failure = std::current_exception();
    }
    // The order matters to waiters: the failure is reported, the entry removed and the finishing
    // callback run before done completes, so whoever resumes sees settled state.
    if (failure && onFailure) {
        onFailure(failure);
    }
    if (const ProfilePhotoNetworkPtr network = weak.lock()) {
        network->sends_.erase(id);
    }
    if (whenFinished) {
        whenFinished();
    }
    done.complete();
}

// Returns copies of the futures, because entries leave sends_ while a caller is waiting on them.
std::vector<wendl::Future<void>> ProfilePhotoNetwork::sendsOn(const ProfilePhotoLink &link) const
{
    std::vector<wendl::Future<void>> waits;
    for (const auto &[id, pending] : sends_) {
        if (pending.link->sameExchange(link)) {
            waits.push_back(pending.done);
        }
    }
    return waits;
}

// Walks copies, as close() and retire() remove entries from the lists.
void ProfilePhotoNetwork::closeExchange(const ProfilePhotoLink &link)
{
    for (const ProfilePhotoDownloadPtr &download : std::vector(downloads_)) {
        if (download->link_->sameExchange(link)) {
            download->close();
        }
    }
    for (const OfferPtr &offer : std::vector(offers_)) {
        if (offer->link->sameExchange(link)) {
            retire(offer);
        }
    }
}

// For a link that has already ended: closes first, so queued sends fail their validity test, then
// waits for those listed. `keep` holds the network alive across the waits.
QCoro::Task<> ProfilePhotoNetwork::drainRetired(ProfilePhotoLinkPtr link)
{
    if (link->current()) {
        wendl::raise<wendl::StateError>("Photo scope is still active");
    }
    auto keep = shared_from_this();
    closeExchange(*link);
    for (const wendl::Future<void> &pending : sendsOn(*link)) {
        co_await pending.settled();
    }
}

// Drains the public profile links, one for each exchange, gathered from downloads, offers and
// sends before anything is closed. A link that is still current makes its drain fail.
QCoro::Task<> ProfilePhotoNetwork::drainRetiredPurpose()
{
    auto keep = shared_from_this();
    std::vector<ProfilePhotoLinkPtr> links;
    const auto gather = [&links](const ProfilePhotoLinkPtr &link) {
        if (link->purpose() == ProfilePhotoPurpose::publicProfile &&
            std::none_of(links.begin(), links.end(), [&](const ProfilePhotoLinkPtr &known) {
                return known->sameExchange(*link);
            })) {
            links.push_back(link);
        }
    };
    for (const ProfilePhotoDownloadPtr &download : downloads_) {
        gather(download->link_);
    }
    for (const OfferPtr &offer : offers_) {
        gather(offer->link);
    }
    for (const auto &[id, pending] : sends_) {
        gather(pending.link);
    }
    std::vector<wendl::Future<void>> drains;
    for (const ProfilePhotoLinkPtr &link : links) {
        drains.push_back(wendl::share(drainRetired(link)));
    }
    std::exception_ptr first;
    // Waits for the whole list before rethrowing the first error, so one failing link does not
    // leave the others half drained.
    for (const wendl::Future<void> &drain : drains) {
        co_await drain.settled();
        if (drain.hasError() && !first) {
            first = drain.error();
        }
    }
    if (first) {
        std::rethrow_exception(first);
    }
}

// The reverse order of drainRetired(): the link may still be current, so running sends get to
// finish before the exchange is closed. The closed admission keeps new sends from joining them.
QCoro::Task<> ProfilePhotoNetwork::drainQuiescing(ProfilePhotoLinkPtr link)
{
    if (!link->admission() || link->admission()->open()) {
        wendl::raise<wendl::StateError>("Photo admission is still open");
    }
    auto keep = shared_from_this();
    for (const wendl::Future<void> &pending : sendsOn(*link)) {
        co_await pending.settled();
    }
    closeExchange(*link);
}

// Repeated calls share one future, so the closing work runs once and later callers wait for the
// same end.
wendl::Future<void> ProfilePhotoNetwork::close()
{
    if (!closing_) {
        closing_ = wendl::share(runClose());
    }
    return *closing_;
}

QCoro::Task<> ProfilePhotoNetwork::runClose()
{
    auto keep = shared_from_this();
    // Set before the downloads are closed, so code resumed by their cancellation can neither open
    // a download nor send.
    closed_ = true;
    for (const ProfilePhotoDownloadPtr &download : std::vector(downloads_)) {
        download->close();
    }
    for (const OfferPtr &offer : std::vector(offers_)) {
        retire(offer);
    }
    recentQueries_.clear();
    std::vector<wendl::Future<void>> waits;
    for (const auto &[id, pending] : sends_) {
        waits.push_back(pending.done);
    }
    for (const wendl::Future<void> &pending : waits) {
        co_await pending.settled();
    }
}

void ProfilePhotoNetwork::forget(const ProfilePhotoDownload *download)
{
    std::erase_if(downloads_, [download](const ProfilePhotoDownloadPtr &held) { return held.get() == download; });
}

ProfilePhotoDownload::ProfilePhotoDownload(std::weak_ptr<ProfilePhotoNetwork> network, ProfilePhotoLinkPtr link,
                                           std::function<bool()> valid, Timestamp opened)
    : network_(std::move(network)), link_(std::move(link)), valid_(std::move(valid)), opened_(opened)
{
    // Needs a live network: pullOver() dereferences it to copy the clock.
    pull_ = pullOver(network_, link_, valid_);
}

std::unique_ptr<wendl::ProfilePhotoPull> ProfilePhotoDownload::pullOver(const std::weak_ptr<ProfilePhotoNetwork> &network,
                                                                       const ProfilePhotoLinkPtr &link,
                                                                       const std::function<bool()> &valid)
{
    const std::shared_ptr<ProfilePhotoNetwork> owner = network.lock();
    // The callback captures the link itself and not the download, so a pull stays tied to the link
    // it was made for even after the download has moved to another.
    return std::make_unique<wendl::ProfilePhotoPull>(
        [network, link, valid] {
            const std::shared_ptr<ProfilePhotoNetwork> held = network.lock();
            return held && !held->closed_ && link->current() && holds(valid);
        },
        owner->now_);
}

// Moves a running request to a replacement link once its own has ended. pending_ is left alone, so
// the caller of request() goes on waiting for the same result.
void ProfilePhotoDownload::renewRoute()
{
    const std::shared_ptr<ProfilePhotoNetwork> network = network_.lock();
    if (closed_ || !network || network->closed_ || !token_ || !pending_ || renewals_ >= maxRenewals ||
        link_->current() || !holds(valid_) || !requestValid_ || !holds(requestValid_)) {
        return;
    }
    // Measured from the opening of the download, so a renewal does not extend its time.
    const Timestamp now = network->now_();
    if (now < opened_ || !(now < opened_.plusMicros(ProfilePhotoNetwork::lifetime.count()))) {
        return;
    }
    ProfilePhotoLinkPtr next = link_->renewed();
    if (!next || !ProfilePhotoNetwork::admitted(*next)) {
        return;
    }
    ++renewals_;
    link_ = std::move(next);
    // The blocks received over the old link are not kept: the new pull starts over.
    pull_->close();
    pull_ = pullOver(network_, link_, valid_);
    // With a new token, controls and send failures that still carry the old one no longer match
    // this download.
    const QString token = wendl::SocialProfileControl::newToken();
    token_ = token;
    // A check made while the old link was ended may have set this flag; left set, it would refuse
    // the new query too.
    requestLapsed_ = false;
    try {
        network->downloadSend(shared_from_this(), pull_->query(token));
    } catch (...) {
        endRequest(std::nullopt, std::current_exception());
    }
}

// Has three outcomes: true while usable, false but still open while a route change is possible,
// and false after closing the download. Callers must expect token_ and pending_ to be cleared by
// the call.
bool ProfilePhotoDownload::current()
{
    const std::shared_ptr<ProfilePhotoNetwork> network = network_.lock();
    if (closed_ || !network || network->closed_) {
        return false;
    }
    bool current = false;
    bool renewing = false;
    try {
        const Timestamp now = network->now_();
        const bool within = !(now < opened_) && now < opened_.plusMicros(ProfilePhotoNetwork::lifetime.count());
        const bool linkCurrent = link_->current();
        const bool valid = holds(valid_);
        current = within && linkCurrent && valid && pull_->active();
        // A running request whose link merely retired waits for the route check to move it to the
        // contact's new session (or for its time to run out) instead of ending here.
        renewing = !current && within && !linkCurrent && valid && link_->renewable() && renewals_ < maxRenewals &&
                   token_ && pending_;
    } catch (...) {
        current = false;
        renewing = false;
    }
    if (!current && !renewing) {
        close();
    }
    return current;
}

// A failed check is remembered, so the answer stays false even if the caller's test would pass
// again, until a new request or a renewed route resets it.
bool ProfilePhotoDownload::requestValid(const QString &token)
{
    if (requestLapsed_ || !requestValid_) {
        return false;
    }
    const bool valid = current() && token_ == token && holds(requestValid_);
    if (!valid) {
        requestLapsed_ = true;
    }
    return valid;
}

// Handles one request at a time; a second one while token_ is set is refused as busy.
QCoro::Task<std::optional<ProfileThumbnail>> ProfilePhotoDownload::request(std::function<bool()> valid)
{
    if (!current() || !holds(valid)) {
        throw ProfilePhotoCancelled();
    }
    if (token_) {
        throw ProfilePhotoBusy();
    }
    const std::shared_ptr<ProfilePhotoNetwork> network = network_.lock();
    wendl::Completer<Result> completer;
    const wendl::Future<Result> result = completer.future();
    const QString token = wendl::SocialProfileControl::newToken();
    // All request state is set before the query is sent, because a refusal arrives at once through
    // endRequest(), which does nothing without token_ and pending_.
    pending_ = completer;
    token_ = token;
    requestValid_ = std::move(valid);
    requestLapsed_ = false;
    try {
        ProfilePhotoControl query = pull_->query(token);
        network->downloadSend(shared_from_this(), std::move(query));
    } catch (...) {
        endRequest(std::nullopt, std::current_exception());
    }
    Result photo = co_await result;
    co_return photo;
}

// Exceptions from finishing the pull or building the thumbnail reach feedDownload(), which ends
// the request with them. The photo is delivered only if the download is still current after that
// work.
void ProfilePhotoDownload::finishPhoto()
{
    const std::optional<ProfilePhotoDescriptor> descriptor = pull_->descriptor();
    const QByteArray bytes = pull_->finish();
    ProfileThumbnail photo(bytes, descriptor ? std::optional<QString>(descriptor->digest()) : std::nullopt);
    if (current()) {
        endRequest(Result(std::move(photo)));
    }
}

// The first ending wins: without a pending request this does nothing. The state is cleared before
// the completer is settled, so a resumed caller finds the download ready for another request.
void ProfilePhotoDownload::endRequest(std::optional<Result> result, std::exception_ptr error)
{
    if (!token_ || !pending_) {
        return;
    }
    wendl::Completer<Result> completer = *pending_;
    token_.reset();
    pending_.reset();
    requestValid_ = nullptr;
    pull_->suspendAttempt();
    if (error) {
        completer.fail(error);
    } else {
        completer.complete(result ? std::move(*result) : Result{});
    }
}

void ProfilePhotoDownload::close()
{
    if (closed_) {
        return;
    }
    // Set first, so a close() reached again through the resumed caller returns immediately.
    closed_ = true;
    timer_.reset();
    routeTimer_.reset();
    endRequest(std::nullopt, std::make_exception_ptr(ProfilePhotoCancelled()));
    pull_->close();
    // Comes last because forget() may release the last reference to this download; no member is
    // used after it.
    if (const std::shared_ptr<ProfilePhotoNetwork> network = network_.lock()) {
        network->forget(this);
    }
}

} // namespace wendloper
