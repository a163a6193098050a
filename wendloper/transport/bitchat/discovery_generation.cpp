/*
 * Runs one discovery generation: it opens and closes links, hands received frames to the room,
 * relay, tunnels and private side, and writes announcements and public frames. A received frame is
 * checked and decoded, then dispatched at once or queued in a ring; one drain at a time keeps the
 * order of arrival and goes on as a job when a step does not finish at once. Answers about being
 * current and owning the radio are kept under counters, so that a change outdates them. retire()
 * stops the work synchronously, and close() then waits for the links, jobs and history.
 */
#include "transport/bitchat/discovery_generation.h"

#include "service/bitchat/bitchat_history_store.h"

#include "crypto/random.h"
#include "features/social/nickname_rules.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace wendloper {

namespace {

constexpr int fragmentType = 32;
constexpr int fileTransferType = 34;
constexpr int publicTunnelType = 160;

// An unset test counts as true and a throwing one as false, so a guard that fails refuses the work
// instead of unwinding through its caller.
bool holds(const std::function<bool()> &test)
{
    if (!test) {
        return true;
    }
    try {
        return test();
    } catch (...) {
        return false;
    }
}

// The same for a lambda, called directly (a std::function takes the overload above).
template<typename Test>
bool holds(const Test &test)
{
    try {
        return test();
    } catch (...) {
        return false;
    }
}

[[noreturn]] void stateError(const char *message)
{
    wendl::raise<wendl::StateError>(message);
}

// True when the task has already finished; rethrows what it ended with.
bool finishedAtOnce(QCoro::Task<> &task)
{
    if (!task.isReady()) {
        return false;
    }
    // Taking the result by hand, without suspending, is allowed only because the task was found
    // ready above.
    task.operator co_await().await_resume();
    return true;
}

} // namespace

// One synchronous stretch of work on the generation: the received frame and the drain that
// follows it. Its caller holds the generation for its length (receive's caller, the drain's job),
// so that it needs no hold of its own. Within it the generation's guards need no lock of their
// own, and the checks share what current() found until the pass calls out of them: between the
// checks nothing else runs on the one thread, so the run, the persona cycle and the retired flag
// cannot change.
class DiscoveryGeneration::Pass {
public:
    Q_ALWAYS_INLINE explicit Pass(DiscoveryGeneration &generation) : generation_(generation), inChecks_(generation.inChecks_)
    {
        // Kept answers hold for the pass when the clocks are inside their span as it starts.
        if (generation_.held_ == 0 && generation_.currentKnown_ && !generation_._inSpan()) {
            // Only the outermost pass reads the clocks. A nested pass goes on with the answers its
            // outer pass started with.
            generation_.currentKnown_ = false;
        }
        // Raised before _checking(), which allows shared answers only while held_ is above zero.
        ++generation_.held_;
        generation_._checking();
    }
    Q_ALWAYS_INLINE ~Pass()
    {
        --generation_.held_;
        // A nested pass gives the outer one its phase back, while the outermost leaves it off. The
        // shared answer is dropped in both cases, so the next check finds its own.
        generation_.inChecks_ = inChecks_ && generation_.held_ > 0;
        generation_.knownCurrent_ = false;
    }
    Pass(const Pass &) = delete;
    Pass &operator=(const Pass &) = delete;

private:
    DiscoveryGeneration &generation_;
    bool inChecks_;
};

BitchatWriteRetired::BitchatWriteRetired(BitchatWriteCheckpoint checkpoint, BitchatWriteRefusal refusal,
                                         std::optional<QString> purpose)
    : wendl::StateError(QStringLiteral("Original public link retired")), checkpoint_(checkpoint), refusal_(refusal),
      purpose_(std::move(purpose))
{
}

// --- construction ---------------------------------------------------------------------------------

DiscoveryGeneration::DiscoveryGeneration(Key, std::shared_ptr<BitchatGenerationScope> run,
                                         std::shared_ptr<BitchatGenerationAir> air,
                                         wendl::BitchatGenerationPtr generation,
                                         std::shared_ptr<wendl::BitchatPersona> persona,
                                         wendl::BitchatPersonaSnapshotPtr snapshot)
    : run_(std::move(run)), air_(std::move(air)), generation_(std::move(generation)), persona_(std::move(persona)),
      snapshot_(std::move(snapshot)), peerHex_(QString::fromLatin1(snapshot_->peerId().toHex()))
{
}

std::shared_ptr<DiscoveryGeneration> DiscoveryGeneration::create(std::shared_ptr<BitchatGenerationScope> run,
                                                                  std::shared_ptr<BitchatGenerationAir> air,
                                                                  wendl::BitchatGenerationPtr generation,
                                                                  std::shared_ptr<wendl::BitchatPersona> persona,
                                                                  wendl::BitchatPersonaSnapshotPtr snapshot)
{
    // Construction takes two steps because weak_from_this() is empty until make_shared has
    // returned, and _construct() hands weak references to everything it builds.
    auto made = std::make_shared<DiscoveryGeneration>(Key{}, std::move(run), std::move(air), std::move(generation),
                                                      std::move(persona), std::move(snapshot));
    made->_construct();
    return made;
}

void DiscoveryGeneration::_construct()
{
    // Asked for first, so that a run without a private side throws before any channel, history or
    // radio binding exists.
    privateOwner_ = run_->privateSide(generation_);
    if (!privateOwner_) {
        stateError("Original private key owner unavailable");
    }
    scopeEpoch_ = run_->currentEpoch();
    // The generation owns the objects built below, so their callbacks hold it weakly; a shared
    // pointer in them would form a cycle that keeps it alive for good.
    std::weak_ptr<DiscoveryGeneration> weak = weak_from_this();
    auto live = [weak, at = this] { return _currentVia(weak, at); };
    auto clock = [weak] {
        auto self = weak.lock();
        if (!self) {
            stateError("Original discovery generation retired");
        }
        return self->run_->now();
    };
    presence_ = std::make_unique<BitchatPresence>(clock, live);
    cache_ = wendl::BitchatPublicCache::create(clock, live);
    channel_ = wendl::BitchatPublicChannel::create(
        live,
        [weak] {
            auto self = weak.lock();
            return self && self->current() && self->_visible();
        },
        [weak](QByteArray peerId) -> QCoro::Task<wendl::BitchatPublicKeyReadPtr> {
            auto self = weak.lock();
            if (!self) {
                // The inner lambda captures nothing, because its closure is gone when this return
                // statement ends while a coroutine's body may still refer to it. The id travels as
                // a parameter, which the coroutine frame copies. The answer has no keys and a
                // guard that refuses.
                return [](QByteArray) -> QCoro::Task<wendl::BitchatPublicKeyReadPtr> {
                    co_return std::make_shared<wendl::BitchatPublicKeyRead>(nullptr, wendl::bitchatNeverGuard());
                }(peerId);
            }
            return self->_publicKeys(std::move(peerId));
        },
        snapshot_, persona_);
    // The history and channel must exist before _attachRoom(), which puts both into the radio
    // request.
    history_ = run_->openHistory(live, peerHex_);
    _attachRoom();
}

// Asks the run anew and stores a positive answer together with the scope count and time span it
// holds for. Without a scope count nothing is kept beyond the current checks, and a refusal is not
// kept at all.
bool DiscoveryGeneration::_askCurrent()
{
    if (retired_) {
        return false;
    }
    // The count is read before the ask, so that a change during it moves past what is kept.
    const std::uint64_t at = scopeEpoch_ ? *scopeEpoch_ : 0;
    // Both steps come before the call out. Raising asks_ outdates what was stamped with the
    // earlier number: if known_.asks is 7 and asks_ becomes 8, the remembered link and a
    // remembered relay refusal no longer match.
    currentKnown_ = false;
    ++asks_;
    const bool live = _live();
    // _live() runs code of the run, which may retire this generation meanwhile; an answer got that
    // way is not stored.
    if (live && !retired_) {
        knownCurrent_ = inChecks_ && held_ > 0;
        if (scopeEpoch_) {
            try {
                kept_ = run_->answerSpan(generation_);
                // The span may already be over when it arrives, so it is tested against the clocks
                // before the answer counts as known.
                currentKnown_ = _inSpan();
            } catch (...) {
                currentKnown_ = false;
            }
        }
        currentAt_ = at;
    }
    return live;
}

// Tells whether the kept answers still hold by both clocks. The default value of until means no
// limit on the run's clock, and an unset wall bound means no limit on that side. A clock that
// throws counts as outside the span, which only costs a new ask.
bool DiscoveryGeneration::_inSpan() const
{
    try {
        if (kept_.until != BitchatAnswerSpan().until && !(run_->now() < kept_.until)) {
            return false;
        }
        if (kept_.wallFrom || kept_.wallUntil) {
            const wendl::Timestamp wall = run_->wallNow();
            // The lower bound is included and the upper one is not: with wallFrom 100 and
            // wallUntil 200, the times 100 and 199 are inside and 200 is outside.
            return !(kept_.wallFrom && wall < *kept_.wallFrom) && !(kept_.wallUntil && !(wall < *kept_.wallUntil));
        }
        return true;
    } catch (...) {
        return false;
    }
}

// Guards carry both a weak reference and the plain address. The address is used only after the
// weak reference has proved unexpired, and on one thread nothing can free the generation between
// that test and the use.
bool DiscoveryGeneration::_currentVia(const std::weak_ptr<DiscoveryGeneration> &weak, DiscoveryGeneration *at)
{
    // The ask calls into the run and persona scope, which may drop the generation's last owner
    // meanwhile: outside a pass the guard holds the generation itself.
    if (!weak.expired() && (at->held_ > 0 || at->_currentKnown())) {
        return at->current();
    }
    auto self = weak.lock();
    return self && self->current();
}

// Starts a stretch in which checks may share one answer. Outside a pass it leaves sharing off, as
// held_ is zero there.
Q_ALWAYS_INLINE void DiscoveryGeneration::_checking()
{
    inChecks_ = held_ > 0;
    knownCurrent_ = false;
}

// Belongs before a call that can run foreign code, such as the room, a relay, a tunnel or the end
// of a record's last hold. That code may retire the generation, and a check after it would
// otherwise go by the answer from before.
Q_ALWAYS_INLINE void DiscoveryGeneration::_callingOut()
{
    inChecks_ = false;
    knownCurrent_ = false;
}

bool DiscoveryGeneration::_live()
{
    return holds([this] { return run_->runCurrent() && run_->live(generation_); });
}

bool DiscoveryGeneration::_visible()
{
    // The visibility guard is captured afresh at each ask, so a change of visibility shows at the
    // next one.
    return holds([this] { return wendl::askBitchatGuard(run_->captureVisibility()); });
}

// Asks the room whether the binding still owns the radio. The answer is kept only if it is
// positive, the room has an ownership count, and the generation is itself known to be current;
// otherwise the next check asks again.
bool DiscoveryGeneration::_askOwns()
{
    if (!room_ || !binding_) {
        return false;
    }
    // Read before the ask, so that a change of ownership during it makes the stored count stale
    // rather than hiding the change.
    const std::uint64_t at = roomEpoch_ ? *roomEpoch_ : 0;
    const bool owned = holds([this] { return room_->ownsRadio(binding_); });
    bool kept = owned && roomEpoch_ && _currentKnown();
    if (kept) {
        try {
            // The room's span is worked into the one span kept for both answers, so the answer
            // about being current may lapse earlier too. That costs an extra ask and no wrong
            // answer.
            kept_ = kept_.within(room_->ownershipSpan());
            kept = _inSpan();
        } catch (...) {
            kept = false;
        }
    }
    if (kept) {
        // The answer is tied to three counters: the ask it rests on, the attachment and the room's
        // ownership count. Zero in ownsAsks_ means that none is kept; it matches no ask, as asks_
        // is raised before an answer is stored.
        ownsAsks_ = asks_;
        ownsAttachment_ = attachments_;
        ownsAt_ = at;
    } else {
        ownsAsks_ = 0;
    }
    return owned;
}

Q_ALWAYS_INLINE bool DiscoveryGeneration::_fromSelf(const wendl::BitchatFrame &frame) const
{
    const QByteArrayView sender = frame.sender();
    const QByteArray &own = snapshot_->peerId();
    // memcmp below reads idBytes bytes of the own id, so an id of another length has to take the
    // ordinary comparison.
    if (own.size() != wendl::BitchatFrame::idBytes) {
        return sender == QByteArrayView(own);
    }
    // Ids of one fixed length: compared as one word, without a call per frame.
    return std::memcmp(sender.data(), own.constData(), wendl::BitchatFrame::idBytes) == 0;
}

QString DiscoveryGeneration::linkKey(const QString &device, BleRole role)
{
    // The role is part of the key, so one device can have two links at once: device X gives
    // central:X and peripheral:X.
    return (role == BleRole::central ? QStringLiteral("central:") : QStringLiteral("peripheral:")) + device;
}

bool DiscoveryGeneration::readyAndCurrent(const BitchatLinkPtr &link)
{
    return link && link->ready() && link->current();
}

// Finds a link by device and role, trying the link remembered from an earlier frame before walking
// the map. links_.end() means there is none.
Q_ALWAYS_INLINE std::map<QString, BitchatLinkPtr>::const_iterator DiscoveryGeneration::_findLink(const QString &device,
                                                                                BleRole role) const
{
    // Erasing an entry ends its iterator, so the remembered entry is used only while linksChanged_
    // still has the value noted with it. Code that adds or removes links while frames arrive must
    // raise that count.
    if (known_.link && known_.links == linksChanged_ && known_.link->role() == role) {
        const QString &knownDevice = known_.link->device();
        // Equal address and size settle the case of shared string data without reading the
        // characters.
        if ((knownDevice.constData() == device.constData() && knownDevice.size() == device.size()) ||
            knownDevice == device) {
            return known_.entry;
        }
    }
    // The key is compared in place, so that a received frame builds no key of its own.
    const QStringView prefix = role == BleRole::central ? QStringView(u"central:") : QStringView(u"peripheral:");
    for (auto it = links_.begin(); it != links_.end(); ++it) {
        // The size test comes first and keeps sliced() within range. For the central role the
        // prefix has 8 characters, so a device name of 17 matches only keys of 25.
        const QStringView key(it->first);
        if (key.size() == prefix.size() + device.size() && key.sliced(prefix.size()) == device &&
            key.first(prefix.size()) == prefix) {
            return it;
        }
    }
    return links_.end();
}

// Takes a link out of the list. Queued records and a running dispatch borrow links by plain
// pointer, so while there may be one, the link moves to parked_, which is emptied after the last
// record is gone.
void DiscoveryGeneration::_unlist(std::map<QString, BitchatLinkPtr>::iterator entry)
{
    // Inside a pass a record may be in the making.
    if (ingressCount_ > 0 || draining_ || held_ > 0) {
        parked_.push_back(entry->second);
    }
    links_.erase(entry);
}

// Remembers the link of the latest frame with its map entry, its test and the counters that prove
// them fresh. Nothing is remembered while the generation's answer is not known, or when the link
// gives an ownership stamp of zero.
void DiscoveryGeneration::_know(std::map<QString, BitchatLinkPtr>::const_iterator entry)
{
    const BleBitchatLink &link = *entry->second;
    const std::uint64_t ownership = link.ownershipStamp();
    if (!_currentKnown() || ownership == 0) {
        known_ = {};
        return;
    }
    auto test = linkTests_.find(&link);
    // The test may be null here; _publicAtOnce() then makes a new one for the frame.
    known_ = {entry, &link, test == linkTests_.end() ? nullptr : &test->second, linksChanged_, link.changes(),
              ownership, asks_};
}

// Gives the link's key as a reference into links_, or builds it in spare when the link is no
// longer listed. The caller must keep spare alive, and copy the result if it is needed after
// links_ may change.
Q_ALWAYS_INLINE const QString &DiscoveryGeneration::_sourceOf(const BleBitchatLink *link, QString &spare) const
{
    if (link == known_.link && known_.links == linksChanged_) {
        return known_.entry->first;
    }
    for (const auto &[key, listed] : links_) {
        if (listed.get() == link) {
            return key;
        }
    }
    spare = linkKey(link->device(), link->role());
    return spare;
}

BitchatLinks DiscoveryGeneration::readyLinks()
{
    BitchatLinks out;
    for (const auto &[key, link] : links_) {
        if (readyAndCurrent(link)) {
            out.push_back(link);
        }
    }
    return out;
}

// --- room, relay, keys ------------------------------------------------------------------------------

void DiscoveryGeneration::_attachRoom()
{
    // Fetched and tested first, so a missing room throws while the earlier attachment is still
    // untouched.
    BitchatGenerationRoomPtr room = run_->room();
    if (!room) {
        stateError("Original public room unavailable");
    }
    if (assembler_) {
        assembler_->close();
    }
    if (relay_) {
        relay_->retire();
        relay_.reset();
    }
    if (publicTunnel_) {
        if (privateTunnel_) {
            privateTunnel_->retire();
        }
        publicTunnel_->retire();
    }
    // The contact belonged to announcements under the earlier binding; the next loan is asked for
    // without a last contact.
    tunnelContact_.reset();
    room_ = room;
    roomEpoch_ = room_->ownershipEpoch();
    // Raised when the room changes and again when the binding does. Records carry the number of
    // their arrival, so those taken in under an earlier attachment fail _attached() and are
    // dropped.
    ++attachments_;

    std::weak_ptr<DiscoveryGeneration> weak = weak_from_this();
    auto live = [weak, at = this] { return _currentVia(weak, at); };
    BitchatRadioRequest request;
    // Writing needs visibility as well, while valid below asks only whether the generation is
    // current; losing visibility stops writes without ending the binding.
    request.writeGuard = [weak] {
        auto self = weak.lock();
        return self && self->current() && self->_visible();
    };
    request.channel = channel_;
    request.valid = live;
    request.diagnostics = run_->diagnostics();
    BitchatPrivateSidePtr privateSide = privateOwner_;
    request.privateKeys = [privateSide](QByteArray peerId) { return privateSide->publicKeys(std::move(peerId)); };
    request.history = history_;
    request.snapshot = snapshot_;
    // The route token is read when the room asks, not now, so the budget is for the links of that
    // moment.
    request.voiceBudget = [weak]() -> wendl::Future<int> {
        auto self = weak.lock();
        if (!self) {
            return wendl::Future<int>::failed(
                std::make_exception_ptr(wendl::StateError(QStringLiteral("Original voice budget unavailable"))));
        }
        return self->readVoiceFrameBytes(self->routeEpoch_);
    };
    request.persona = persona_;
    request.write = [weak](wendl::BitchatFrame frame, wendl::BitchatGuard purpose) -> QCoro::Task<> {
        auto self = weak.lock();
        if (!self) {
            // The co_return makes this lambda a coroutine, so the error arrives through the task,
            // as a failed write does, and is not thrown at the caller.
            return []() -> QCoro::Task<> {
                stateError("Public Bluetooth connection unavailable");
                co_return;
            }();
        }
        return self->writePublic(std::move(frame), std::move(purpose));
    };
    BitchatGenerationRadioPtr binding = room->attachRadio(std::move(request));
    binding_ = binding;
    // attachRadio() may call back while binding_ is still the old one. An ownership answer stored
    // in that time carries the earlier number and is not taken for the new binding.
    ++attachments_;

    // Both tunnels are built for this room and binding, so they can only be made once the radio is
    // attached.
    publicTunnel_ = run_->makePublicTunnel(*this, room, binding);
    privateTunnel_ = run_->makePrivateTunnel(*this, room, binding);

    // The assembler works only while its room and binding are the ones in use here. Reporting
    // below asks less: the generation is current and the binding owns the radio.
    auto attached = [weak, room, binding] {
        auto self = weak.lock();
        return self && self->current() && self->room_ == room && self->binding_ == binding && room->ownsRadio(binding);
    };
    auto reporting = [weak, room, binding] {
        auto self = weak.lock();
        return self && self->current() && room->ownsRadio(binding);
    };
    std::shared_ptr<wendl::BitchatIngressDiagnostics> diagnostics = run_->diagnostics();
    assembler_ = std::make_shared<wendl::BitchatFragmentAssembler>(
        attached,
        [weak] {
            auto self = weak.lock();
            if (!self) {
                stateError("Original discovery generation retired");
            }
            return wendl::Micros(self->run_->now().micros());
        },
        [reporting, diagnostics](int flags, qsizetype wire, std::optional<qsizetype> decoded) {
            if (diagnostics && holds(reporting)) {
                // Reports pass the same ownership test as work does, so fragments of a replaced
                // binding do not count in the diagnostics.
                diagnostics->reject(wendl::BitchatIngressRejection::fragmentSyntax, {flags, wire, decoded});
            }
        },
        [reporting, diagnostics](wendl::BitchatIngressRejection reason) {
            if (diagnostics && holds(reporting)) {
                diagnostics->reject(reason);
            }
        });
    refreshRelay();
}

// Leaves a relay in place only while it is current, and makes one when the generation is current
// and visible, owns the radio and may relay. It runs for received frames and on maintenance, so
// the cheap refusals come first.
void DiscoveryGeneration::refreshRelay()
{
    // A relay whose own check throws counts as lapsed and is retired too.
    if (relay_ && !holds([this] { return relay_->current(); })) {
        _callingOut();
        relay_->retire();
        relay_.reset();
    }
    if (relay_) {
        return;
    }
    // Visibility and the relay setting move the scope's count, so a refusal of theirs is kept.
    if (relayRefusedAsks_ == asks_ && _currentKnown()) {
        return;
    }
    if (!current()) {
        return;
    }
    if (!_visible()) {
        // Zero means the refusal is not remembered. It is stored only while the generation's
        // answer is known, because the stamp is compared with that answer's ask number.
        relayRefusedAsks_ = _currentKnown() ? asks_ : 0;
        return;
    }
    // This refusal is not remembered: ownership follows the room's count, not the scope's, so it
    // is asked again next time.
    if (!_ownsBinding()) {
        return;
    }
    if (!holds([this] { return run_->relayAllowed(); })) {
        relayRefusedAsks_ = _currentKnown() ? asks_ : 0;
        return;
    }
    _callingOut();
    relay_ = run_->makeRelay(*this, room_, binding_);
}

// Looks up a peer's keys in the private side first and in the public cache only when that has
// none. The result comes with a guard to be asked again at the time of use.
QCoro::Task<wendl::BitchatPublicKeyReadPtr> DiscoveryGeneration::_publicKeys(QByteArray peerId)
{
    std::shared_ptr<DiscoveryGeneration> keep = shared_from_this();
    wendl::BitchatPublicKeyReadPtr privateRead = co_await privateOwner_->publicKeys(peerId);
    wendl::BitchatPublicKeyReadPtr cacheRead;
    wendl::BitchatPublicKeysPtr keys = privateRead ? privateRead->keys() : nullptr;
    if (!keys) {
        cacheRead = cache_->lookup(peerId);
        keys = cacheRead ? cacheRead->keys() : nullptr;
    }
    std::weak_ptr<DiscoveryGeneration> weak = weak_from_this();
    // Keys from the cache depend on the private read as well, since that read's lack of keys is
    // why the cache was used. The generation is asked before and after the reads, whose checks run
    // other code.
    co_return std::make_shared<wendl::BitchatPublicKeyRead>(keys, [weak, privateRead, cacheRead] {
        auto self = weak.lock();
        return self && self->current() && privateRead && privateRead->current() &&
               (!cacheRead || cacheRead->current()) && self->current();
    });
}

// --- jobs ---------------------------------------------------------------------------------------------

wendl::Future<void> DiscoveryGeneration::_job(std::function<QCoro::Task<>()> action)
{
    wendl::Completer<void> entry;
    // The entry is listed before the action starts, since a QCoro task runs at once up to its
    // first suspension. close() therefore finds the job even if the action calls it.
    jobs_.add(entry.future());
    wendl::Future<void> job = wendl::share(action());
    std::weak_ptr<DiscoveryGeneration> weak = weak_from_this();
    job.whenSettled([weak, entry](const wendl::Future<void> &settled) mutable {
        if (settled.hasError()) {
            // A failure reaches the run only while the generation is current; one that comes after
            // retirement is dropped. The entry completes either way, so a failed job cannot hold
            // up or fail close().
            if (auto self = weak.lock(); self && self->current()) {
                self->run_->fail(settled.error());
            }
        }
        entry.complete();
    });
    return job;
}

// --- links --------------------------------------------------------------------------------------------

void DiscoveryGeneration::open(const QString &device, BleRole role)
{
    const QString key = linkKey(device, role);
    // A second open for the same device and role does nothing while the first link is listed, even
    // if that link is not ready yet.
    if (!current() || links_.count(key)) {
        return;
    }
    std::weak_ptr<DiscoveryGeneration> weak = weak_from_this();
    // The link gets a guard on the generation, not a hold, so a link that lives longer does not
    // keep the generation.
    BitchatLinkPtr link = air_->reserveLink([weak, at = this] { return _currentVia(weak, at); }, device, role);
    if (!link) {
        return;
    }
    links_[key] = link;
    // Made once here and reused for each frame of the link, instead of building a closure per
    // frame.
    linkTests_[link.get()] = _linkTest(link);
    ++linksChanged_;
    // Capturing this is enough: the action starts within _job(), and _opening() takes its own
    // shared hold before it first suspends.
    _job([this, link] { return _opening(link); });
}

// Waits until the link is ready, then makes its peer known to the private side and announces. A
// failed open is only reported and the job ends normally; a failure after that is rethrown and
// reaches the run through _job(). Listeners are told in each case before the job ends.
QCoro::Task<> DiscoveryGeneration::_opening(BitchatLinkPtr link)
{
    std::shared_ptr<DiscoveryGeneration> keep = shared_from_this();
    std::exception_ptr openFailure;
    try {
        co_await link->whenReady();
    } catch (...) {
        openFailure = std::current_exception();
    }
    if (openFailure) {
        if (current()) {
            run_->reportError(openFailure);
        }
        run_->notifyListeners();
        co_return;
    }
    std::exception_ptr failure;
    try {
        // The wait may have outlasted the generation or the link, so both are asked again before
        // anything is attached.
        if (current() && link->current()) {
            presence_->attach(link);
            if (BitchatPrivateSidePtr privateSide = run_->privateSide(generation_)) {
                privateSide->maintain();
            }
            co_await announce();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    run_->notifyListeners();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void DiscoveryGeneration::disconnected(const QString &device, BleRole role)
{
    const QString key = linkKey(device, role);
    auto found = links_.find(key);
    if (found == links_.end()) {
        return;
    }
    BitchatLinkPtr link = found->second;
    // Retired before readyLinks() is asked, so the count below no longer includes this link.
    link->retire();
    if (readyLinks().empty()) {
        // With the last ready link gone, a new token ends the route, and a voice budget still
        // being read for the old one fails. While another link is ready the token stays.
        routeEpoch_ = wendl::newBitchatToken();
    }
    presence_->detach(link);
    _job([this, key, link] { return _closingLink(key, link); });
}

QCoro::Task<> DiscoveryGeneration::_closingLink(QString key, BitchatLinkPtr link)
{
    std::shared_ptr<DiscoveryGeneration> keep = shared_from_this();
    co_await link->close();
    // The list may have changed during the wait: maintain() can remove the entry, and open() can
    // put a new link under the same key. Only the entry that still holds this link is removed.
    auto found = links_.find(key);
    if (found != links_.end() && found->second == link) {
        _unlist(found);
    }
    linkTests_.erase(link.get());
    ++linksChanged_;
    // Times are stored under the link's address, which a later link may be given again; a time
    // left behind would delay that link's first announcement.
    announcedAt_.erase(link.get());
    run_->notifyListeners();
}

// --- ingress ------------------------------------------------------------------------------------------

void DiscoveryGeneration::_report(bool diagnosed, wendl::BitchatIngressRejection reason)
{
    if (!diagnosed) {
        return;
    }
    if (auto diagnostics = run_->diagnostics()) {
        diagnostics->reject(reason);
    }
}

// Drops a frame at the first test it fails, going from ownership and link through size and room in
// the queue to syntax and sender. Only types 32 and 34 report why they were dropped. A frame that
// passes is dispatched before this returns, or queued if a drain is already under way.
void DiscoveryGeneration::receive(const BitchatDataEvent &event)
{
    Pass pass(*this);
    auto found = _findLink(event.device, event.role);
    static const BitchatLinkPtr none;
    const BitchatLinkPtr &link = found == links_.end() ? none : found->second;
    const QByteArray &bytes = event.bytes;
    if (!_ownsBinding() || !current() || bytes.isEmpty()) {
        return;
    }
    // The type is the second byte. The cast keeps 160 from reading as a negative char, and input
    // of fewer than two bytes gives -1, which matches no type.
    const int type = bytes.size() >= 2 ? std::uint8_t(bytes[1]) : -1;
    const bool diagnosed = type == fragmentType || type == fileTransferType;
    if (!_usable(link.get())) {
        _report(diagnosed, wendl::BitchatIngressRejection::physicalScope);
        return;
    }
    // The remembered link is renewed when another link speaks, or when an ask since then has
    // outdated its stamp.
    if (link.get() != known_.link || known_.asks != asks_) {
        _know(found);
    }
    if (bytes.size() > maxReceiveBytes) {
        _report(diagnosed, wendl::BitchatIngressRejection::frameSize);
        return;
    }
    // While a drain runs, the record it is dispatching still occupies a slot but is no longer
    // counted, hence the extra one. With a capacity of 4, at most 3 frames wait behind it, and the
    // next is dropped.
    if (ingressCount_ + (draining_ ? 1 : 0) >= std::size_t(ingressCapacity)) {
        _report(diagnosed, wendl::BitchatIngressRejection::receiveCapacity);
        return;
    }
    std::optional<wendl::BitchatFrame> frame = wendl::BitchatFrame::tryDecodeShared(bytes);
    if (!frame) {
        _report(diagnosed, wendl::BitchatIngressRejection::frameSyntax);
        return;
    }
    if (diagnosed) {
        // The diagnostics are foreign code, so the shared answers end before the call and the
        // checks begin anew after it.
        _callingOut();
        if (auto diagnostics = run_->diagnostics()) {
            diagnostics->frame(type);
        }
        _checking();
    }
    if (_fromSelf(*frame)) {
        return;
    }
    // Skipped only while there is no relay and the refusal to make one still stands. An existing
    // relay is tested for each frame, since it may have lapsed.
    if (relay_ || relayRefusedAsks_ != asks_ || !_currentKnown()) {
        refreshRelay();
    }
    _callingOut();
    // The short path needs an empty queue and no running drain; otherwise this frame would
    // overtake earlier ones.
    if (!draining_ && ingressCount_ == 0 && !relay_ && _publicType(frame->type())) {
        _drainPublicHead(*frame, found->second);
        return;
    }
    _enqueue(*frame, found->second);
}

// Dispatches a frame in place when nothing is waiting, and otherwise stores it in the ring. The
// record borrows the link, which links_ or parked_ keeps alive until the record is done.
Q_NEVER_INLINE void DiscoveryGeneration::_enqueue(wendl::BitchatFrame &frame, const BitchatLinkPtr &link)
{
    if (!draining_ && ingressCount_ == 0) {
        // With the queue empty the record is its head: made and dispatched in place.
        Record record(std::move(frame), link.get(), attachments_, relay_);
        _capture(record, link);
        _drain(&record);
        return;
    }
    // The record is made in its slot; it joins the queue once every capture is made.
    if (ingress_.empty()) {
        ingress_.resize(std::size_t(ingressCapacity));
    }
    // The index wraps at the ring's size: with 4 slots, the head at 3 and 2 records waiting,
    // position 5 becomes slot 1.
    std::optional<Record> &slot = ingress_[_ringIndex(ingressHead_ + ingressCount_)];
    Record &record = slot.emplace(std::move(frame), link.get(), attachments_, relay_);
    // A capture that throws leaves the ring as it was: the slot is emptied and the count has not
    // been raised yet.
    try {
        _capture(record, link);
    } catch (...) {
        slot.reset();
        throw;
    }
    ++ingressCount_;
    // A frame that arrives during a drain is only queued; the running drain comes to it in turn.
    if (!draining_) {
        _drain();
    }
}

// Fixes at arrival what must not change while the record waits: the links a relay may write to,
// and the tunnels' view of the frame. A link that becomes ready later is not among this frame's
// targets.
Q_ALWAYS_INLINE void DiscoveryGeneration::_capture(Record &record, const BitchatLinkPtr &link)
{
    if (record.relay) {
        record.targets = readyLinks();
    }
    if (record.frame.type() == publicTunnelType && publicTunnel_) {
        record.tunnel = publicTunnel_->captureArrival(record.frame);
    }
    if (privateTunnel_) {
        // The private tunnel is shown every record, whatever its type, and may answer with
        // nothing.
        if (BitchatPrivateArrivalPtr arrival = privateTunnel_->captureArrival(record.frame, link)) {
            record.privateTunnel = std::move(arrival);
        }
    }
}

Q_ALWAYS_INLINE std::optional<QCoro::Task<>> DiscoveryGeneration::_dispatchHead(Record &head)
{
    _checking();
    // A generation that is no longer current dispatches nothing. The record joins the queue, and
    // _endDrain() clears it with the rest.
    if (!current()) {
        if (ingress_.empty()) {
            ingress_.resize(std::size_t(ingressCapacity));
        }
        ingress_[ingressHead_].emplace(std::move(head));
        ++ingressCount_;
        return std::nullopt;
    }
    // The holds a slot's reset would end, ended at the same point.
    const auto release = [&head] {
        head.privateTunnel.reset();
        head.relay.reset();
        head.targets.clear();
        head.tunnel.reset();
    };
    std::optional<QCoro::Task<>> waiting;
    try {
        waiting = _dispatch(head);
    } catch (...) {
        _callingOut();
        release();
        throw;
    }
    _callingOut();
    release();
    // The step's result is taken after the holds are released. An error it ended with is thrown
    // here and reaches _drainFailed() through _drain().
    if (waiting && !finishedAtOnce(*waiting)) {
        return waiting;
    }
    return std::nullopt;
}

Q_ALWAYS_INLINE std::size_t DiscoveryGeneration::_ringIndex(std::size_t position) const
{
    // Below twice the ring's size: a subtraction in place of a division per frame.
    return position >= ingress_.size() ? position - ingress_.size() : position;
}

void DiscoveryGeneration::_clearIngress()
{
    while (ingressCount_ > 0) {
        ingress_[ingressHead_].reset();
        ingressHead_ = _ringIndex(ingressHead_ + 1);
        --ingressCount_;
    }
    // During a drain the record being dispatched still borrows its link, so the parked links stay
    // until _endDrain().
    if (!draining_) {
        parked_.clear();
    }
}

Q_ALWAYS_INLINE bool DiscoveryGeneration::_attached(const Record &record)
{
    // A record counts only under the attachment it arrived on, with its link still usable and the
    // radio still owned. The number is compared first, as that needs no call.
    return record.attachment == attachments_ && _usable(record.link) && _ownsBinding();
}

Q_ALWAYS_INLINE void DiscoveryGeneration::_drain(Record *head)
{
    // receive's caller holds the generation.
    draining_ = true;
    std::optional<QCoro::Task<>> waiting;
    try {
        if (head) {
            waiting = _dispatchHead(*head);
        }
    } catch (...) {
        // The failure ends this drain but not the queue: while the generation stays current,
        // records still waiting are dispatched by the drain the next arrival starts.
        _drainFailed(std::current_exception());
        return;
    }
    _drainOn(std::move(waiting));
}

Q_ALWAYS_INLINE void DiscoveryGeneration::_drainPublicHead(wendl::BitchatFrame &frame, const BitchatLinkPtr &link)
{
    // A public frame without a relay needs no record: the dispatch reads none of its captures, and
    // the private tunnel's capture is only held until the dispatch ends, as a record's would be.
    // The capture may unlist the link, whose entry `link` is: the link itself stays parked.
    BleBitchatLink *const held = link.get();
    // Noted before the capture, which may run code that attaches another room; the comparison
    // below then drops the frame.
    const std::uint64_t attachment = attachments_;
    BitchatPrivateArrivalPtr arrival;
    if (privateTunnel_) {
        arrival = privateTunnel_->captureArrival(frame, link);
    }
    draining_ = true;
    std::optional<QCoro::Task<>> waiting;
    try {
        _checking();
        if (!current()) {
            // Kept as a queued record for _endDrain() to clear, as _dispatchHead() does.
            _queueHead(frame, held, attachment, std::move(arrival));
        } else {
            if (attachment == attachments_ && _usable(held) && _ownsBinding()) {
                QString spare;
                waiting = _publicAtOnce(frame, *held, room_, binding_, _sourceOf(held, spare));
            }
            _callingOut();
            arrival.reset();
            // A finished step is cleared, so that _drainOn() goes on with the queue and starts no
            // job for it.
            if (waiting && finishedAtOnce(*waiting)) {
                waiting.reset();
            }
        }
    } catch (...) {
        _callingOut();
        arrival.reset();
        _drainFailed(std::current_exception());
        return;
    }
    _drainOn(std::move(waiting));
}

Q_NEVER_INLINE void DiscoveryGeneration::_queueHead(wendl::BitchatFrame &frame, BleBitchatLink *link,
                                                    std::uint64_t attachment, BitchatPrivateArrivalPtr arrival)
{
    // Queued as the record it would have been.
    if (ingress_.empty()) {
        ingress_.resize(std::size_t(ingressCapacity));
    }
    // The relay is null because this path is taken only when there is none.
    Record &record = ingress_[ingressHead_].emplace(std::move(frame), link, attachment, nullptr);
    record.privateTunnel = std::move(arrival);
    ++ingressCount_;
}

Q_NEVER_INLINE std::optional<QCoro::Task<>> DiscoveryGeneration::_drainQueued()
{
    // The loop stays out of line here, so that the code inlined into the path of each frame holds
    // only this call.
    return _drainAtOnce();
}

// Ends the synchronous part of a drain. Frames queued by the first dispatch are taken next; if a
// step is still unfinished, the rest goes on as a job.
Q_ALWAYS_INLINE void DiscoveryGeneration::_drainOn(std::optional<QCoro::Task<>> waiting)
{
    try {
        if (!waiting && ingressCount_ > 0) {
            waiting = _drainQueued();
        }
        if (waiting) {
            // QCoro tasks can only be moved while std::function needs a callable it can copy, so
            // the step travels in a shared pointer.
            auto step = std::make_shared<QCoro::Task<>>(std::move(*waiting));
            _job([this, step] { return _drainAfter(std::move(*step)); });
            // Returns without _endDrain(): draining_ stays true until the job is done, so frames
            // arriving meanwhile line up behind the unfinished step.
            return;
        }
    } catch (...) {
        _drainFailed(std::current_exception());
        return;
    }
    _endDrain();
}

void DiscoveryGeneration::_drainFailed(std::exception_ptr failure)
{
    // The drain ends before the job starts, as the failure may run code that delivers another
    // frame, and that frame must find no drain in progress.
    _endDrain();
    _job([failure] { return _failedStep(failure); });
}

// Dispatches queued records until one leaves an unfinished step, which it returns. An empty answer
// means that the queue is empty or the generation is no longer current; _endDrain() tells the two
// apart.
Q_ALWAYS_INLINE std::optional<QCoro::Task<>> DiscoveryGeneration::_drainAtOnce()
{
    while (ingressCount_ > 0) {
        _checking();
        if (!current()) {
            break;
        }
        // The record is dispatched in its slot: while the drain runs, receive queues at most
        // ingressCapacity - 1 others, so no arrival reaches this slot before it is emptied.
        std::optional<Record> &slot = ingress_[ingressHead_];
        // The head moves on before the dispatch, so a frame that arrives during it is placed
        // behind the remaining records.
        ingressHead_ = _ringIndex(ingressHead_ + 1);
        --ingressCount_;
        std::optional<QCoro::Task<>> waiting;
        try {
            waiting = _dispatch(*slot);
        } catch (...) {
            _callingOut();
            slot.reset();
            throw;
        }
        // The record's last holds may end here, running their owners' code.
        _callingOut();
        slot.reset();
        // An error of a finished step is thrown from here after the slot was emptied, so the
        // record is not dispatched twice.
        if (waiting && !finishedAtOnce(*waiting)) {
            return waiting;
        }
    }
    return std::nullopt;
}

// Continues a drain across waits. The step is awaited first, then the queue goes on until the next
// unfinished step, so one frame's work ends before the next frame's begins.
QCoro::Task<> DiscoveryGeneration::_drainAfter(QCoro::Task<> step)
{
    std::shared_ptr<DiscoveryGeneration> keep = shared_from_this();
    std::exception_ptr failure;
    try {
        co_await step;
        while (std::optional<QCoro::Task<>> waiting = [this] {
            // The pass lives only inside this lambda and ends before the next co_await. A pass
            // held over a suspension would keep answers while other code runs.
            Pass pass(*this);
            return _drainAtOnce();
        }()) {
            co_await *waiting;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Runs after success and failure alike; otherwise draining_ would stay set and later frames
    // would only pile up.
    _endDrain();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

Q_ALWAYS_INLINE void DiscoveryGeneration::_endDrain()
{
    draining_ = false;
    // The queue survives while the generation is current, and the next arrival takes it up;
    // otherwise its records are dropped here.
    if (ingressCount_ > 0 && !current()) {
        _clearIngress();
    }
    if (ingressCount_ == 0 && !parked_.empty()) {
        parked_.clear();
    }
}

QCoro::Task<> DiscoveryGeneration::_failedStep(std::exception_ptr failure)
{
    std::rethrow_exception(failure);
    // Not reached, but it makes this function a coroutine, so that the exception ends up in the
    // returned task for _job() to handle.
    co_return;
}

// Sends one record on its way and returns what is left to await. Frames of type 160 go to the
// tunnel alone; others pass the relay first, if one was captured, and then the room or the private
// side.
Q_ALWAYS_INLINE std::optional<QCoro::Task<>> DiscoveryGeneration::_dispatch(Record &record)
{
    if (!_attached(record)) {
        return std::nullopt;
    }
    if (record.frame.type() == publicTunnelType) {
        // Without a captured arrival the frame is dropped, and goes neither to the relay nor to
        // the room.
        if (!record.tunnel) {
            return std::nullopt;
        }
        _callingOut();
        QCoro::Task<> taken = record.tunnel->receive(record.frame, record.link->shared_from_this());
        if (finishedAtOnce(taken)) {
            return std::nullopt;
        }
        // The arrival runs the step it started: it lives until the step ends.
        return _keeping(std::move(taken), std::move(record.tunnel));
    }
    // The relay captured at arrival is used only if it serves the room and binding of now; else
    // the frame skips relaying but is still received.
    if (record.relay && record.relay->room() == room_ && record.relay->radio() == binding_) {
        _callingOut();
        BitchatLinkPtr link = record.link->shared_from_this();
        QCoro::Task<> relayed = record.relay->receive(record.frame, link, record.targets);
        if (!finishedAtOnce(relayed)) {
            // The record moves into the coroutine because its slot is emptied as soon as this
            // returns.
            return _afterRelay(std::move(relayed), std::move(record), std::move(link));
        }
        // The relay ran: ask again whether the record still counts.
        _checking();
        if (!current() || !_attached(record)) {
            return std::nullopt;
        }
    }
    return _receiveAtOnce(record);
}

// The body does not use owner; as a parameter it lives in the coroutine frame and is released only
// when the step has ended.
QCoro::Task<> DiscoveryGeneration::_keeping(QCoro::Task<> step, std::shared_ptr<void> owner)
{
    co_await step;
}

QCoro::Task<> DiscoveryGeneration::_afterRelay(QCoro::Task<> relayed, Record record, BitchatLinkPtr link)
{
    // `link` keeps what the record borrows, now that the record left the queue.
    std::shared_ptr<DiscoveryGeneration> keep = shared_from_this();
    co_await relayed;
    // Asks the run directly instead of relying on a kept answer, as any amount of time may have
    // passed in the relay.
    if (!retired_ && _live() && _attached(record)) {
        if (std::optional<QCoro::Task<>> rest = _receiveAtOnce(record)) {
            co_await *rest;
        }
    }
}

Q_ALWAYS_INLINE std::optional<QCoro::Task<>> DiscoveryGeneration::_receiveAtOnce(Record &record)
{
    // Only called while the record's attachment is room_ and binding_.
    QString spare;
    // Types 1, 2, 3 and 34 can often finish without a coroutine. Types 32, 16 and 17 may have to
    // wait for the private side and get one. The rest are dropped.
    switch (record.frame.type()) {
    case 1:
    case 2:
    case 3:
    case fileTransferType:
        return _publicAtOnce(record.frame, *record.link, room_, binding_, _sourceOf(record.link, spare));
    case fragmentType:
    case 16:
    case 17: {
        const QString &source = _sourceOf(record.link, spare);
        _callingOut();
        // The frame and the arrival are moved and the key is copied, so the coroutine depends
        // neither on the slot nor on spare.
        return _receivePublic(std::move(record.frame), record.link->shared_from_this(), room_, binding_,
                              std::move(record.privateTunnel), source);
    }
    default:
        return std::nullopt;
    }
}

// Handles fragments and private frames. A fragment that completes a frame continues under the type
// of the rebuilt frame, with the room, radio and link of that last fragment.
QCoro::Task<> DiscoveryGeneration::_receivePublic(wendl::BitchatFrame frame, BitchatLinkPtr link,
                                                  BitchatGenerationRoomPtr room, BitchatGenerationRadioPtr radio,
                                                  BitchatPrivateArrivalPtr privateArrival, QString source)
{
    std::shared_ptr<DiscoveryGeneration> keep = shared_from_this();
    int type = frame.type();
    if (type == fragmentType) {
        if (!assembler_) {
            co_return;
        }
        // A local hold, since attaching a new room replaces the member.
        std::shared_ptr<wendl::BitchatFragmentAssembler> assembler = assembler_;
        std::optional<wendl::BitchatReassembledFrame> rebuilt = assembler->append(frame);
        // Nothing comes back while pieces are missing or when the fragment was refused.
        if (!rebuilt) {
            co_return;
        }
        frame = rebuilt->frame;
        type = frame.type();
        // Rebuilt frames of these types are dropped: a tunnel frame has no captured arrival here,
        // and a fragment inside a fragment would start another round of assembly.
        if (type == publicTunnelType || type == fragmentType) {
            co_return;
        }
    }
    switch (type) {
    case 17:
        // Type 17 is offered to the private tunnel first. Only if that does not take it does the
        // frame go on to the private side, as type 16 does directly.
        if (privateArrival && co_await privateArrival->receive(frame)) {
            co_return;
        }
        [[fallthrough]];
    case 16:
        if (BitchatPrivateSidePtr privateSide = run_->privateSide(generation_)) {
            std::weak_ptr<DiscoveryGeneration> weak = weak_from_this();
            // The private side may act much later, so its guard asks again for the generation, the
            // link and the ownership of the very radio the frame came in on.
            co_await privateSide->receive(frame, *this, [weak, link, room, radio] {
                auto self = weak.lock();
                return self && self->current() && readyAndCurrent(link) && room->ownsRadio(radio);
            });
        }
        co_return;
    case 1:
    case 2:
    case 3:
    case fileTransferType:
        // A reassembled frame has a sender of its own, which receive did not see.
        if (_fromSelf(frame)) {
            co_return;
        }
        if (std::optional<QCoro::Task<>> rest = _publicAtOnce(frame, *link, room, radio, source)) {
            co_await *rest;
        }
        co_return;
    default:
        co_return;
    }
}

// Gives a frame to the room with the link's test. An empty result means that everything is done;
// otherwise the returned task holds what remains. Frames of types 1 and 3 have a second stage, so
// they return a task even when the room finished at once.
Q_ALWAYS_INLINE std::optional<QCoro::Task<>> DiscoveryGeneration::_publicAtOnce(wendl::BitchatFrame &frame, BleBitchatLink &link,
                                                                const BitchatGenerationRoomPtr &room,
                                                                const BitchatGenerationRadioPtr &radio,
                                                                const QString &source)
{
    // The link's own test, made once when it opened; a link no longer listed gets a fresh one.
    const wendl::BitchatGuard *listed = nullptr;
    if (&link == known_.link && known_.links == linksChanged_) {
        listed = known_.test;
    } else if (auto known = linkTests_.find(&link); known != linkTests_.end()) {
        listed = &known->second;
    }
    std::optional<wendl::BitchatGuard> fresh;
    if (!listed) {
        // It holds the link itself, since a link that is off the list may have no other owner for
        // long.
        fresh = _linkTest(link.shared_from_this());
    }
    const wendl::BitchatGuard &linkTest = fresh ? *fresh : *listed;
    // Only announcements and leaves go on past the room; the others hand it their frame.
    const int type = frame.type();
    const bool further = type == 1 || type == 3;
    std::optional<QCoro::Task<>> received;
    _callingOut();
    try {
        if (further) {
            // Passed without a move here, because _publicRest() still needs the frame for the
            // channel.
            received = room->receive(frame, source, linkTest, radio);
        } else {
            received = room->receive(std::move(frame), source, linkTest, radio);
            if (!received || finishedAtOnce(*received)) {
                return std::nullopt;
            }
        }
    } catch (...) {
        // An error counts only while the generation is current and the radio is still owned.
        // Otherwise it is taken as a result of the retirement and ends quietly.
        if (current() && holds([&room, &radio] { return room->ownsRadio(radio); })) {
            throw;
        }
        return std::nullopt;
    }
    // The type goes separately, as the frame may already have been moved into the room;
    // _publicRest() reads the frame only for types 1 and 3.
    return _publicRest(std::move(received), type, std::move(frame), link.shared_from_this(), room, radio);
}

QCoro::Task<> DiscoveryGeneration::_publicRest(std::optional<QCoro::Task<>> received, int type, wendl::BitchatFrame frame,
                                               BitchatLinkPtr link, BitchatGenerationRoomPtr room,
                                               BitchatGenerationRadioPtr radio)
{
    std::shared_ptr<DiscoveryGeneration> keep = shared_from_this();
    std::weak_ptr<DiscoveryGeneration> weak = weak_from_this();
    // Unlike the guard for the private side, this one does not ask whether the link is ready, only
    // whether it is current.
    auto held = [weak, link, room, radio] {
        auto self = weak.lock();
        return self && self->current() && link->current() && room->ownsRadio(radio);
    };
    try {
        if (received) {
            co_await *received;
        }
        if (!held() || (type != 1 && type != 3)) {
            co_return;
        }
        std::optional<wendl::BitchatPublicEvent> event =
            co_await channel_->receive(frame, run_->now().millis(), held);
        // An event the cache has seen changes nothing and wakes no listener, so repeats over
        // several links count once.
        if (event && event->current() && !cache_->seen(*event)) {
            presence_->remember(*event);
            if (privateTunnel_) {
                privateTunnel_->remember(*event, link);
            }
            // Entered in the cache last: if a step before it throws, the event is not marked as
            // seen and a repeat is processed again.
            cache_->remember(*event);
            run_->notifyListeners();
        }
    } catch (...) {
        if (current() && holds([&room, &radio] { return room->ownsRadio(radio); })) {
            throw;
        }
    }
}

wendl::BitchatGuard DiscoveryGeneration::_linkTest(const BitchatLinkPtr &link)
{
    // The test shares ownership of the link, so a link lives at least as long as its entry in
    // linkTests_.
    return [weak = weak_from_this(), at = this, link] { return _currentVia(weak, at) && link->current(); };
}

// --- maintenance, retirement, close ----------------------------------------------------------------------

QCoro::Task<> DiscoveryGeneration::maintain()
{
    if (!current()) {
        co_return;
    }
    std::shared_ptr<DiscoveryGeneration> keep = shared_from_this();
    // A new room, or a lost radio in the same one, calls for a new attachment. The old binding is
    // closed first, so two are not in use at once.
    if (room_ != run_->room() || !_ownsBinding()) {
        co_await room_->closeRadio(binding_);
        // The generation may have retired or the room vanished during the wait; attaching without
        // a room would throw.
        if (!current() || !run_->room()) {
            co_return;
        }
        _attachRoom();
        run_->notifyListeners();
    }
    if (assembler_) {
        assembler_->prune();
    }
    refreshRelay();
    cache_->maintain();
    // A copy, because the loop waits and erases, and disconnected links leave links_ meanwhile;
    // walking the map itself could end on an erased entry.
    std::vector<std::pair<QString, BitchatLinkPtr>> entries(links_.begin(), links_.end());
    for (const auto &[key, link] : entries) {
        if (link->current()) {
            continue;
        }
        presence_->detach(link);
        co_await link->close();
        // Looked up again after the wait, since the key may by then be gone or belong to a newer
        // link.
        auto found = links_.find(key);
        if (found != links_.end() && found->second == link) {
            _unlist(found);
        }
        linkTests_.erase(link.get());
        ++linksChanged_;
    }
    co_await announce();
}

// Stops everything that can be stopped without waiting and drops the queued frames. The links are
// only retired, and _closing() closes them. A retried close runs this again, so each call in it
// has to bear being repeated.
void DiscoveryGeneration::retire()
{
    // Set first, so that code run by the steps below already finds the generation retired; the
    // kept answers are cleared with it for the same reason.
    retired_ = true;
    knownCurrent_ = false;
    currentKnown_ = false;
    known_ = {};
    if (relay_) {
        relay_->retire();
    }
    if (publicTunnel_) {
        publicTunnel_->retire();
    }
    if (privateTunnel_) {
        privateTunnel_->retire();
    }
    _clearIngress();
    if (room_ && binding_) {
        room_->retireRadio(binding_);
    }
    presence_->retire();
    cache_->retire();
    if (assembler_) {
        assembler_->close();
    }
    for (const auto &[key, link] : links_) {
        link->retire();
    }
}

wendl::Future<void> DiscoveryGeneration::close(bool retry)
{
    // Repeated calls share one future. Only a call with retry after a failed close starts over;
    // without retry it gets the failed future back.
    if (closing_ && !(retry && closeFailed_)) {
        return *closing_;
    }
    wendl::Completer<void> result;
    // Stored before retire() runs foreign code, so a close() called from there joins this one.
    closing_ = result.future();
    closeFailed_ = false;
    retire();
    wendl::runDetached(_closing(result, retry), QStringLiteral("Bitchat discovery generation close"));
    return *closing_;
}

// Closes in an order where each step relies on the one before: no more radio traffic, then the
// channel and links, then the jobs that may be waiting on those links, and the history last, after
// the jobs that may use it.
QCoro::Task<> DiscoveryGeneration::_closing(wendl::Completer<void> result, bool retry)
{
    std::shared_ptr<DiscoveryGeneration> keep = shared_from_this();
    std::exception_ptr failure;
    try {
        if (room_ && binding_) {
            co_await room_->closeRadio(binding_);
        }
        co_await channel_->close();
        // Copied, since jobs that finish during these waits remove links from links_.
        std::vector<BitchatLinkPtr> links;
        for (const auto &[key, link] : links_) {
            links.push_back(link);
        }
        for (const BitchatLinkPtr &link : links) {
            co_await (retry ? link->retryClose() : link->close());
        }
        // Asked again after each wait, because a job may have added another before it ended.
        while (jobs_.pending() > 0) {
            co_await jobs_.whenIdle();
        }
        if (history_) {
            co_await history_->close();
        }
        // Reached only when all of the above succeeded. After a failure the links stay listed, so
        // that a retry can call retryClose() on them.
        links_.clear();
        linkTests_.clear();
        announcedAt_.clear();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Set before the future fails, so that whoever reacts to the failure by calling
        // close(true) starts a new attempt.
        closeFailed_ = true;
        result.fail(failure);
    } else {
        result.complete();
    }
}

// --- writes -------------------------------------------------------------------------------------------

std::optional<QList<wendl::BitchatFrame>> DiscoveryGeneration::_pieces(const wendl::BitchatFrame &frame,
                                                                        int packet) const
{
    // A frame of exactly the packet size still goes whole; with a packet of 180 bytes, 180 fit and
    // 181 are split.
    if (frame.bytes().size() <= packet) {
        return QList<wendl::BitchatFrame>{frame};
    }
    // The random bytes are drawn anew per call, so the same frame split for two links does not
    // share them. An empty answer means it cannot be split for this size, and callers skip the
    // link.
    return wendl::BitchatFragments::split(frame, packet, wendl::crypto::randomBytes(wendl::BitchatFrame::idBytes));
}

QCoro::Task<> DiscoveryGeneration::announce()
{
    // announcing_ keeps rounds from overlapping. A call during one returns at once, and links it
    // would have served stay due for a later call.
    if (!current() || !_visible() || announcing_ || readyLinks().empty()) {
        co_return;
    }
    std::shared_ptr<DiscoveryGeneration> keep = shared_from_this();
    // Taken once before the waits and stored for each link, so the interval runs from the start of
    // the round and not from the last write.
    const wendl::Timestamp now = run_->now();
    const std::int64_t interval = run_->announcementInterval().count();
    BitchatLinks due;
    for (const auto &[key, link] : links_) {
        if (!readyAndCurrent(link)) {
            continue;
        }
        auto at = announcedAt_.find(link.get());
        // A link without a time is due at once. With a last time of 10,000,000 and an interval of
        // 30,000,000 microseconds, the link is due again from 40,000,000 on.
        if (at == announcedAt_.end() || now.micros() - at->second.micros() >= interval) {
            due.push_back(link);
        }
    }
    if (due.empty()) {
        co_return;
    }
    announcing_ = true;
    std::optional<BitchatAnnouncementLoan> loan;
    std::exception_ptr failure;
    bool stateFailure = false;
    try {
        const QString nickname = run_->nickname();
        const QString cleaned = wendl::sanitizeNickname(nickname, std::nullopt, 19);
        // A nickname that is empty after cleaning borrows nothing, and the announcement goes out
        // under the raw nickname without a recognition tag.
        if (!cleaned.isEmpty()) {
            loan = run_->borrowAnnouncement(snapshot_->noisePublicKey(), tunnelContact_);
        }
        // Prepared once for all due links; its scope is asked again before each piece.
        wendl::BitchatPreparedPublic prepared = co_await channel_->prepareAnnouncement(
            loan ? cleaned : nickname, loan ? wendl::BitchatGuard(loan->valid) : wendl::BitchatGuard(),
            loan ? std::optional<QByteArray>(loan->recognitionTag) : std::nullopt,
            std::uint64_t(run_->now().millis()));
        const wendl::BitchatPublicScopePtr scope = prepared.scope;
        if (current() && scope->current() && _visible()) {
            for (const BitchatLinkPtr &link : due) {
                // Uses _live() directly instead of current(), so each question goes to the run
                // itself.
                auto valid = [&] {
                    return readyAndCurrent(link) && !retired_ && _live() && scope->current() && _visible();
                };
                if (!valid()) {
                    continue;
                }
                const int packet = co_await air_->packetLength(link->device(), link->role());
                if (!valid()) {
                    // A link that fails before the wait is only skipped, while a failure after it
                    // ends the round. Links not reached get no time and remain due.
                    break;
                }
                std::optional<QList<wendl::BitchatFrame>> pieces = _pieces(prepared.frame, packet);
                if (!pieces) {
                    continue;
                }
                bool ended = false;
                for (const wendl::BitchatFrame &piece : *pieces) {
                    if (!valid()) {
                        ended = true;
                        break;
                    }
                    std::weak_ptr<DiscoveryGeneration> weak = weak_from_this();
                    QByteArray bytes = piece.byteArray();
                    // The write may run later, in the link's turn, so it gets a weak reference and
                    // its own copy of the bytes.
                    co_await link->write(
                        bytes.size(), [weak, link, scope, bytes] { return _announcePiece(weak, link, scope, bytes); },
                        wendl::TransmissionPriority::message);
                }
                if (ended) {
                    break;
                }
                // Noted only after all pieces were written; a link with a partly written
                // announcement stays due.
                announcedAt_.insert_or_assign(link.get(), now);
                // The next loan starts from this contact only if its tag really went out and the
                // loan still stands.
                if (loan && holds(loan->valid) && readyAndCurrent(link) && scope->current()) {
                    tunnelContact_ = loan->contactId;
                }
            }
        }
    } catch (const wendl::StateError &) {
        failure = std::current_exception();
        stateFailure = true;
    } catch (...) {
        failure = std::current_exception();
    }
    // Cleared on success and failure alike, before anything is rethrown; left set, it would block
    // later announcements.
    announcing_ = false;
    if (failure) {
        // A StateError after the loan has lapsed is the expected end of that loan and is not
        // passed on. Other failures are.
        if (stateFailure && loan && !holds(loan->valid)) {
            co_return;
        }
        std::rethrow_exception(failure);
    }
}

QCoro::Task<> DiscoveryGeneration::_announcePiece(std::weak_ptr<DiscoveryGeneration> weak, BitchatLinkPtr link,
                                                  wendl::BitchatPublicScopePtr scope, QByteArray bytes)
{
    auto self = weak.lock();
    // Conditions may have changed while the piece waited for its turn. It is then left out without
    // an error, and announce() notices at its next check.
    if (!self || !self->current() || !scope->current() || !readyAndCurrent(link) || !self->_visible()) {
        co_return;
    }
    std::shared_ptr<BitchatGenerationAir> air = self->air_;
    co_await air->send(link->device(), link->role(), std::move(bytes));
}

// Returns why a write must not happen, or nothing when it may. The generation is asked twice
// because the purpose and the link run other code, and the two refusals tell on which side of it
// the generation ended. An unset purpose passes.
std::optional<BitchatWriteRefusal> DiscoveryGeneration::_linkTest(const BitchatLinkPtr &link,
                                                                  const std::function<bool()> &purpose)
{
    if (!current()) {
        return BitchatWriteRefusal::generationBeforePurpose;
    }
    if (!holds(purpose)) {
        return BitchatWriteRefusal::purpose;
    }
    if (!readyAndCurrent(link)) {
        return BitchatWriteRefusal::linkReady;
    }
    if (!current()) {
        return BitchatWriteRefusal::generationAfterLink;
    }
    return std::nullopt;
}

namespace {

std::optional<QString> purposeText(BitchatWriteRefusal refusal, const std::function<QString()> &diagnostic)
{
    // The text is only fetched when the purpose itself refused. A diagnostic that throws gives no
    // text, so it cannot replace the refusal being reported.
    if (refusal != BitchatWriteRefusal::purpose || !diagnostic) {
        return std::nullopt;
    }
    try {
        return diagnostic();
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace

QCoro::Task<> DiscoveryGeneration::_writePiece(std::weak_ptr<DiscoveryGeneration> weak, BitchatLinkPtr link,
                                               std::function<bool()> purpose, std::function<QString()> diagnostic,
                                               std::function<bool()> beforeDispatch,
                                               std::shared_ptr<bool> dispatched, QByteArray bytes)
{
    auto self = weak.lock();
    // A generation that is already gone is reported like one that is no longer current.
    std::optional<BitchatWriteRefusal> refusal =
        self ? self->_linkTest(link, purpose) : BitchatWriteRefusal::generationBeforePurpose;
    if (refusal) {
        throw BitchatWriteRetired(BitchatWriteCheckpoint::beforePart, *refusal, purposeText(*refusal, diagnostic));
    }
    // The flag is shared by all pieces on all links of one frame, so beforeDispatch is asked once,
    // right before the first piece is sent. If it refuses, nothing of the frame has gone out.
    if (!*dispatched) {
        if (beforeDispatch && !beforeDispatch()) {
            stateError("Original private dispatch refused");
        }
        *dispatched = true;
    }
    std::shared_ptr<BitchatGenerationAir> air = self->air_;
    co_await air->send(link->device(), link->role(), std::move(bytes));
    // Tested again after the send: that piece is out, but the error stops the remaining pieces and
    // tells the caller that the write got this far.
    refusal = self->_linkTest(link, purpose);
    if (refusal) {
        throw BitchatWriteRetired(BitchatWriteCheckpoint::afterNative, *refusal, purposeText(*refusal, diagnostic));
    }
}

// Writes a frame to the captured targets or, without them, to the links ready now, one after
// another. One complete write is enough for success, but a link that fails after its turn has
// begun ends the whole write with an error.
QCoro::Task<> DiscoveryGeneration::_writeFrame(wendl::BitchatFrame frame, std::function<bool()> purpose,
                                               BitchatWriteOptions options)
{
    std::shared_ptr<DiscoveryGeneration> keep = shared_from_this();
    const BitchatLinks targets = options.capturedTargets ? *options.capturedTargets : readyLinks();
    auto dispatched = std::make_shared<bool>(false);
    bool written = false;
    for (const BitchatLinkPtr &link : targets) {
        // Links that are unfit from the start are passed over; only if that leaves none written
        // does the frame fail below.
        if (_linkTest(link, purpose)) {
            continue;
        }
        const int packet = co_await air_->packetLength(link->device(), link->role());
        if (std::optional<BitchatWriteRefusal> refusal = _linkTest(link, purpose)) {
            throw BitchatWriteRetired(BitchatWriteCheckpoint::afterMaximum, *refusal,
                                      purposeText(*refusal, options.diagnosticPurpose));
        }
        std::optional<QList<wendl::BitchatFrame>> pieces = _pieces(frame, packet);
        if (!pieces) {
            continue;
        }
        std::weak_ptr<DiscoveryGeneration> weak = weak_from_this();
        for (const wendl::BitchatFrame &piece : *pieces) {
            QByteArray bytes = piece.byteArray();
            co_await link->write(
                bytes.size(),
                [weak, link, purpose, diagnostic = options.diagnosticPurpose,
                 beforeDispatch = options.beforeDispatch, dispatched, bytes] {
                    return _writePiece(weak, link, purpose, diagnostic, beforeDispatch, dispatched, bytes);
                },
                options.priority);
        }
        written = true;
    }
    if (!written) {
        stateError("Public Bluetooth connection unavailable");
    }
}

QCoro::Task<> DiscoveryGeneration::writePublic(wendl::BitchatFrame frame, std::function<bool()> purpose)
{
    co_await _writeFrame(std::move(frame), std::move(purpose));
}

// Allows one budget read at a time. A request for the same route and binding shares its result,
// and one for another route or binding fails at once instead of replacing it.
wendl::Future<int> DiscoveryGeneration::readVoiceFrameBytes(wendl::BitchatToken routeEpoch)
{
    if (voiceRead_) {
        if (voiceRead_->epoch == routeEpoch && voiceRead_->radio == binding_) {
            return voiceRead_->result;
        }
        return wendl::Future<int>::failed(
            std::make_exception_ptr(wendl::StateError(QStringLiteral("Original voice budget read still owned"))));
    }
    wendl::Completer<int> result;
    wendl::Completer<void> entry;
    const std::uint64_t id = ++nextVoiceRead_;
    // Stored before the read starts, since the coroutine runs at once and may clear the entry
    // before the call returns; storing it afterwards would leave a finished read in place for
    // good.
    voiceRead_ = VoiceRead{id, binding_, routeEpoch, result.future()};
    jobs_.add(entry.future());
    wendl::runDetached(_voiceRead(id, binding_, routeEpoch, room_, result, entry),
                       QStringLiteral("Bitchat voice budget read"));
    return result.future();
}

QCoro::Task<> DiscoveryGeneration::_voiceRead(std::uint64_t id, BitchatGenerationRadioPtr radio, wendl::BitchatToken epoch,
                                              BitchatGenerationRoomPtr room, wendl::Completer<int> result,
                                              wendl::Completer<void> entry)
{
    std::shared_ptr<DiscoveryGeneration> keep = shared_from_this();
    // The links are fixed at the start, and the result must fit all of them, so losing one of them
    // fails the read.
    const BitchatLinks targets = readyLinks();
    auto live = [&] {
        if (!current() || !_visible() || routeEpoch_ != epoch || room_ != room || !holds([&] {
                return room->ownsRadio(radio);
            })) {
            return false;
        }
        // Without links there is nothing to measure; this also keeps INT_MAX from being returned
        // as a size.
        if (targets.empty()) {
            return false;
        }
        for (const BitchatLinkPtr &link : targets) {
            if (!readyAndCurrent(link)) {
                return false;
            }
        }
        return current();
    };
    std::exception_ptr failure;
    int smallest = INT_MAX;
    try {
        if (!live()) {
            stateError("Original voice budget unavailable");
        }
        for (const BitchatLinkPtr &link : targets) {
            const int size = co_await air_->packetLength(link->device(), link->role());
            if (!live()) {
                stateError("Original voice budget retired");
            }
            if (size < 1) {
                stateError("Original ATT value unavailable");
            }
            // The smallest size wins, as a voice frame goes to all links: sizes of 182, 244 and
            // 120 give 120.
            smallest = std::min(smallest, size);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Cleared before the result is delivered, so that a caller who asks again on receiving it
    // starts a new read. The number ensures that a read clears only its own entry.
    if (voiceRead_ && voiceRead_->id == id) {
        voiceRead_.reset();
    }
    // Completed on failure too, since close() waits for this entry; the error itself goes only to
    // the result.
    entry.complete();
    if (failure) {
        result.fail(failure);
    } else {
        result.complete(smallest);
    }
}

} // namespace wendloper
