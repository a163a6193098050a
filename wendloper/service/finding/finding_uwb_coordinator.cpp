/*
 * Runs device finding's UWB ranging with one contact at a time, from the control exchange to the
 * release of the native participant. An admitted seeker session or target search becomes a Choice;
 * maintain() turns an acknowledged seeker choice into an Operation that sends an offer, and
 * receive() turns a matching offer into an Operation that answers it. current_ is the single slot:
 * it stays taken after retirement until runRelease() has closed the native side and wiped the
 * exchanged bytes. Stored callbacks hold weak pointers and recheck live(), while the run
 * coroutines hold the coordinator itself until they finish.
 */
#include "service/finding/finding_uwb_coordinator.h"

#include "model/finding_native_uwb_work.h"
#include "platform/finding_native_resource.h"
#include "service/finding/finding_permission.h"
#include "service/finding/finding_uwb_work.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "crypto/secret_bytes.h"
#include "features/finding/finding_fira_parameters.h"

namespace wendloper {

using wendl::FindingControl;
using wendl::FindingMethod;

namespace {

// The native bridge's view of a ranging work.
class UwbWorkView final : public FindingNativeUwbWork {
public:
    UwbWorkView(std::shared_ptr<FindingUwbWork> work, std::int64_t sequence)
        : work_(std::move(work)), sequence_(sequence)
    {
    }

    QString token() const override { return work_->token(); }
    QString account() const override { return work_->fields().account; }
    QVariantMap bindingKeys() const override
    {
        const FindingUwbWorkFields &f = work_->fields();
        return {{QStringLiteral("id"), f.id},
                {QStringLiteral("key"), f.key},
                {QStringLiteral("grant"), f.grant},
                {QStringLiteral("revision"), qlonglong{f.revision}}};
    }
    std::int64_t sequence() const override { return sequence_; }
    bool current() override { return work_->current(); }
    std::chrono::microseconds remaining() override { return work_->remaining(); }
    void retire() override { work_->retire(); }
    bool bind(NativeResource resource) override
    {
        // retireNative is looked up when the work calls back, not when it binds, because
        // reserveNative() installs the hook only after the native participant has been returned.
        // Until then it is empty, hence the test.
        return work_->bindNative(std::move(resource), [this] {
            if (retireNative) {
                retireNative();
            }
        });
    }
    void release(const NativeResource &resource) override { work_->release(resource); }
    bool canRange() override { return work_->canRange(); }
    std::int64_t optionRevision() const override { return work_->fields().optionRevision; }
    bool target() const override { return work_->fields().role == wendl::FindingUwbRole::target; }
    std::optional<QString> parentToken() const override { return work_->fields().parentToken; }

    std::function<void()> retireNative;

private:
    std::shared_ptr<FindingUwbWork> work_;
    std::int64_t sequence_;
};

// Waits for a step to end without taking over its error, so runRelease() can go through the steps
// in turn even when one failed. An absent future, meaning the step was never begun, counts as
// finished.
QCoro::Task<> settle(std::optional<wendl::Future<void>> task)
{
    if (!task) {
        co_return;
    }
    try {
        co_await *task;
    } catch (...) {
        // Each task's own failure was handled where it happened.
    }
}

} // namespace

// One permission to range, tied to a seeker session or a target search and to the capability
// revision seen at admission. It yields at most one Operation, and once retired it does not come
// back.
struct FindingUwbCoordinator::Choice {
    FindingContactPort port;
    QString id;
    QString grant;
    std::int64_t revision = 0;
    // Empty when UWB was not usable at admission. choiceCurrent() then answers false for good, so
    // such a choice never ranges even if UWB is enabled later.
    std::optional<Capability> capability;
    std::function<bool()> isCurrent;
    std::function<wendl::Micros()> remaining;
    // Held weakly: the choice vanishes with its session or search work.
    std::weak_ptr<FindingSeekerSession> session;
    // Set for targets only, as session is for seekers; reserve() takes the parent token from it.
    std::weak_ptr<FindingSearchWork> searchWork;
    bool seeker = false;
    // Set at the first try, before the checks that may turn it down, so a failed or refused try is
    // not repeated.
    bool attempted = false;
    bool retired = false;
    // Weak because the operation owns its choice; a strong pointer here would keep both alive
    // forever.
    std::weak_ptr<Operation> operation;
};

// The state of one ranging attempt. The flags mostly move one way: prepared, exchanged and started
// record progress, retired ends the attempt, and blocked marks a release that failed and can be
// retried.
struct FindingUwbCoordinator::Operation {
    ChoicePtr choice;
    // Fixed at reservation and repeated in outgoing controls; matches() requires the same number
    // in answers and stops.
    std::int64_t sequence = 0;
    wendl::Timestamp reservedAt;
    std::shared_ptr<FindingUwbWork> work;
    std::shared_ptr<UwbWorkView> view;
    NativePtr native;
    // Subscription id at the native participant; -1 means not subscribed, which keeps a retried
    // release from unsubscribing twice.
    int nativeChanges = -1;
    // The five futures are kept so that runRelease() can wait for the first four before it closes
    // the native participant they use, and so that concurrent callers share one release.
    std::optional<wendl::Future<void>> starting;
    std::optional<wendl::Future<void>> answering;
    std::optional<wendl::Future<void>> renewing;
    std::optional<wendl::Future<void>> stopping;
    std::optional<wendl::Future<void>> releasing;
    QByteArray offerBytes;
    QByteArray answerAddress;
    bool hasAnswer = false;
    std::optional<wendl::Timestamp> renewedAt;
    bool prepared = false;
    // Set once the native start has completed. It lifts the negotiation time limit in live() and
    // lets reading() return values.
    bool started = false;
    // Opens the range gate: true for a seeker once an answer was accepted, and for a target from
    // the start, since the offer is already in hand.
    bool exchanged = false;
    // True once the peer may know of this attempt, so that a local retirement must tell it to
    // stop.
    bool stopOwed = false;
    bool retired = false;
    bool blocked = false;
    std::exception_ptr failure;
};

// The coordinator must be owned by a shared_ptr, because the run coroutines call
// shared_from_this() and the callbacks depend on weak_from_this(). The account has to be 64
// lower-case hexadecimal characters; an upper-case digit or a length of 63 raises ArgumentError.
FindingUwbCoordinator::FindingUwbCoordinator(Collaborators collaborators) : c_(std::move(collaborators))
{
    if (!wendl::isLowerHex(c_.account, 64)) {
        wendl::raise<wendl::ArgumentError>("Invalid finding UWB account");
    }
    if (c_.client) {
        connect(c_.client.get(), &FindingSearchClient::changed, this, [this] { maintain(); });
    }
}

// Each run coroutine holds a shared pointer to the coordinator, so shared ownership does not end
// while one of them is still unfinished.
FindingUwbCoordinator::~FindingUwbCoordinator()
{
    closed_ = true;
}

void FindingUwbCoordinator::report(std::exception_ptr error) const
{
    try {
        if (c_.report) {
            c_.report(std::move(error));
        }
    } catch (...) {
        // Reporting never fails the caller.
    }
}

// Gives the capability only while it can be used: the app side is active, the revision is not
// negative and UWB is both enabled and available. A collaborator that throws counts as no
// capability, so callers need not handle errors here.
std::optional<FindingUwbCoordinator::Capability> FindingUwbCoordinator::localCapability() const
{
    if (closing_ || closed_) {
        return std::nullopt;
    }
    try {
        if (!c_.active || !c_.active() || !c_.capability) {
            return std::nullopt;
        }
        const std::optional<Capability> now = c_.capability();
        if (!now || now->revision < 0 || !now->capability.enabled || !now->capability.available) {
            return std::nullopt;
        }
        return now;
    } catch (...) {
        return std::nullopt;
    }
}

// Not a pure query: a choice that no longer holds is retired on the spot, along with its
// operation. A capability revision that differs from the admitted one is enough, so admission at
// revision 4 ends when 5 is seen, even if UWB is still available. A later return to 4 does not
// revive it.
bool FindingUwbCoordinator::choiceCurrent(const ChoicePtr &choice)
{
    if (!choice || choice->retired || !choice->capability) {
        return false;
    }
    bool holds = false;
    try {
        const std::optional<Capability> now = localCapability();
        holds = now && now->revision == choice->capability->revision && choice->port.allowed &&
                choice->port.allowed() && choice->isCurrent && choice->isCurrent();
    } catch (...) {
        holds = false;
    }
    if (!holds) {
        retireChoice(choice);
    }
    return holds;
}

// Tells whether the operation may go on; through choiceCurrent() it can retire the operation as a
// side effect. Callers must ask again after each suspension, since the session, contact or
// capability can change meanwhile.
bool FindingUwbCoordinator::live(const OperationPtr &operation)
{
    try {
        if (closing_ || closed_ || !operation || operation->retired || current_ != operation ||
            !choiceCurrent(operation->choice)) {
            return false;
        }
        const wendl::Timestamp now = c_.now();
        // A clock reading before the reservation would make the elapsed time negative and stretch
        // the limit below, so it ends the attempt instead.
        if (now < operation->reservedAt) {
            return false;
        }
        // Until ranging has started, the attempt has less than negotiationMicros from its
        // reservation; exactly negotiationMicros later is already too late. Once started, only the
        // other conditions can end it.
        return operation->started || now.micros() - operation->reservedAt.micros() < negotiationMicros;
    } catch (...) {
        return false;
    }
}

bool FindingUwbCoordinator::nativeCurrent(const OperationPtr &operation) const
{
    return operation->native && operation->native->current();
}

// Captures the session's port, grant and revision as they are now, and registers the choice only
// if the session grants the UWB attempt. Nothing is sent here; maintain() starts the attempt once
// the session is acknowledged.
void FindingUwbCoordinator::admitSource(const SessionPtr &session)
{
    if (!session || closing_ || closed_) {
        return;
    }
    auto choice = std::make_shared<Choice>();
    choice->port = session->port();
    choice->id = session->id();
    choice->grant = session->grant();
    choice->revision = session->revision();
    choice->capability = localCapability();
    // The lambdas hold the session weakly, so a waiting choice does not prolong it: once the
    // session is gone, isCurrent answers false and remaining gives zero.
    choice->isCurrent = [weak = std::weak_ptr<FindingSeekerSession>(session)] {
        const SessionPtr held = weak.lock();
        return held && held->current();
    };
    choice->remaining = [weak = std::weak_ptr<FindingSeekerSession>(session)] {
        const SessionPtr held = weak.lock();
        return held ? held->remaining() : wendl::Micros(0);
    };
    choice->session = session;
    choice->seeker = true;
    const std::weak_ptr<FindingUwbCoordinator> self = weak_from_this();
    const std::weak_ptr<Choice> weakChoice = choice;
    if (session->claimUwbAttempt([self, weakChoice] {
            const auto coordinator = self.lock();
            const ChoicePtr held = weakChoice.lock();
            if (coordinator && held) {
                coordinator->retireChoice(held);
            }
        })) {
        sources_.insert(session.get(), {session, choice});
    }
}

// Prepares a target search to accept an offer later. The local permission must belong to this
// account and name the same peer and fingerprint as the port, so a contact whose fingerprint has
// changed is not admitted under the earlier permission.
void FindingUwbCoordinator::admitTarget(const FindingContactPort &port, const SearchPtr &work)
{
    if (!work || !work->permission() || closing_ || closed_) {
        return;
    }
    const std::shared_ptr<const LocalFindingPermission> grant = work->permission()->permission();
    if (!grant || grant->owner() != c_.account || grant->peer() != port.peer ||
        grant->fingerprint() != port.fingerprint) {
        return;
    }
    const std::shared_ptr<wendl::FindingSearchLease> lease = work->search();
    auto choice = std::make_shared<Choice>();
    choice->port = port;
    choice->id = lease->id();
    choice->grant = lease->grant();
    choice->revision = lease->revision();
    choice->capability = localCapability();
    const std::weak_ptr<FindingSearchWork> weakWork = work;
    choice->searchWork = work;
    // The search must also still be shown: once it is not, the next check retires the choice and
    // ends any ranging under it.
    choice->isCurrent = [weakWork] {
        const SearchPtr held = weakWork.lock();
        return held && held->current() && held->search()->current() && held->search()->shown();
    };
    choice->remaining = [weakWork] {
        const SearchPtr held = weakWork.lock();
        return held ? held->remaining() : wendl::Micros(0);
    };
    const std::weak_ptr<FindingUwbCoordinator> self = weak_from_this();
    const std::weak_ptr<Choice> weakChoice = choice;
    if (work->claimUwbAttempt([self, weakChoice] {
            const auto coordinator = self.lock();
            const ChoicePtr held = weakChoice.lock();
            if (coordinator && held) {
                coordinator->retireChoice(held);
            }
        })) {
        targets_.insert(work.get(), {work, choice});
    }
}

// Builds the operation and takes the slot. current_ is assigned last, so a throw on the way, as
// when the target's search has gone, leaves the slot free. The caller must have checked that
// current_ is empty.
FindingUwbCoordinator::OperationPtr FindingUwbCoordinator::reserve(const ChoicePtr &choice, std::int64_t sequence)
{
    auto operation = std::make_shared<Operation>();
    operation->choice = choice;
    operation->sequence = sequence;
    operation->reservedAt = c_.now();
    const std::weak_ptr<FindingUwbCoordinator> self = weak_from_this();
    const std::weak_ptr<Operation> weak = operation;
    FindingUwbWorkFields fields;
    fields.account = c_.account;
    fields.peer = choice->port.peer;
    fields.key = choice->port.fingerprint;
    fields.id = choice->id;
    fields.grant = choice->grant;
    fields.revision = choice->revision;
    fields.optionRevision = choice->capability ? choice->capability->revision : 0;
    fields.role = choice->seeker ? wendl::FindingUwbRole::seeker : wendl::FindingUwbRole::target;
    if (!choice->seeker) {
        const SearchPtr work = choice->searchWork.lock();
        if (!work) {
            wendl::raise<wendl::StateError>("Finding UWB choice retired");
        }
        fields.parentToken = work->token();
    }
    // The gates hold the operation weakly because it owns the work that stores them. liveGate
    // covers the whole attempt, while rangeGate also needs exchanged, so the work cannot range
    // before the peer's parameters are known.
    fields.liveGate = [self, weak] {
        const auto coordinator = self.lock();
        return coordinator && coordinator->live(weak.lock());
    };
    fields.rangeGate = [self, weak] {
        const auto coordinator = self.lock();
        const OperationPtr held = weak.lock();
        return coordinator && held && held->exchanged && coordinator->live(held);
    };
    fields.searchRemaining = choice->remaining;
    fields.onRelease = [self, weak] {
        const auto coordinator = self.lock();
        const OperationPtr held = weak.lock();
        if (coordinator && held) {
            coordinator->retire(held);
        }
    };
    operation->work = std::make_shared<FindingUwbWork>(std::move(fields));
    operation->view = std::make_shared<UwbWorkView>(operation->work, sequence);
    choice->operation = operation;
    current_ = operation;
    return operation;
}

// Gets the native participant and ties its lifetime signals to the operation. A null result means
// there is none to be had, which callers treat as a quiet end, whereas a lost operation raises
// StateError. A target passes the seeker's offer; a seeker passes none.
FindingUwbCoordinator::NativePtr FindingUwbCoordinator::reserveNative(const OperationPtr &operation,
                                                                       std::optional<QByteArray> offer)
{
    if (!live(operation)) {
        wendl::raise<wendl::StateError>("Finding UWB choice retired");
    }
    std::optional<QString> precise;
    if (!operation->choice->seeker && c_.preciseText) {
        if (const SearchPtr work = operation->choice->searchWork.lock()) {
            precise = c_.preciseText(work);
        }
    }
    NativePtr native = c_.reserveNative ? c_.reserveNative(operation->view, std::move(offer), std::move(precise))
                                        : nullptr;
    if (!native) {
        return nullptr;
    }
    // Stored before the steps that can throw, so that retire() and runRelease() find the
    // participant and close it.
    operation->native = native;
    const std::weak_ptr<platform::NativeFindingUwb> weakNative = native;
    // Weak, so that the view handed to the participant does not in turn keep the participant
    // alive.
    operation->view->retireNative = [weakNative] {
        if (const auto held = weakNative.lock()) {
            held->retire();
        }
    };
    const std::weak_ptr<FindingUwbCoordinator> self = weak_from_this();
    const std::weak_ptr<Operation> weak = operation;
    operation->nativeChanges = native->subscribe([self, weak] {
        const auto coordinator = self.lock();
        const OperationPtr held = weak.lock();
        if (!coordinator || !held) {
            return;
        }
        if (!(coordinator->live(held) && coordinator->nativeCurrent(held))) {
            coordinator->retire(held);
        }
        Q_EMIT coordinator->changed();
    });
    // Checked again because the calls above can run callbacks that retire the operation before it
    // is ready for use.
    if (!live(operation) || !native->current()) {
        wendl::raise<wendl::StateError>("Finding UWB reservation retired");
    }
    return native;
}

// Identifies the attempt by the choice's id, grant and revision and the reserved sequence, the
// same values matches() compares on arrival. A stop carries neither family nor parameters.
FindingControl FindingUwbCoordinator::control(const OperationPtr &operation, FindingMethod method,
                                              std::optional<QByteArray> parameters) const
{
    FindingControl::Options options;
    options.sequence = operation->sequence;
    options.grant = operation->choice->grant;
    if (method != FindingMethod::uwbStop) {
        options.family = wendl::FindingUwbFamily::fira;
        options.parameters = std::move(parameters);
    }
    return FindingControl(operation->choice->id, method, operation->choice->revision, options);
}

// The periodic step, also run on each change of the search client: it ends a dead operation,
// renews a prepared one and starts waiting seeker choices.
void FindingUwbCoordinator::maintain()
{
    if (closed_) {
        return;
    }
    if (const OperationPtr operation = current_) {
        if (!live(operation) || (operation->native && !operation->native->current())) {
            // One renewal runs at a time. With the last one at time R, a pass at R + renewMicros -
            // 1 does nothing and a pass at R + renewMicros renews.
            retire(operation);
        } else if (operation->prepared && !(operation->renewing && !operation->renewing->isReady()) &&
                   operation->renewedAt && c_.now().micros() - operation->renewedAt->micros() >= renewMicros) {
            operation->renewing = wendl::share(runRenew(operation));
        }
    }
    if (!closing_ && c_.client) {
        for (const SessionPtr &session : c_.client->sessions()) {
            const auto found = sources_.constFind(session.get());
            // The map is keyed by raw address, which a new session can reuse after an old one is
            // destroyed; comparing the weak pointer keeps the new session from inheriting the old
            // choice.
            if (found == sources_.constEnd() || found->session.lock() != session) {
                continue;
            }
            const ChoicePtr choice = found->choice;
            if (!choice->attempted && session->current() && session->acknowledged() >= 0) {
                startSource(choice, session);
            }
        }
    }
    // Entries whose session or search is gone.
    for (auto it = sources_.begin(); it != sources_.end();) {
        it = it->session.expired() ? sources_.erase(it) : std::next(it);
    }
    for (auto it = targets_.begin(); it != targets_.end();) {
        it = it->work.expired() ? targets_.erase(it) : std::next(it);
    }
    Q_EMIT changed();
}

// Uses up the choice's one attempt before testing the slot. A session that becomes ready while
// another operation holds current_, even one still being released, therefore does not get UWB
// later.
void FindingUwbCoordinator::startSource(const ChoicePtr &choice, const SessionPtr &session)
{
    choice->attempted = true;
    if (current_ || !choiceCurrent(choice) || !session->current() || session->acknowledged() < 0) {
        return;
    }
    OperationPtr operation;
    try {
        operation = reserve(choice, session->sequence());
    } catch (...) {
        retireChoice(choice);
        report(std::current_exception());
        return;
    }
    operation->starting = wendl::share(runStart(operation));
}

// The seeker's side: prepares the native participant, then sends its offer. Ranging does not begin
// here but in runRanging(), when the answer arrives.
QCoro::Task<> FindingUwbCoordinator::runStart(OperationPtr operation)
{
    const auto self = shared_from_this();
    // Yielding first lets startSource() store this coroutine's future in starting, which
    // runRelease() waits for, before any work is done.
    co_await wendl::afterCurrentStep();
    try {
        const NativePtr native = reserveNative(operation, std::nullopt);
        if (!native) {
            retire(operation);
            Q_EMIT changed();
            co_return;
        }
        QByteArray local = co_await native->prepare();
        // The operation may have been retired while the participant prepared; then nothing is sent
        // and no error is raised, as the release is already under way.
        if (live(operation)) {
            std::optional<wendl::FindingFiraOffer> offer = wendl::FindingFiraOffer::decode(local);
            if (!offer) {
                wendl::raise<wendl::StateError>("Unsupported local FiRa offer");
            }
            operation->offerBytes = offer->encode();
            QByteArray key = offer->sessionKey();
            offer.reset();
            wendl::crypto::cleanse(key);
            operation->prepared = true;
            operation->renewedAt = c_.now();
            // Set before sending, because a send that fails or is abandoned may still have reached
            // the peer. receiveAnswer() also uses it to ignore answers that come before the offer
            // went out.
            operation->stopOwed = true;
            const std::weak_ptr<Operation> weak = operation;
            co_await operation->choice->port.send(control(operation, FindingMethod::uwbOffer, operation->offerBytes),
                                                  [this, weak] { return live(weak.lock()); });
        }
    } catch (...) {
        failed(operation, std::current_exception());
    }
    Q_EMIT changed();
}

// Hands a control to its handler without waiting for the work it starts. Only a method other than
// offer, answer or stop gives a failed future; errors in handling go to report(), and controls
// from a contact no longer allowed are dropped.
wendl::Future<void> FindingUwbCoordinator::receive(const FindingContactPort &port, const FindingControl &control)
{
    const FindingMethod method = control.method();
    if (method != FindingMethod::uwbOffer && method != FindingMethod::uwbAnswer && method != FindingMethod::uwbStop) {
        return wendl::Future<void>::failed(
            std::make_exception_ptr(wendl::ArgumentError(QStringLiteral("Not a finding UWB control"))));
    }
    try {
        if (closing_ || closed_ || !c_.active || !c_.active() || !port.allowed || !port.allowed()) {
            return wendl::Future<void>::ready();
        }
        switch (method) {
        case FindingMethod::uwbStop:
            receiveStop(port, control);
            break;
        case FindingMethod::uwbAnswer:
            receiveAnswer(port, control);
            break;
        default:
            receiveOffer(port, control);
            break;
        }
    } catch (...) {
        report(std::current_exception());
    }
    return wendl::Future<void>::ready();
}

// All the identifying values must agree, including the sequence: for an operation reserved at 7, a
// stop or answer numbered 6 belongs to another attempt and is ignored.
bool FindingUwbCoordinator::matches(const OperationPtr &operation, const FindingContactPort &port,
                                    const FindingControl &control) const
{
    const ChoicePtr &choice = operation->choice;
    return choice->port.peer == port.peer && choice->port.fingerprint == port.fingerprint &&
           choice->id == control.id() && control.grant() && choice->grant == *control.grant() &&
           choice->revision == control.revision() && operation->sequence == control.sequence();
}

void FindingUwbCoordinator::receiveStop(const FindingContactPort &port, const FindingControl &control)
{
    if (current_ && matches(current_, port, control)) {
        // Marked as remote so that retire() sends no stop back to the peer that has just sent one.
        retire(current_, true);
    }
}

// Accepts one answer for the seeker's current offer. An unreadable answer ends the attempt. A
// repeat with the same address is ignored, as a control may arrive twice, but a different address
// ends the attempt, since the peer cannot change partway.
void FindingUwbCoordinator::receiveAnswer(const FindingContactPort &port, const FindingControl &control)
{
    const OperationPtr operation = current_;
    if (!operation || !operation->choice->seeker || !matches(operation, port, control)) {
        return;
    }
    if (control.family() != wendl::FindingUwbFamily::fira || !live(operation) || !operation->stopOwed) {
        return;
    }
    try {
        const std::optional<wendl::FindingFiraAnswer> answer =
            wendl::FindingFiraAnswer::decode(control.parameters().value_or(QByteArray()));
        if (!answer) {
            retire(operation);
            return;
        }
        if (operation->hasAnswer) {
            if (answer->address() != operation->answerAddress) {
                retire(operation);
            }
            return;
        }
        // Built from the raw data to get a buffer of its own instead of sharing the answer's, so
        // that the wipe in runRelease() acts on the bytes held here.
        operation->answerAddress = QByteArray(answer->address().constData(), answer->address().size());
        operation->hasAnswer = true;
        // Must come before runRanging(), because the work's range gate stays shut until it is set.
        operation->exchanged = true;
        operation->answering = wendl::share(runRanging(operation));
    } catch (...) {
        failed(operation, std::current_exception());
    }
}

QCoro::Task<> FindingUwbCoordinator::runRanging(OperationPtr operation)
{
    const auto self = shared_from_this();
    co_await wendl::afterCurrentStep();
    try {
        if (live(operation) && operation->native) {
            co_await operation->native->start(wendl::FindingFiraAnswer(operation->answerAddress).encode());
            if (live(operation)) {
                // Set only after the native start completes, so a start that outlasts the
                // negotiation window leaves the operation dead, not started.
                operation->started = true;
            }
        }
    } catch (...) {
        failed(operation, std::current_exception());
    }
    Q_EMIT changed();
}

// Looks for the shown target search the offer belongs to, then spends that choice's one attempt on
// it. Offers that match no admitted search are ignored without a reply.
void FindingUwbCoordinator::receiveOffer(const FindingContactPort &port, const FindingControl &control)
{
    if (!control.grant()) {
        return;
    }
    ChoicePtr choice;
    const QList<SearchPtr> searches = c_.targetSearches ? c_.targetSearches() : QList<SearchPtr>();
    for (const SearchPtr &work : searches) {
        if (!work || !work->permission()) {
            continue;
        }
        const std::shared_ptr<const LocalFindingPermission> grant = work->permission()->permission();
        const std::shared_ptr<wendl::FindingSearchLease> &lease = work->search();
        // The offer may be numbered at or below the lease's sequence but not above: with the lease
        // at 5, offers 5 and 3 pass and 6 does not.
        if (!grant || grant->owner() != c_.account || grant->peer() != port.peer ||
            grant->fingerprint() != port.fingerprint || lease->id() != control.id() ||
            lease->grant() != *control.grant() || lease->revision() != control.revision() ||
            lease->sequence() < control.sequence() || !lease->current() || !lease->shown() || !work->current()) {
            continue;
        }
        const auto found = targets_.constFind(work.get());
        if (found != targets_.constEnd() && found->work.lock() == work) {
            choice = found->choice;
        }
        break;
    }
    if (!choice) {
        return;
    }
    // A repeated offer with the same bytes is a harmless duplicate. Different parameters under the
    // same id, grant, revision and sequence contradict the running attempt and retire it.
    if (choice->attempted) {
        const OperationPtr operation = choice->operation.lock();
        if (operation && matches(operation, port, control) &&
            control.parameters().value_or(QByteArray()) != operation->offerBytes) {
            retire(operation);
        }
        return;
    }
    // Spent before the checks below, so an offer of another family, or one that arrives while the
    // slot is taken, also uses up the attempt.
    choice->attempted = true;
    if (current_ || !choiceCurrent(choice) || control.family() != wendl::FindingUwbFamily::fira) {
        return;
    }
    try {
        const QByteArray parameters = control.parameters().value_or(QByteArray());
        // Decoded only to reject malformed parameters; the received bytes themselves are stored,
        // passed to the native side and compared with repeats.
        if (!wendl::FindingFiraOffer::decode(parameters)) {
            retireChoice(choice);
            return;
        }
        const OperationPtr operation = reserve(choice, control.sequence());
        operation->offerBytes = QByteArray(parameters.constData(), parameters.size());
        // The seeker already has an offer outstanding, so it is owed a stop even if this side
        // fails before answering.
        operation->stopOwed = true;
        operation->exchanged = true;
        operation->starting = wendl::share(runAnswer(operation));
    } catch (...) {
        retireChoice(choice);
        report(std::current_exception());
    }
}

// The target's side: prepares, starts ranging, and only then sends its answer, so the seeker does
// not begin against a participant that is not yet running.
QCoro::Task<> FindingUwbCoordinator::runAnswer(OperationPtr operation)
{
    const auto self = shared_from_this();
    co_await wendl::afterCurrentStep();
    try {
        const NativePtr native = reserveNative(operation, operation->offerBytes);
        if (!native) {
            retire(operation);
            Q_EMIT changed();
            co_return;
        }
        const QByteArray local = co_await native->prepare();
        if (live(operation)) {
            const std::optional<wendl::FindingFiraAnswer> answer = wendl::FindingFiraAnswer::decode(local);
            if (!answer) {
                wendl::raise<wendl::StateError>("Unsupported local FiRa answer");
            }
            operation->prepared = true;
            operation->renewedAt = c_.now();
            co_await native->start();
            if (live(operation)) {
                operation->started = true;
                const std::weak_ptr<Operation> weak = operation;
                co_await operation->choice->port.send(
                    control(operation, FindingMethod::uwbAnswer, answer->encode()),
                    [this, weak] { return live(weak.lock()); });
            }
        }
    } catch (...) {
        failed(operation, std::current_exception());
    }
    Q_EMIT changed();
}

// Renews the native participant and moves renewedAt only on success while still live. A failure
// retires the operation through failed() instead of being tried again.
QCoro::Task<> FindingUwbCoordinator::runRenew(OperationPtr operation)
{
    const auto self = shared_from_this();
    try {
        if (live(operation) && operation->native) {
            co_await operation->native->renew();
            if (live(operation)) {
                operation->renewedAt = c_.now();
            }
        }
    } catch (...) {
        failed(operation, std::current_exception());
    }
}

// Tells the peer that ranging has ended. The operation is already retired, so live() cannot decide
// whether the send is still wanted; the contact's access and a deadline do. closing_ is left out
// on purpose of the condition, so a stop can still go out after close().
QCoro::Task<> FindingUwbCoordinator::runStop(OperationPtr operation, wendl::Timestamp deadline)
{
    const auto self = shared_from_this();
    const FindingContactPort port = operation->choice->port;
    const auto wanted = [this, port, deadline] {
        try {
            return !closed_ && c_.active && c_.active() && port.allowed && port.allowed() && c_.now() < deadline;
        } catch (...) {
            return false;
        }
    };
    try {
        if (wanted()) {
            co_await port.send(control(operation, FindingMethod::uwbStop, std::nullopt), wanted);
        }
    } catch (...) {
        report(std::current_exception());
    }
}

// The single way an operation ends; further calls do nothing. It returns without waiting for the
// release, which matters because runRelease() waits for coroutines that may themselves have called
// this.
void FindingUwbCoordinator::retire(const OperationPtr &operation, bool remote)
{
    if (!operation || operation->retired) {
        return;
    }
    // Must be set first: retireChoice() calls back into this method for the same operation, and
    // the flag ends that recursion.
    operation->retired = true;
    try {
        retireChoice(operation->choice);
        operation->work->retire();
    } catch (...) {
        report(std::current_exception());
    }
    // Guarded apart from the work's retirement above, so that a failure there does not leave the
    // native participant running.
    if (operation->native) {
        try {
            operation->native->retire();
        } catch (...) {
            report(std::current_exception());
        }
    }
    if (!remote && operation->stopOwed) {
        std::optional<wendl::Timestamp> deadline;
        try {
            deadline = c_.now().plusMicros(stopMicros);
        } catch (...) {
            deadline.reset();
        }
        if (deadline) {
            // Stored before the release begins, so that runRelease() waits for the stop to be sent
            // or abandoned.
            operation->stopping = wendl::share(runStop(operation, *deadline));
        }
    }
    if (!operation->blocked) {
        const wendl::Future<void> release = closeOperation(operation);
        const std::weak_ptr<FindingUwbCoordinator> self = weak_from_this();
        release.onSettled([self, release] {
            const auto coordinator = self.lock();
            if (coordinator && release.hasError()) {
                coordinator->report(release.error());
            }
        });
    }
    Q_EMIT changed();
}

void FindingUwbCoordinator::retireChoice(const ChoicePtr &choice)
{
    if (!choice || choice->retired) {
        return;
    }
    choice->retired = true;
    if (const OperationPtr operation = choice->operation.lock()) {
        retire(operation);
    }
}

// Liveness is read before retiring, since afterwards it would be false every time. An error from
// an operation that was already dead is dropped as a consequence of its ending.
void FindingUwbCoordinator::failed(const OperationPtr &operation, std::exception_ptr error)
{
    const bool wasLive = live(operation);
    retire(operation);
    if (wasLive) {
        report(std::move(error));
    }
}

// Returns the release in progress if there is one, so the native participant is not closed by two
// coroutines at once. A blocked operation gives back its stored failure until retryCleanup()
// clears it.
wendl::Future<void> FindingUwbCoordinator::closeOperation(const OperationPtr &operation)
{
    if (operation->blocked) {
        return wendl::Future<void>::failed(operation->failure);
    }
    if (operation->releasing && !operation->releasing->isReady()) {
        return *operation->releasing;
    }
    operation->releasing = wendl::share(runRelease(operation));
    return *operation->releasing;
}

// Waits for the other steps, closes the native participant, confirms that nothing is still owned,
// then wipes the buffers and frees the slot. A retry runs the whole sequence again, so the
// participant's close() must accept a repeated call.
QCoro::Task<> FindingUwbCoordinator::runRelease(OperationPtr operation)
{
    const auto self = shared_from_this();
    co_await wendl::afterCurrentStep();
    try {
        co_await settle(operation->starting);
        co_await settle(operation->answering);
        co_await settle(operation->renewing);
        co_await settle(operation->stopping);
        if (operation->native) {
            co_await operation->native->close();
            if (!operation->native->released()) {
                wendl::raise<wendl::StateError>("Finding UWB participant still owned");
            }
        }
        // A closed participant is not enough: while the work is still bound, freeing the slot
        // would let a second operation begin beside a resource the first one holds.
        if (operation->work->bound()) {
            wendl::raise<wendl::StateError>("Finding UWB binding remains owned");
        }
        if (operation->native && operation->nativeChanges >= 0) {
            operation->native->unsubscribe(operation->nativeChanges);
            operation->nativeChanges = -1;
        }
        wendl::crypto::zeroFill(operation->offerBytes);
        wendl::crypto::zeroFill(operation->answerAddress);
        if (wipeProbe_) {
            // Runs between the two wipes, while the buffers still have their length and can be
            // inspected.
            wipeProbe_(operation->offerBytes, operation->answerAddress);
        }
        wendl::crypto::cleanse(operation->offerBytes);
        wendl::crypto::cleanse(operation->answerAddress);
        operation->failure = nullptr;
        if (current_ == operation) {
            current_.reset();
        }
        Q_EMIT changed();
    } catch (...) {
        // current_ is left in place on purpose: the failed operation keeps the slot, so no new
        // ranging starts until retryCleanup() succeeds.
        operation->blocked = true;
        operation->failure = std::current_exception();
        Q_EMIT changed();
        throw;
    }
}

// Gives a reading only to the seeker session that owns the started operation; a target operation
// has no session and so never matches. The live() check can retire the operation during this call.
std::optional<wendl::FindingUwbReading> FindingUwbCoordinator::reading(const SessionPtr &session)
{
    const OperationPtr operation = current_;
    if (!session || !operation || operation->choice->session.lock() != session || !live(operation) ||
        !operation->started ||
        !operation->native) {
        return std::nullopt;
    }
    return operation->native->reading();
}

bool FindingUwbCoordinator::blocked() const
{
    return current_ && current_->blocked;
}

// Also names the session while its operation is still negotiating or being released, not just
// while it ranges. Null when the slot is empty, the session is gone or this device is the target.
FindingUwbCoordinator::SessionPtr FindingUwbCoordinator::rangingSession() const
{
    return current_ ? current_->choice->session.lock() : nullptr;
}

// Tries a failed release again. An operation still in use is refused with StateError, an empty
// slot counts as done, and a release already running is joined, not doubled.
wendl::Future<void> FindingUwbCoordinator::retryCleanup()
{
    const OperationPtr operation = current_;
    if (!operation) {
        return wendl::Future<void>::ready();
    }
    if (!operation->retired) {
        return wendl::Future<void>::failed(
            std::make_exception_ptr(wendl::StateError(QStringLiteral("Finding UWB participant still active"))));
    }
    operation->blocked = false;
    operation->failure = nullptr;
    return closeOperation(operation);
}

// A session that does not hold the slot has nothing to clean up here, so the result is ready at
// once and the other operation is left alone.
wendl::Future<void> FindingUwbCoordinator::retrySessionCleanup(const SessionPtr &session)
{
    if (current_ && session && current_->choice->session.lock() == session) {
        return retryCleanup();
    }
    return wendl::Future<void>::ready();
}

// Sets closing_ first, so that no choice is admitted or started while the current operation is
// retired. It does not wait: the release goes on afterwards, and a failed one can still be
// retried.
void FindingUwbCoordinator::close()
{
    closing_ = true;
    if (current_) {
        retire(current_);
    }
}

} // namespace wendloper
