/*
 * Tracks which contacts a moment may go to and turns the chosen ones into a plan that fails for
 * good once one of its conditions is seen to fail. The selection builds choices from the
 * transport's known contacts, each with its own validity test; toggling edits the chosen list, and
 * confirming hands that list to a plan. Both listen through a relay that turns lifecycle, mode and
 * contact changes into a queued run, which prunes the selection or checks the plan. Retirement
 * latches in choices, selections and plans, so a condition that comes back does not revive them.
 */
#include "service/moments/moment_audience.h"

#include "service/social/sociable_feature_runtime.h"
#include "service/social/social_profile_runtime.h"
#include "service/core/app_services.h"
#include "service/moments/moment_check.h"
#include "service/moments/moment_transport.h"

#include "core/errors.h"
#include "features/social/nickname_rules.h"

#include <algorithm>

namespace wendloper {

MomentChangeRelay::MomentChangeRelay(std::function<void()> run) : run_(std::move(run)) {}

void MomentChangeRelay::schedule()
{
    if (posted_ || stopped_) {
        return;
    }
    posted_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before the callback runs, so a change raised by the callback itself posts
            // another run instead of being lost.
            posted_ = false;
            // The run may already sit in the queue when `stop` is called, so the flag is tested
            // again here.
            if (!stopped_) {
                run_();
            }
        },
        Qt::QueuedConnection);
}

void MomentChangeRelay::hold(std::shared_ptr<void> watch)
{
    if (!stopped_) {
        watches_.push_back(std::move(watch));
    }
}

void MomentChangeRelay::stop()
{
    // Set first, so a notification that arrives while the connections are being dropped posts
    // nothing.
    stopped_ = true;
    for (const QMetaObject::Connection &connection : connections_) {
        QObject::disconnect(connection);
    }
    connections_.clear();
    notifiers_.clear();
    watches_.clear();
}

bool MomentAudienceChoice::current() const
{
    if (retired_) {
        return false;
    }
    retired_ = !momentCheckHolds(valid_);
    return !retired_;
}

namespace {

// Compares the shared pointer itself, so a runtime that was replaced in the registry fails
// although it is still alive and held here.
bool registeredRuntime(const std::shared_ptr<SociableFeatureRuntime> &runtime)
{
    if (!runtime) {
        return false;
    }
    AppServices &services = runtime->social().services();
    return services.contains<SociableFeatureRuntime>() && services.readShared<SociableFeatureRuntime>() == runtime;
}

} // namespace

MomentAudienceSelection::MomentAudienceSelection(std::shared_ptr<SociableFeatureRuntime> runtime)
    : runtime_(std::move(runtime))
{
    if (!registeredRuntime(runtime_)) {
        wendl::raise<wendl::ArgumentError>("Moment audience requires the installed original owner");
    }
    ownerCheck_ = runtime_->captureMomentAudiencePolicy();
    transport_ = &runtime_->social().services().read<MomentTransport>();
    MomentTransport &transport = *transport_;
    relay_ = std::make_unique<MomentChangeRelay>([this] { prune(); });
    relay_->watch(runtime_.get(), &AppLifecycle::changed);
    relay_->watch(&runtime_->modeStore(), &SociableModeService::changed);
    // The watch captures the raw relay pointer. The relay holds the watch in turn, and `stop` lets
    // go of it.
    MomentChangeRelay *relay = relay_.get();
    relay_->hold(transport.watchMomentContacts([relay] { relay->schedule(); }, true));
}

MomentAudienceSelection::~MomentAudienceSelection() = default;

bool MomentAudienceSelection::owner() const
{
    return registeredRuntime(runtime_) && momentCheckHolds(ownerCheck_);
}

bool MomentAudienceSelection::current() const
{
    if (retired_ || closed() || closing_) {
        return false;
    }
    if (!owner()) {
        retired_ = true;
        return false;
    }
    return true;
}

std::vector<MomentAudienceChoicePtr> MomentAudienceSelection::candidates() const
{
    std::vector<MomentAudienceChoicePtr> found;
    if (!current()) {
        return found;
    }
    const QString account = runtime_->accountId();
    for (const wendl::PeerProfile &contact : transport_->knownContacts()) {
        // The account itself is no audience; the store's `publish` refuses such an entry too.
        if (contact.id == account || !contact.identity) {
            continue;
        }
        const std::function<bool()> standing = transport_->captureMomentContactStanding(contact.id);
        // Plans outlive their selection: the check holds the owner, not the selection.
        const std::shared_ptr<SociableFeatureRuntime> runtime = runtime_;
        const std::function<bool()> owner = ownerCheck_;
        const std::function<bool()> valid = [runtime, owner, standing] {
            return registeredRuntime(runtime) && momentCheckHolds(owner) && standing();
        };
        // The selection's address is the token by which `toggle` recognises its own choices; it is
        // compared there, not dereferenced.
        auto choice = std::make_shared<const MomentAudienceChoice>(
            this, wendl::MomentAudience::contact(contact.id), wendl::sanitizeNickname(contact.name), valid);
        if (choice->current()) {
            found.push_back(std::move(choice));
        }
    }
    return found;
}

bool MomentAudienceSelection::isChosen(const wendl::MomentAudience &audience) const
{
    // Compares by audience, since each call of `candidates` makes new choice objects for the same
    // contacts.
    return std::any_of(chosen_.begin(), chosen_.end(),
                       [&](const MomentAudienceChoicePtr &choice) { return choice->audience() == audience; });
}

void MomentAudienceSelection::toggle(const MomentAudienceChoicePtr &choice)
{
    if (!choice || choice->token() != this || !current() || !choice->current()) {
        return;
    }
    const auto at = std::find_if(chosen_.begin(), chosen_.end(), [&](const MomentAudienceChoicePtr &held) {
        return held->audience() == choice->audience();
    });
    // Unchoosing needs no candidate test. Choosing builds the candidates afresh, so a contact that
    // has left the known contacts since the choice was made is refused.
    if (at != chosen_.end()) {
        chosen_.erase(at);
    } else {
        const std::vector<MomentAudienceChoicePtr> now = candidates();
        if (std::none_of(now.begin(), now.end(), [&](const MomentAudienceChoicePtr &candidate) {
                return candidate->audience() == choice->audience();
            })) {
            return;
        }
        chosen_.push_back(choice);
    }
    ++revision_;
    update();
    relay_->schedule();
}

std::vector<MomentAudienceChoicePtr> MomentAudienceSelection::chosen() const
{
    return chosen_;
}

std::shared_ptr<MomentAudiencePlan> MomentAudienceSelection::confirm() const
{
    // One stale contact refuses the whole plan: with three chosen and one of them failing, the
    // result is null, not a plan for two.
    if (!current() || chosen_.empty() ||
        !std::all_of(chosen_.begin(), chosen_.end(), [](const MomentAudienceChoicePtr &c) { return c->current(); })) {
        return nullptr;
    }
    const std::shared_ptr<SociableFeatureRuntime> runtime = runtime_;
    const std::function<bool()> check = ownerCheck_;
    return std::make_shared<MomentAudiencePlan>(
        runtime_, [runtime, check] { return registeredRuntime(runtime) && momentCheckHolds(check); }, chosen_);
}

void MomentAudienceSelection::prune()
{
    // When the selection itself is no longer current, no choice is kept.
    const bool live = current();
    std::vector<MomentAudienceChoicePtr> kept;
    for (const MomentAudienceChoicePtr &choice : chosen_) {
        if (live && choice->current()) {
            kept.push_back(choice);
        }
    }
    // Choices are only left out here, not added, so an equal count means an unchanged list and
    // listeners are not disturbed.
    if (kept.size() == chosen_.size()) {
        return;
    }
    chosen_ = std::move(kept);
    ++revision_;
    update();
}

void MomentAudienceSelection::retire()
{
    retired_ = true;
}

QCoro::Task<> MomentAudienceSelection::onClose()
{
    // A second close returns at once, without waiting for the first to finish.
    if (closing_) {
        co_return;
    }
    closing_ = true;
    retire();
    relay_->stop();
    chosen_.clear();
    co_await AppLifecycle::onClose();
}

MomentAudiencePlan::MomentAudiencePlan(std::shared_ptr<SociableFeatureRuntime> runtime, std::function<bool()> owner,
                                       std::vector<MomentAudienceChoicePtr> choices)
    : runtime_(std::move(runtime)), owner_(std::move(owner)), choices_(std::move(choices))
{
    MomentTransport &transport = runtime_->social().services().read<MomentTransport>();
    relay_ = std::make_unique<MomentChangeRelay>([this] { check(); });
    relay_->watch(runtime_.get(), &AppLifecycle::changed);
    relay_->watch(&runtime_->modeStore(), &SociableModeService::changed);
    MomentChangeRelay *relay = relay_.get();
    relay_->hold(transport.watchMomentContacts([relay] { relay->schedule(); }, false));
}

MomentAudiencePlan::~MomentAudiencePlan() = default;

bool MomentAudiencePlan::current() const
{
    if (retired_ || closed() || closing_) {
        return false;
    }
    const bool holds = momentCheckHolds(owner_) && !choices_.empty() &&
                       std::all_of(choices_.begin(), choices_.end(),
                                   [](const MomentAudienceChoicePtr &choice) { return choice->current(); });
    if (!holds) {
        retired_ = true;
    }
    return holds;
}

void MomentAudiencePlan::check()
{
    // The call to `current` latches the retirement. A plan that already retired in an earlier
    // direct call is still announced here, as `notified_` is kept apart from `retired_`.
    if (!current() && !notified_ && !closing_) {
        notified_ = true;
        update();
    }
}

QCoro::Task<> MomentAudiencePlan::onClose()
{
    if (closing_) {
        co_return;
    }
    closing_ = true;
    relay_->stop();
    retired_ = true;
    co_await AppLifecycle::onClose();
}

} // namespace wendloper
