#pragma once

#include "core/async.h"
#include "core/liveness.h"
#include "core/ordered_map.h"
#include "core/protocol_clock.h"
#include "files/file_chunk_inventory.h"
#include "groups/group_media_budgets.h"
#include "groups/group_media_files.h"
#include "groups/group_media_journal.h"
#include "groups/group_media_parcel.h"
#include "groups/group_media_scope.h"
#include "groups/group_media_work.h"
#include "identity/peer_profile.h"
#include "session/transmission_scheduler.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QHash>
#include <QSet>
#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace wendl {

class PrivateGroupEngine;

// One usable neighbour as the transport hands it out: its profile, whether the link is a fast
// lane or direct session (else a mesh route), whether it is still the neighbour's permitted
// link, and the send of one parcel (completes once delivered; GroupAdmissionCancelled once the
// link is no longer current).
struct GroupMediaLink {
    PeerProfile peer;
    bool fast = false;
    std::function<bool()> current;
    std::function<QCoro::Task<>(QByteArray parcel, TransmissionPriority priority)> send;

    bool isCurrent() const { return current && current(); }
};

struct GroupMediaTransferInputs {
    PrivateGroupEngine *engine = nullptr;
    GroupMediaFiles *files = nullptr;
    GroupMediaJournal *journal = nullptr;
    // The links of this moment, most preferred first per neighbour.
    std::function<std::vector<GroupMediaLink>()> links;
    // Whether the media service still lets a header be processed.
    std::function<bool(const GroupMediaHeader &header)> current;
    // Makes the group screens refresh.
    std::function<void()> changed;
    // Swallowed errors, logged as warnings.
    std::function<void(std::exception_ptr error)> warn;
    ProtocolNow now;
    // Secure random bytes; the system's source when unset.
    std::function<QByteArray(qsizetype count)> random;
};

// Moves group attachments hop by hop between group members. All work is held as jobs, one per
// parcel, in a journal that survives restarts; every write is one save in a single chain, checked
// against the storage budgets. Everything runs on the event loop.
class GroupMediaTransfer {
public:
    using Jobs = OrderedMap<QString, GroupMediaWork>;
    using HeaderTest = std::function<bool(const GroupMediaHeader &header)>;

    static constexpr int maxQueued = 512;
    static constexpr int maxQueuedBlocks = 384;
    static constexpr int maxRecords = 8192;
    static constexpr std::int64_t maxBytes = 8388608;
    static constexpr int maxOwnerRecords = 512;
    static constexpr std::int64_t maxOwnerBytes = 524288;
    static constexpr int maxNeighbourBlocks = 8;
    static constexpr int maxNeighbourOther = 32;
    static constexpr int maxInFlightBlocks = 8;
    static constexpr int messagesPerPass = 2;
    static constexpr int maxReceptionsPerNeighbour = 32;
    static constexpr std::int64_t routeRenewalMs = 10000;
    static constexpr std::int64_t slowLinkFileLimit = 262144;

    explicit GroupMediaTransfer(GroupMediaTransferInputs inputs);
    GroupMediaTransfer(const GroupMediaTransfer &) = delete;
    GroupMediaTransfer &operator=(const GroupMediaTransfer &) = delete;
    ~GroupMediaTransfer();

    // Loads the journal once (again after a failed start); while a reload runs, that reload.
    // StateError "Group media closed" after close.
    QCoro::Task<> start();
    // Waits for everything running, then refuses all later work; every call shares one run.
    QCoro::Task<> close();
    bool isClosed() const { return closed_; }

    // One preparation pass, then every usable link's sender loops.
    QCoro::Task<> flush();
    // One parcel from a neighbour over `link`. Parse errors raise at once.
    QCoro::Task<> receive(GroupMediaLink link, QByteArray bytes);
    // The read acknowledgements of a received file the user opened.
    QCoro::Task<> markRead(QString groupId, QString reference);
    // Stops a file: the author's for every pending recipient, a recipient's towards the author.
    QCoro::Task<> stopFile(QString groupId, QString messageId);
    // Drops all work whose header `predicate` accepts.
    QCoro::Task<> retireWhere(HeaderTest predicate);

    // Queued jobs.
    int pending() const;
    const Jobs &jobs() const { return jobs_; }
    const OrderedMap<QString, QString> &unreadable() const { return unreadable_; }
    // The budget counters of jobs(), kept by each committed save and counted afresh on a load.
    const GroupMediaBudgets &budgets() const { return budgets_; }

    // The author's view of one recipient's route, in memory only.
    struct SourceRoute {
        QString route;
        FileChunkInventory inventory;
        std::int64_t updated = 0;
    };
    const QHash<QString, SourceRoute> &sourceRoutes() const { return sourceRoutes_; }

    // One save of the chain: writes (id to job), deletions and an optional guard. The budget
    // errors are StateErrors "Group media storage busy", "Group media sender storage busy",
    // "Group media sender busy"; "Stored group media needs an update" for an unreadable id.
    QCoro::Task<> _save(Jobs writes, QSet<QString> deletions = {}, std::function<bool()> guard = {});

    // group|reference|target.
    static QString _job(const GroupMediaHeader &header);
    // group|reference|author|recipient, or nothing for an unknown message.
    std::optional<QString> _dataJob(const GroupMediaHeader &header) const;
    static QString _routeKey(const GroupMediaHeader &header);
    bool _live(const GroupMediaHeader &header) const;
    bool _valid(const GroupMediaWork &job) const;
    bool _supersededProbe(const GroupMediaHeader &header) const;
    QSet<QString> _retireSupersededProbes(Jobs &jobs) const;

private:
    struct Sealed {
        std::function<bool()> current;
        GroupMediaParcel packet;
    };
    struct Running {
        Future<void> done;
        GroupMediaHeader header;
        QString peer;
    };

    QString me() const;
    std::int64_t nowMs() const { return inputs_.now().millis(); }
    std::shared_ptr<class PrivateGroup> liveGroup(const QString &groupId) const;
    std::optional<PeerProfile> member(const QString &groupId, const QString &memberId) const;
    std::shared_ptr<Json> message(const QString &groupId, const QString &reference) const;
    std::int64_t _expiry(const GroupMediaHeader &header) const;
    bool _dataCancelled(const GroupMediaHeader &header) const;
    void markCancelled(const GroupMediaHeader &header);
    // Whom a budget member's storage counts against: the member's signing key, else its id.
    QString budgetOwner(const QString &groupId, const QString &memberId) const;
    QByteArray randomRoute() const;
    void notifyChanged() const;
    void warn(std::exception_ptr error) const;

    QCoro::Task<> _start();
    QCoro::Task<> runStart();
    QCoro::Task<> runClose();
    QCoro::Task<> runSave(Jobs writes, QSet<QString> deletions, std::function<bool()> guard, std::uint64_t generation);
    QCoro::Task<> reloadAfterFailure();
    QCoro::Task<> _restoreLocalStops();
    void _pruneMemory();

    // Sending (group_media_transfer_send.cpp).
    void _kick();
    QCoro::Task<> _prepare();
    QCoro::Task<> prepareMessage(std::shared_ptr<const class PrivateGroup> group, std::shared_ptr<Json> message);
    QCoro::Task<bool> prepareRecipient(std::shared_ptr<const class PrivateGroup> group,
                                       std::shared_ptr<Json> message, QString recipient, GroupAttachment attachment);
    bool _needsSource(const class PrivateGroup &group, const Json &message) const;
    Future<void> _pump(const GroupMediaLink &link, TransmissionPriority priority);
    QCoro::Task<> _sendPending(GroupMediaLink link, TransmissionPriority priority);
    QCoro::Task<> sendJob(GroupMediaLink link, GroupMediaWork job);
    std::optional<GroupMediaLink> _link(const QString &peerId) const;
    std::vector<GroupMediaLink> _outgoing(const GroupMediaHeader &header) const;
    // Whether some link may send the header (the first of _outgoing, without the rest).
    bool _anyOutgoing(const GroupMediaHeader &header) const;
    bool _maySend(const GroupMediaHeader &header, const GroupMediaLink &link) const;
    const GroupMediaWork *_route(const std::optional<QString> &routeId) const;
    std::optional<QString> nextHop(const GroupMediaWork &job) const;
    GroupMediaHeader _header(const GroupMediaHeader &header, const QString &kind,
                             std::optional<QString> acknowledged, bool reply = false) const;
    QCoro::Task<Sealed> _seal(GroupMediaHeader header, QByteArray plaintext, std::optional<GroupMediaLink> edge = {});
    static TransmissionPriority priorityOf(const GroupMediaHeader &header);

    // Receiving (group_media_transfer_receive.cpp).
    QCoro::Task<> _receive(GroupMediaLink link, GroupMediaParcel parcel);
    QCoro::Task<> _relay(GroupMediaLink link, GroupMediaParcel parcel);
    QCoro::Task<> _inventoryReply(GroupMediaLink link, GroupMediaParcel parcel,
                                  std::shared_ptr<const GroupMediaScope> scope, QByteArray plaintext);
    static void _control(const QByteArray &plaintext);
    QSet<QString> _queuedForStop(const GroupMediaHeader &header) const;
    std::shared_ptr<const GroupMediaScope> _incoming(const GroupMediaWork &job) const;
    QCoro::Task<> runMarkRead(QString groupId, QString reference);
    QCoro::Task<> runStopFile(QString groupId, QString messageId);
    QCoro::Task<> runRetire(HeaderTest predicate);

    GroupMediaTransferInputs inputs_;
    Jobs jobs_;
    OrderedMap<QString, QString> unreadable_;
    GroupMediaBudgets budgets_;
    std::int64_t unreadableBytes_ = 0;
    QHash<QString, SourceRoute> sourceRoutes_;
    QSet<QString> appliedStops_;
    QSet<QString> cancelledData_;
    std::map<QString, Future<void>> pumps_;
    std::map<std::uint64_t, Running> receptions_;
    std::map<std::uint64_t, Running> sends_;
    std::uint64_t runningIds_ = 0;
    SerialChain chain_;
    std::optional<Future<void>> started_;
    std::optional<Future<void>> reload_;
    std::optional<Future<void>> closed_future_;
    SharedTask<void> preparation_;
    bool reloading_ = false;
    bool closing_ = false;
    bool closed_ = false;
    std::uint64_t generation_ = 0;
    std::uint64_t cursor_ = 0;
    // Last member: coroutines check it after each wait.
    Liveness liveness_;
};

} // namespace wendl
