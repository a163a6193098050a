#pragma once

// Everything one persona generation does on the air while it is the persona in use: its Bitchat
// links, the public channel, cache and presence of the persona, the fragment assembler and the
// attachment of the public room. It receives every frame of its links through a bounded ingress
// queue drained in arrival order, dispatches them by type, announces the persona and writes frames
// link by link.

#include "transport/bitchat/bitchat_presence.h"
#include "transport/bitchat/discovery_generation_ports.h"

#include "bitchat/bitchat_fragments.h"
#include "bitchat/bitchat_public_cache.h"
#include "core/errors.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace wendloper {

// Where a write found its target invalid.
enum class BitchatWriteCheckpoint { afterMaximum, beforePart, afterNative };
// Which test of a write's link test failed, in the order of the tests.
enum class BitchatWriteRefusal { generationBeforePurpose, purpose, linkReady, generationAfterLink };
// Why a private peer may not write on a generation.
enum class BitchatRouteRefusal {
    peer,
    data,
    networkCurrent,
    networkIdentity,
    routeIdentity,
    roomIdentity,
    radioOwner,
    readyLink,
    visibility,
};

// A write whose target went away; the message is always "Original public link retired".
class BitchatWriteRetired : public wendl::StateError {
public:
    BitchatWriteRetired(BitchatWriteCheckpoint checkpoint, BitchatWriteRefusal refusal,
                        std::optional<QString> purpose = std::nullopt);
    const char *typeName() const noexcept override { return "BitchatWriteRetired"; }

    BitchatWriteCheckpoint checkpoint() const { return checkpoint_; }
    BitchatWriteRefusal refusal() const { return refusal_; }
    const std::optional<QString> &purpose() const { return purpose_; }

private:
    BitchatWriteCheckpoint checkpoint_;
    BitchatWriteRefusal refusal_;
    std::optional<QString> purpose_;
};

// A received data event of the Bitchat protocol domain.
struct BitchatDataEvent {
    QString device;
    BleRole role = BleRole::central;
    QByteArray bytes;
};

// The named arguments of DiscoveryGeneration::_writeFrame.
struct BitchatWriteOptions {
    std::function<bool()> beforeDispatch;
    std::optional<BitchatLinks> capturedTargets;
    std::function<QString()> diagnosticPurpose;
    wendl::TransmissionPriority priority = wendl::TransmissionPriority::message;
};

class DiscoveryGeneration : public std::enable_shared_from_this<DiscoveryGeneration> {
    struct Key {};

public:
    static constexpr int ingressCapacity = 120;
    static constexpr qsizetype maxReceiveBytes = 512;

    DiscoveryGeneration(Key, std::shared_ptr<BitchatGenerationScope> run, std::shared_ptr<BitchatGenerationAir> air,
                        wendl::BitchatGenerationPtr generation, std::shared_ptr<wendl::BitchatPersona> persona,
                        wendl::BitchatPersonaSnapshotPtr snapshot);
    // StateError "Original private key owner unavailable" without a private side, "Original
    // public room unavailable" without a room, and the room's own errors.
    static std::shared_ptr<DiscoveryGeneration> create(std::shared_ptr<BitchatGenerationScope> run,
                                                       std::shared_ptr<BitchatGenerationAir> air,
                                                       wendl::BitchatGenerationPtr generation,
                                                       std::shared_ptr<wendl::BitchatPersona> persona,
                                                       wendl::BitchatPersonaSnapshotPtr snapshot);

    Q_ALWAYS_INLINE bool current()
    {
        // Kept answers are read in place; every other ask goes out of line.
        if (!retired_ && (knownCurrent_ || (currentKnown_ && *scopeEpoch_ == currentAt_ && (held_ > 0 || _inSpan())))) {
            return true;
        }
        return _askCurrent();
    }
    void retire();
    wendl::Future<void> close(bool retry = false);
    QCoro::Task<> maintain();
    void refreshRelay();

    void open(const QString &device, BleRole role);
    void disconnected(const QString &device, BleRole role);
    // Synchronous: checks, decodes and queues; never waits. The caller holds the generation (an
    // owner of it) for the call.
    void receive(const BitchatDataEvent &event);

    QCoro::Task<> announce();
    QCoro::Task<> _writeFrame(wendl::BitchatFrame frame, std::function<bool()> purpose,
                              BitchatWriteOptions options = {});
    QCoro::Task<> writePublic(wendl::BitchatFrame frame, std::function<bool()> purpose);
    wendl::Future<int> readVoiceFrameBytes(wendl::BitchatToken routeEpoch);

    QCoro::Task<wendl::BitchatPublicKeyReadPtr> _publicKeys(QByteArray peerId);
    // Runs `action` as one job of the generation.
    wendl::Future<void> _job(std::function<QCoro::Task<>()> action);
    // Keeps `job` among the jobs a close waits for, without reporting its outcome.
    void _addJob(wendl::Future<void> job) { jobs_.add(std::move(job)); }

    // The role's name, a colon and the device id.
    static QString linkKey(const QString &device, BleRole role);
    static bool readyAndCurrent(const BitchatLinkPtr &link);
    BitchatLinks readyLinks();

    const std::map<QString, BitchatLinkPtr> &links() const { return links_; }
    const wendl::BitchatToken &routeEpoch() const { return routeEpoch_; }
    const wendl::BitchatJobSet &jobs() const { return jobs_; }
    std::size_t queuedIngress() const { return ingressCount_; }
    bool isRetired() const { return retired_; }
    bool closeFailed() const { return closeFailed_; }
    const std::optional<QString> &tunnelContact() const { return tunnelContact_; }
    std::int64_t &tunnelSequence() { return tunnelSequence_; }
    BitchatPresence &presence() { return *presence_; }
    const std::shared_ptr<wendl::BitchatPublicCache> &cache() const { return cache_; }
    const std::shared_ptr<wendl::BitchatPublicChannel> &channel() const { return channel_; }
    const std::shared_ptr<wendl::BitchatFragmentAssembler> &assembler() const { return assembler_; }
    const BitchatGenerationRoomPtr &room() const { return room_; }
    const BitchatGenerationRadioPtr &binding() const { return binding_; }
    const BitchatRelayPtr &relay() const { return relay_; }
    const BitchatPrivateSidePtr &privateSide() const { return privateOwner_; }
    const BitchatPublicTunnelPtr &publicTunnel() const { return publicTunnel_; }
    const BitchatPrivateTunnelPtr &privateTunnel() const { return privateTunnel_; }
    const wendl::BitchatPersonaSnapshotPtr &snapshot() const { return snapshot_; }
    const std::shared_ptr<BitchatGenerationScope> &run() const { return run_; }
    const std::shared_ptr<BitchatGenerationAir> &air() const { return air_; }

private:
    class Pass;
    struct Record {
        Record(wendl::BitchatFrame &&frame, BleBitchatLink *link, std::uint64_t attachment,
               const BitchatRelayPtr &relay)
            : frame(std::move(frame)), link(link), attachment(attachment), relay(relay)
        {
        }

        wendl::BitchatFrame frame;
        // Borrowed: links_ or parked_ holds it while the record is queued or dispatched.
        BleBitchatLink *link;
        BitchatPrivateArrivalPtr privateTunnel;
        // attachments_ at ingress: the record counts only while the room and its attachment stay.
        std::uint64_t attachment;
        BitchatRelayPtr relay;
        // The ready links at arrival; taken only with a relay, their only reader.
        BitchatLinks targets;
        BitchatPublicArrivalPtr tunnel;
    };
    // The last link a frame came from, found ready and current while the counts below stood.
    struct KnownLink {
        std::map<QString, BitchatLinkPtr>::const_iterator entry;
        const BleBitchatLink *link = nullptr;
        const wendl::BitchatGuard *test = nullptr;
        std::uint64_t links = 0;
        std::uint64_t changes = 0;
        std::uint64_t ownership = 0;
        // asks_ at the yes; 0 for none.
        std::uint64_t asks = 0;
    };
    struct VoiceRead {
        std::uint64_t id = 0;
        BitchatGenerationRadioPtr radio;
        wendl::BitchatToken epoch;
        wendl::Future<int> result;
    };

    void _construct();
    // Whether the generation `weak` names (at `at`) is current: asked in place while a pass holds
    // it, else under a lock of the guard's own.
    static bool _currentVia(const std::weak_ptr<DiscoveryGeneration> &weak, DiscoveryGeneration *at);
    // A pass's checks start afresh: what current() finds holds until _callingOut().
    void _checking();
    // Before the pass hands work to code other than the checks, which may change what they found.
    void _callingOut();
    std::map<QString, BitchatLinkPtr>::const_iterator _findLink(const QString &device, BleRole role) const;
    // Drops a listed link; while records borrow links it waits in parked_ until the queue empties.
    void _unlist(std::map<QString, BitchatLinkPtr>::iterator entry);
    void _attachRoom();
    bool _live();
    bool _visible();
    Q_ALWAYS_INLINE bool _ownsBinding()
    {
        // The room's guard of the attachment is this generation's current(): a kept yes of the
        // room also needs current() unasked since.
        if (ownsAsks_ == asks_ && ownsAttachment_ == attachments_ && _currentKnown() && *roomEpoch_ == ownsAt_) {
            return true;
        }
        return _askOwns();
    }
    bool _askCurrent();
    bool _askOwns();
    // current() has a yes that the scope's count still backs, inside its span: a pass reads the
    // clocks once when it starts, other callers on every ask.
    Q_ALWAYS_INLINE bool _currentKnown() const
    {
        return !retired_ && currentKnown_ && *scopeEpoch_ == currentAt_ && (held_ > 0 || _inSpan());
    }
    // The clocks are inside kept_.
    bool _inSpan() const;
    // readyAndCurrent, answered from known_ while nothing it rests on moved.
    Q_ALWAYS_INLINE bool _usable(BleBitchatLink *link)
    {
        // The link's guard is this generation's current(), so a kept yes also needs it unasked
        // since. A listed link cannot be freed unseen: every change of links_ moves linksChanged_.
        if (link && link == known_.link && known_.asks == asks_ && known_.links == linksChanged_ &&
            _currentKnown() && link->changes() == known_.changes && link->ownershipStamp() == known_.ownership) {
            return true;
        }
        return link && link->ready() && link->current();
    }
    void _know(std::map<QString, BitchatLinkPtr>::const_iterator entry);
    // The link's key; `spare` holds it for a link no longer listed.
    const QString &_sourceOf(const BleBitchatLink *link, QString &spare) const;
    // The frame's sender is the persona's own peer id.
    bool _fromSelf(const wendl::BitchatFrame &frame) const;
    void _report(bool diagnosed, wendl::BitchatIngressRejection reason);
    std::optional<BitchatWriteRefusal> _linkTest(const BitchatLinkPtr &link, const std::function<bool()> &purpose);
    static QCoro::Task<> _writePiece(std::weak_ptr<DiscoveryGeneration> weak, BitchatLinkPtr link,
                                     std::function<bool()> purpose, std::function<QString()> diagnostic,
                                     std::function<bool()> beforeDispatch, std::shared_ptr<bool> dispatched,
                                     QByteArray bytes);
    static QCoro::Task<> _announcePiece(std::weak_ptr<DiscoveryGeneration> weak, BitchatLinkPtr link,
                                        wendl::BitchatPublicScopePtr scope, QByteArray bytes);
    QCoro::Task<> _opening(BitchatLinkPtr link);
    QCoro::Task<> _closingLink(QString key, BitchatLinkPtr link);
    // The ring slot of a position counted from slot 0, at most twice the ring's size.
    std::size_t _ringIndex(std::size_t position) const;
    void _clearIngress();
    bool _attached(const Record &record);
    // The drain runs records one after another in the caller's turn while each step finishes at
    // once; the first step that waits hands the rest of the drain to a job.
    // `head`, when given, is a record made while the queue was empty, dispatched before the queue.
    void _drain(Record *head = nullptr);
    // The drain with `head`, a frame of a public type that arrived at an empty queue while no relay
    // was made, dispatched first.
    void _drainPublicHead(wendl::BitchatFrame &frame, const BitchatLinkPtr &link);
    // A frame that does not take the public head's way: made a record, queued and drained.
    void _enqueue(wendl::BitchatFrame &frame, const BitchatLinkPtr &link);
    // The public head queued as a record while the generation is not current.
    void _queueHead(wendl::BitchatFrame &frame, BleBitchatLink *link, std::uint64_t attachment,
                    BitchatPrivateArrivalPtr arrival);
    // _drainAtOnce kept out of the public head's way.
    std::optional<QCoro::Task<>> _drainQueued();
    // The rest of a drain whose first step left `waiting`.
    void _drainOn(std::optional<QCoro::Task<>> waiting);
    // A drain that failed: ended, with the failure reported through a job.
    void _drainFailed(std::exception_ptr failure);
    // The types the public path takes at once: announce, message, leave, file transfer.
    static constexpr bool _publicType(int type) { return type == 1 || type == 2 || type == 3 || type == 34; }
    // The captures of a record made for `link`.
    void _capture(Record &record, const BitchatLinkPtr &link);
    // The dispatch of `head` as the queue's first record: queued instead while not current.
    std::optional<QCoro::Task<>> _dispatchHead(Record &head);
    // None once the queue is done; else the step of a record that has not finished yet.
    std::optional<QCoro::Task<>> _drainAtOnce();
    QCoro::Task<> _drainAfter(QCoro::Task<> step);
    void _endDrain();
    static QCoro::Task<> _failedStep(std::exception_ptr failure);
    // One record's dispatch: none when it finished at once, else what is left of it.
    std::optional<QCoro::Task<>> _dispatch(Record &record);
    static QCoro::Task<> _keeping(QCoro::Task<> step, std::shared_ptr<void> owner);
    QCoro::Task<> _afterRelay(QCoro::Task<> relayed, Record record, BitchatLinkPtr link);
    // Takes from `record` what the dispatch of its type needs.
    std::optional<QCoro::Task<>> _receiveAtOnce(Record &record);
    QCoro::Task<> _receivePublic(wendl::BitchatFrame frame, BitchatLinkPtr link, BitchatGenerationRoomPtr room,
                                 BitchatGenerationRadioPtr radio, BitchatPrivateArrivalPtr privateArrival, QString source);
    // Takes from its arguments what the room and the rest of the path keep. The frame's sender
    // was found not to be the persona's own.
    std::optional<QCoro::Task<>> _publicAtOnce(wendl::BitchatFrame &frame, BleBitchatLink &link,
                                               const BitchatGenerationRoomPtr &room,
                                               const BitchatGenerationRadioPtr &radio, const QString &source);
    // What follows the room's receive; `frame` is only read for types 1 and 3.
    QCoro::Task<> _publicRest(std::optional<QCoro::Task<>> received, int type, wendl::BitchatFrame frame, BitchatLinkPtr link,
                              BitchatGenerationRoomPtr room, BitchatGenerationRadioPtr radio);
    // The room's test of a frame from `link`: the generation current and the link current.
    wendl::BitchatGuard _linkTest(const BitchatLinkPtr &link);
    QCoro::Task<> _voiceRead(std::uint64_t id, BitchatGenerationRadioPtr radio, wendl::BitchatToken epoch,
                             BitchatGenerationRoomPtr room, wendl::Completer<int> result, wendl::Completer<void> entry);
    QCoro::Task<> _closing(wendl::Completer<void> result, bool retry);
    std::optional<QList<wendl::BitchatFrame>> _pieces(const wendl::BitchatFrame &frame, int packet) const;

    std::shared_ptr<BitchatGenerationScope> run_;
    std::shared_ptr<BitchatGenerationAir> air_;
    BitchatPrivateSidePtr privateOwner_;
    wendl::BitchatGenerationPtr generation_;
    std::unique_ptr<BitchatPresence> presence_;
    std::shared_ptr<wendl::BitchatPublicCache> cache_;
    std::shared_ptr<wendl::BitchatFragmentAssembler> assembler_;
    BitchatRelayPtr relay_;
    BitchatPublicTunnelPtr publicTunnel_;
    BitchatPrivateTunnelPtr privateTunnel_;
    std::optional<QString> tunnelContact_;
    std::int64_t tunnelSequence_ = 0;
    std::shared_ptr<wendl::BitchatPublicChannel> channel_;
    std::shared_ptr<BitchatHistoryStore> history_;
    std::shared_ptr<wendl::BitchatPersona> persona_;
    wendl::BitchatPersonaSnapshotPtr snapshot_;
    QString peerHex_;
    BitchatGenerationRoomPtr room_;
    BitchatGenerationRadioPtr binding_;
    // Moves whenever room_ or binding_ is replaced.
    std::uint64_t attachments_ = 1;
    std::map<QString, BitchatLinkPtr> links_;
    // Moves whenever links_ or linkTests_ gains or loses an entry.
    std::uint64_t linksChanged_ = 1;
    BitchatLinks parked_;
    KnownLink known_;
    // The room's test of each listed link, kept so that a received frame builds none.
    std::map<const BleBitchatLink *, wendl::BitchatGuard> linkTests_;
    wendl::BitchatToken routeEpoch_ = wendl::newBitchatToken();
    wendl::BitchatJobSet jobs_;
    std::map<const BleBitchatLink *, wendl::Timestamp> announcedAt_;
    // A ring of ingressCapacity slots, made at the first record.
    std::vector<std::optional<Record>> ingress_;
    std::size_t ingressHead_ = 0;
    std::size_t ingressCount_ = 0;
    // Passes on the stack.
    int held_ = 0;
    // Inside a pass, between its checks and its next call out of them.
    bool inChecks_ = false;
    // current() answered true inside the present stretch of checks.
    bool knownCurrent_ = false;
    // The scope's and the room's change counts, where they keep them. A yes of current() holds
    // while the scope's count stays at currentAt_; the room's yes and a link's hold while, as
    // well, their own counts stay and current() was not asked afresh (asks_).
    const std::uint64_t *scopeEpoch_ = nullptr;
    const std::uint64_t *roomEpoch_ = nullptr;
    bool currentKnown_ = false;
    std::uint64_t currentAt_ = 0;
    // Where the kept answers end on the clocks: the scope's span at the yes of current(),
    // narrowed to the room's at a kept yes of the room.
    BitchatAnswerSpan kept_;
    std::uint64_t asks_ = 1;
    std::uint64_t ownsAsks_ = 0;
    std::uint64_t ownsAttachment_ = 0;
    std::uint64_t ownsAt_ = 0;
    // asks_ when the scope last refused a relay; 0 for none.
    std::uint64_t relayRefusedAsks_ = 0;
    bool retired_ = false;
    bool draining_ = false;
    bool announcing_ = false;
    std::optional<wendl::Future<void>> closing_;
    bool closeFailed_ = false;
    std::optional<VoiceRead> voiceRead_;
    std::uint64_t nextVoiceRead_ = 0;
};

} // namespace wendloper
