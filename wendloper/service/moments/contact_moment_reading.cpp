/*
 * Reads one contact's moments from the store page by page and hands them out as views that lapse
 * on their own. A refresh replaces the generation token, empties the page and queues a load on a
 * serial chain; a load whose token has been replaced drops its result, so the latest refresh wins.
 * Change signals lead to changed(), which refreshes while the runtime and the policy hold and
 * otherwise retires the reading for good. Coroutines hold the alive flag themselves, so that after
 * a wait they can tell whether the reading still exists.
 */
#include "service/moments/contact_moment_reading.h"

#include "service/moments/contact_moments.h"
#include "service/moments/moment_audience.h"
#include "service/moments/moment_check.h"
#include "service/social/sociable_feature_runtime.h"
#include "service/social/social_profile_runtime.h"
#include "service/account/community_policy_service.h"
#include "service/core/app_services.h"
#include "service/moments/moment_transport.h"
#include "service/storage/database_service.h"

#include "core/errors.h"
#include "features/social/nickname_rules.h"
#include "identity/mesh_identity.h"

namespace wendloper {

namespace {

// Tokens are compared by address, not by content: they all hold 0, yet two that exist at the same
// time differ. Views and loads share ownership of their token, so its address cannot be reused
// while they may still compare it.
std::shared_ptr<const void> newGeneration()
{
    return std::make_shared<const int>(0);
}

} // namespace

// Leaves out the page and its generation. Hiding and its undo ask this instead of current(),
// because a refresh during their waits replaces the generation and would make current() false.
bool ContactMomentView::audienceCurrent() const
{
    return momentCheckHolds(audienceCurrent_);
}

bool ContactMomentView::current() const
{
    if (retired_) {
        return false;
    }
    // A view kept across a refresh holds the old token and fails here. The first false answer is
    // latched in the mutable retired_, after which reading_ is no longer touched; until then the
    // reading must still exist when a view is asked.
    const bool holds = reading_->current() && reading_->generation() == generation_ && audienceCurrent() &&
                       !reading_->hidesMoment(moment_.id);
    retired_ = !holds;
    return holds;
}

QCoro::Task<bool> MomentHideUndo::call(SocialProfileActionPtr action)
{
    // Works on a copy, since close() may clear callback_ during the wait, and a coroutine lambda
    // reads its captures from the function object, which therefore has to outlive it.
    const Callback callback = callback_;
    if (!callback) {
        co_return false;
    }
    const bool undone = co_await callback(std::move(action));
    // Dropped only on success, so an attempt that was refused or threw can be repeated.
    if (undone) {
        callback_ = nullptr;
    }
    co_return undone;
}

ContactMomentReading::ContactMomentReading(std::shared_ptr<ContactMomentRuntime> runtime, QString peerId)
    : runtime_(std::move(runtime)), peerId_(std::move(peerId)), generation_(newGeneration()),
      ready_(wendl::Future<void>::ready())
{
    if (runtime_) {
        policy_ = runtime_->sociable().captureMomentAudiencePolicy();
    }
    // A null runtime, an unregistered one and a second instance beside the registered one all
    // raise here, before any signal is connected.
    AppServices *services = runtime_ ? &runtime_->services() : nullptr;
    if (!services || !services->contains<ContactMomentRuntime>() ||
        services->readShared<ContactMomentRuntime>() != runtime_) {
        wendl::raise<wendl::ArgumentError>("Moment reading requires its original runtime");
    }
    SociableFeatureRuntime &sociable = runtime_->sociable();
    transport_ = &runtime_->transport();
    relay_ = std::make_unique<MomentChangeRelay>([this] { changed(); });
    relay_->watch(&sociable, &AppLifecycle::changed);
    relay_->watch(&sociable.modeStore(), &SociableModeService::changed);
    MomentChangeRelay *relay = relay_.get();
    relay_->hold(transport_->watchShownMoments([relay] { relay->schedule(); }));
    MomentDatabaseStore &store = runtime_->store();
    storeChanges_ = QObject::connect(&store, &MomentDatabaseStore::changes, this, [this] { relay_->schedule(); });
    storeEnded_ = QObject::connect(&store, &MomentDatabaseStore::changesEnded, this, [this] { retire(); });
    started_ = true;
    // Started last, because refresh() runs at once up to its first wait and already reads the
    // policy, the generation and the transport.
    ready_ = wendl::share(refresh());
}

// Clears the flag that suspended loads and settle() share, so they stop before touching a member
// of the destroyed object.
ContactMomentReading::~ContactMomentReading()
{
    *alive_ = false;
    QObject::disconnect(storeChanges_);
    QObject::disconnect(storeEnded_);
}

bool ContactMomentReading::current() const
{
    // policy_ is the capture made in the constructor and is not taken again, so a change of policy
    // ends this reading instead of being picked up by it.
    return !retired_ && !closed() && !closing_ && runtime_->current() && momentCheckHolds(policy_);
}

std::vector<ContactMomentViewPtr> ContactMomentReading::items() const
{
    std::vector<ContactMomentViewPtr> shown;
    // Filtered on every call, since a view can lapse between two refreshes, for instance when its
    // deadline passes.
    for (const ContactMomentViewPtr &item : items_) {
        if (item->current()) {
            shown.push_back(item);
        }
    }
    return shown;
}

bool ContactMomentReading::hasNext() const
{
    return current() && next_.has_value();
}

bool ContactMomentReading::hasPrevious() const
{
    return current() && !back_.empty();
}

void ContactMomentReading::changed()
{
    if (current()) {
        wendl::runDetached(refresh(), QStringLiteral("Moment reading refresh"));
    } else {
        retire();
    }
}

void ContactMomentReading::retire()
{
    if (retired_) {
        return;
    }
    // Nothing sets this back. The new generation below makes the views handed out so far fail, and
    // a load still waiting for the store gives up its page.
    retired_ = true;
    generation_ = newGeneration();
    items_.clear();
    next_.reset();
    update();
}

QCoro::Task<> ContactMomentReading::refresh()
{
    if (!current()) {
        retire();
        co_return;
    }
    // Token, empty page and loading state are set without a wait in between, so listeners see an
    // empty, loading page before the load can fill it. When two refreshes follow each other, the
    // first load meets the second one's token and gives way.
    generation_ = newGeneration();
    const std::shared_ptr<const void> generation = generation_;
    const std::optional<QString> cursor = cursor_;
    items_.clear();
    next_.reset();
    loading_ = true;
    error_ = nullptr;
    update();
    // Raised before the load is queued, so that a settle() already waiting notices the additional
    // load.
    ++queued_;
    chain_.run<void>([this, generation, cursor]() { return load(generation, cursor); });
    co_await settle();
}

// Waits for the end of the chain and then looks whether queued_ moved meanwhile. With 3 before and
// 4 after, another refresh has joined and its load is awaited too; with 3 both times the reading
// has settled. ready() and the page methods thus complete with the newest load, not merely with
// their own.
QCoro::Task<> ContactMomentReading::settle()
{
    const std::shared_ptr<bool> alive = alive_;
    while (*alive && current()) {
        const std::uint64_t queued = queued_;
        const wendl::Future<void> tail = chain_.idle();
        co_await tail.settled();
        // The flag has to be tested first, because queued_ belongs to an object that may be gone.
        if (!*alive || queued_ == queued) {
            break;
        }
    }
}

QCoro::Task<> ContactMomentReading::load(std::shared_ptr<const void> generation, std::optional<QString> cursor)
{
    const std::shared_ptr<bool> alive = alive_;
    // The load may have stood behind others in the chain, so its refresh can be outdated before it
    // begins.
    if (!current() || generation_ != generation) {
        co_return;
    }
    const auto moved = [this, alive, generation] {
        // The alive test must stay in front: the tests after it read members.
        return !*alive || retired_ || closed() || !runtime_->current() || !momentCheckHolds(policy_) ||
               generation_ != generation;
    };
    try {
        std::optional<QString> at = cursor;
        while (true) {
            const MomentPage page = co_await runtime_->store().page(at, false, false);
            if (moved()) {
                co_return;
            }
            std::vector<ContactMomentViewPtr> made;
            for (const StoredMoment &moment : page.items) {
                if (ContactMomentViewPtr shown = view(moment, generation)) {
                    made.push_back(std::move(shown));
                }
            }
            // Stops at the first page with something to show or at the end of the store. If the
            // first page holds nothing of this contact and the second holds one moment, the second
            // is shown and next_ points behind it, while cursor_ still names the first, so a
            // refresh searches from there again.
            if (!made.empty() || !page.next) {
                items_ = std::move(made);
                next_ = page.next;
                break;
            }
            // A page without this contact's moments is skipped; the current cursor stays.
            at = page.next;
        }
    } catch (...) {
        // The failure of an outdated load is dropped, since the newer load reports its own.
        if (*alive && current() && generation_ == generation) {
            error_ = std::current_exception();
        }
    }
    // Only the load of the present generation ends the loading state; an older one would clear it
    // while the newer is still running.
    if (*alive && !closed() && generation_ == generation) {
        loading_ = false;
        update();
    }
}

// Gives null for a moment that is not between the account and this contact, or whose keys differ
// from the present ones. For an own moment the contact is its audience and the watched key is the
// recipient's; for a received one the contact is its author and the watched key is the author's.
ContactMomentViewPtr ContactMomentReading::view(const StoredMoment &moment,
                                                const std::shared_ptr<const void> &generation) const
{
    const QString account = runtime_->sociable().accountId();
    const bool own = moment.content.author == account;
    const wendl::MomentAudience &audience = moment.content.audience;
    const QString contact = own ? audience.id() : moment.content.author;
    if (contact != peerId_ || !audience.isContact()) {
        return nullptr;
    }
    MomentTransport &transport = *transport_;
    std::optional<wendl::PeerProfile> known;
    for (const wendl::PeerProfile &profile : transport.knownContacts()) {
        if (profile.id == contact) {
            known = profile;
            break;
        }
    }
    if (!known || !known->identity) {
        return nullptr;
    }
    const std::optional<QString> watched =
        own ? moment.recipientFingerprint : std::optional<QString>(moment.authorFingerprint);
    if (!watched || watched->isEmpty()) {
        return nullptr;
    }
    const QString localFingerprint = transport.localIdentityFingerprint();
    // An own moment signed under a different identity than the account's present one is not shown.
    if (own && moment.authorFingerprint != localFingerprint) {
        return nullptr;
    }
    // The contact's standing as it is now, with the keys the moment was stored under.
    const std::function<bool()> standing = transport.captureMomentContactStanding(contact);
    if (transport.contactIdentityFingerprint(contact) != watched) {
        return nullptr;
    }
    DatabaseService *database = &runtime_->sociable().social().database();
    // The latest time the check has seen, shared so that the closure can move it forward. A clock
    // that steps back fails the check: after 100, a reading of 90 is refused. A reading equal to
    // the deadline is refused as well.
    auto last = std::make_shared<wendl::Timestamp>(database->incomingFileNow());
    const std::shared_ptr<ContactMomentRuntime> runtime = runtime_;
    const std::function<bool()> policy = policy_;
    const MomentTransport *t = &transport;
    const wendl::Timestamp deadline = moment.deadline;
    const QString authorFingerprint = moment.authorFingerprint;
    // Captures the runtime and copies of values, but not the reading, so the undo of a hiding can
    // still ask it after the reading has closed.
    const std::function<bool()> audienceCurrent =
        latchedMomentCheck([runtime, policy, t, database, last, deadline, standing, own, authorFingerprint] {
            const wendl::Timestamp now = database->incomingFileNow();
            if (!runtime->current() || !momentCheckHolds(policy) || now < *last || !(now < deadline) ||
                !momentCheckHolds(standing) || (own && authorFingerprint != t->localIdentityFingerprint())) {
                return false;
            }
            *last = now;
            return true;
        });
    auto made = std::make_shared<const ContactMomentView>(this, moment, generation, audienceCurrent,
                                                          wendl::sanitizeNickname(known->name), own);
    // Runs the full check once, which keeps a moment that is already expired or hidden off the
    // page.
    return made->current() ? made : nullptr;
}

bool ContactMomentReading::hidesMoment(const QString &key) const
{
    try {
        return transport_->communityPolicy().isHidden(QStringLiteral("moment:") + key);
    } catch (...) {
        // A policy that cannot answer counts as hiding the moment.
        return true;
    }
}

bool ContactMomentReading::ownsView(const ContactMomentViewPtr &view) const
{
    return view && view->reading() == this;
}

QCoro::Task<> ContactMomentReading::nextPage()
{
    if (!current() || !next_ || loading_) {
        co_return;
    }
    // The first page has no cursor, so that empty value is pushed too; going back pops it and
    // reads from the start again. Moves are refused while loading, as they would otherwise start
    // from a page not yet read.
    back_.push_back(cursor_);
    cursor_ = next_;
    co_await refresh();
}

QCoro::Task<> ContactMomentReading::previousPage()
{
    if (!current() || back_.empty() || loading_) {
        co_return;
    }
    cursor_ = back_.back();
    back_.pop_back();
    co_await refresh();
}

QCoro::Task<bool> ContactMomentReading::withdraw(ContactMomentViewPtr view, SocialProfileActionPtr action)
{
    // The action is not claimed here, because the runtime's withdraw() claims it itself.
    if (!ownsView(view) || !view->own() || !view->current()) {
        co_return false;
    }
    co_return co_await runtime_->withdraw(view->moment(), std::move(action));
}

QCoro::Task<std::shared_ptr<MomentHideUndo>> ContactMomentReading::hide(ContactMomentViewPtr view,
                                                                       SocialProfileActionPtr action, bool report)
{
    // claim() comes last, so a refusal for any other reason leaves the action unclaimed. `report`
    // only adds the condition on the community terms; the hiding itself is the same.
    if (!ownsView(view) || view->own() || !view->current() || (report && !transport_->communityPolicy().termsAccepted()) ||
        !action || !action->claim()) {
        co_return std::shared_ptr<MomentHideUndo>();
    }
    const QString key = view->moment().id;
    co_await runtime_->store().setHidden(key, true,
                                         [view, action] { return view->audienceCurrent() && action->current(); });
    const std::shared_ptr<ContactMomentRuntime> runtime = runtime_;
    // The undo holds the runtime and the view rather than the reading, and needs a new action that
    // it claims itself.
    co_return std::make_shared<MomentHideUndo>(
        [runtime, view, key](SocialProfileActionPtr again) -> QCoro::Task<bool> {
            if (!view->audienceCurrent() || !again || !again->claim()) {
                co_return false;
            }
            co_await runtime->store().setHidden(
                key, false, [view, again] { return view->audienceCurrent() && again->current(); });
            co_return true;
        });
}

QCoro::Task<bool> ContactMomentReading::block(ContactMomentViewPtr view, SocialProfileActionPtr action)
{
    if (!ownsView(view) || view->own() || !view->current() || !action || !action->claim()) {
        co_return false;
    }
    // Asked again after the claim, because blockMomentAuthor() is given no check to ask later,
    // unlike setHidden().
    if (!view->audienceCurrent() || !action->current()) {
        co_return false;
    }
    co_await transport_->blockMomentAuthor(view->moment().content.author);
    co_return true;
}

QCoro::Task<> ContactMomentReading::onClose()
{
    if (!closing_) {
        // The reading retires and cuts its signals first, so that no new load is queued, and then
        // waits for the loads that still use its members. It is passed as a parameter because the
        // lambda is a temporary: a capture would be gone after the first suspension.
        closing_ = wendl::share([](ContactMomentReading *self) -> QCoro::Task<> {
            self->retire();
            self->relay_->stop();
            QObject::disconnect(self->storeChanges_);
            QObject::disconnect(self->storeEnded_);
            const wendl::Future<void> tail = self->chain_.idle();
            co_await tail.settled();
            co_await self->AppLifecycle::onClose();
        }(this));
    }
    const wendl::Future<void> closing = *closing_;
    co_await closing;
}

} // namespace wendloper
