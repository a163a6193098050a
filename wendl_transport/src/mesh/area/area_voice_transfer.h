#pragma once

#include "core/async.h"
#include "core/timestamp.h"
#include "mesh/area/area_voice_control.h"
#include "mesh/area/area_voice_files.h"
#include "mesh/area/area_voice_link.h"
#include "mesh/area/area_voice_pull.h"
#include "mesh/area/public_area.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <tsl/ordered_map.h>

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

namespace wendl {

// Moves the clips of public voice posts between nearby devices in both roles at once: as a holder
// it answers queries with offers and requests with blocks; as a downloader it runs at most two
// downloads, each querying one reachable holder at a time and driving its pull until the clip is
// whole. Every control goes through one bounded queue drained by one send pass; blocks on links
// that are not fast are paced per link. Made by create(): its running steps keep it alive.
class AreaVoiceTransfer : public std::enable_shared_from_this<AreaVoiceTransfer> {
public:
    static constexpr int maxDownloads = 2;
    static constexpr std::int64_t offerLifetimeMicros = 20'000'000;
    static constexpr int maxOffers = 8;
    static constexpr int maxOffersPerLink = 2;
    static constexpr int maxQueriesPerLink = 8;
    static constexpr std::int64_t queryWindowMicros = 60'000'000;
    static constexpr int maxQueue = 128;
    static constexpr std::int64_t idleMicros = 20'000'000;
    static constexpr double bucketBytes = 12000;
    static constexpr double refillBytesPerSecond = 6000;
    static constexpr qsizetype nonceBytes = 18;

    using Links = std::function<std::vector<AreaVoiceLink>()>;
    using Allowed = std::function<bool(const AreaPost &)>;
    using Clock = std::function<Timestamp()>;
    using ErrorReport = std::function<void(std::exception_ptr)>;
    using PostLookup = std::function<std::optional<AreaPost>(const QString &postId)>;

    static std::shared_ptr<AreaVoiceTransfer> create(std::shared_ptr<AreaVoiceFiles> files, Links links,
                                                     Allowed allowed, Clock now, ErrorReport onError,
                                                     PostLookup post);
    AreaVoiceTransfer(const AreaVoiceTransfer &) = delete;
    AreaVoiceTransfer &operator=(const AreaVoiceTransfer &) = delete;
    ~AreaVoiceTransfer();

    // StateError "Public voice download unavailable" for a post that is not usable or not wanted,
    // "Public voice download capacity reached" while two other downloads run. Completes once the
    // first query is prepared; at once for a post already downloading.
    QCoro::Task<> download(AreaPost post, std::function<bool()> wanted);
    QCoro::Task<> receive(AreaVoiceLink link, AreaVoiceControl control);
    // Maintenance, once a second.
    QCoro::Task<> tick();
    // Ends the download of the post (the holder's offers and blocks stay).
    void cancel(const QString &postId);
    // Ends everything about the post, both roles.
    void retire(const QString &postId);
    void retireAll();
    // Ends the transfer; every call answers the same completion.
    QCoro::Task<> close();

    bool closed() const { return closed_; }
    // For tests and the fuzz target: the sizes of the bounded tables.
    qsizetype queuedControls() const { return qsizetype(queue_.size()); }
    qsizetype openOffers() const { return qsizetype(offers_.size()); }
    int openOffersOn(const QString &linkId, std::uint64_t generation) const;
    qsizetype runningDownloads() const { return qsizetype(downloads_.size()); }

private:
    // A link incarnation: its id and generation.
    using LinkKey = std::pair<QString, std::uint64_t>;
    using OfferKey = std::tuple<LinkKey, QString, QString>;

    struct Download {
        AreaPost post;
        std::function<bool()> wanted;
        std::shared_ptr<AreaVoicePull> pull;
        std::optional<AreaVoiceLink> link;
        Timestamp lastActivity;
        std::int64_t rotation = 0;
        bool querying = false;
        bool finishing = false;
    };
    struct Offer {
        AreaVoiceLink link;
        AreaVoiceControl control;
        AreaPost post;
        Timestamp expires;
        bool busy = false;
    };
    struct Send {
        AreaVoiceLink link;
        AreaVoiceControl control;
        std::function<bool()> wanted;
    };
    struct Budget {
        Timestamp refilled;
        double bytes = bucketBytes;
        std::vector<Timestamp> queries;
    };

    AreaVoiceTransfer(std::shared_ptr<AreaVoiceFiles> files, Links links, Allowed allowed, Clock now,
                      ErrorReport onError, PostLookup post);

    static LinkKey keyOf(const AreaVoiceLink &link) { return {link.linkId, link.generation}; }
    bool postUsable(const AreaPost &post) const;
    bool linkUsable(const AreaVoiceLink &link) const;
    bool current(const std::shared_ptr<Download> &download) const;
    std::function<bool()> currentTest(const std::shared_ptr<Download> &download);
    bool offerLimitsHold(const OfferKey &key) const;
    // The current download of the post whose query went over `link`, with its pull; none else.
    std::shared_ptr<Download> downloadOn(const AreaPost &post, const AreaVoiceLink &link) const;
    // Whether a control of the offer is still worth sending.
    std::function<bool()> offerTest(const OfferKey &key, const std::shared_ptr<Offer> &offer, const AreaPost &post);
    Budget &budgetOf(const LinkKey &key);
    void refill(Budget &budget);
    void report(std::exception_ptr error) const;
    QString newNonce() const;

    // Runs `step` as a tracked operation: close waits for it; a failure reaches onError and the
    // caller.
    QCoro::Task<> tracked(std::function<QCoro::Task<>()> step);
    QCoro::Task<> query(std::shared_ptr<Download> download);
    QCoro::Task<> finish(std::shared_ptr<Download> download);
    QCoro::Task<> answerQuery(AreaVoiceLink link, AreaVoiceControl control, AreaPost post);
    QCoro::Task<> acceptOffer(AreaVoiceLink link, AreaVoiceControl control, AreaPost post);
    QCoro::Task<> serveRequest(AreaVoiceLink link, AreaVoiceControl control, AreaPost post);
    QCoro::Task<> receiveBlock(AreaVoiceLink link, AreaVoiceControl control, AreaPost post);

    void enqueue(const AreaVoiceLink &link, AreaVoiceControl control, std::function<bool()> wanted);
    void startPass();
    QCoro::Task<> pass();
    QCoro::Task<> closeOnce();
    void removeQueued(const std::function<bool(const Send &)> &match);

    std::shared_ptr<AreaVoiceFiles> files_;
    Links links_;
    Allowed allowed_;
    Clock now_;
    ErrorReport onError_;
    PostLookup post_;

    tsl::ordered_map<QString, std::shared_ptr<Download>> downloads_;
    std::map<OfferKey, std::shared_ptr<Offer>> offers_;
    std::map<LinkKey, Budget> budgets_;
    std::deque<Send> queue_;
    int owned_ = 0;
    std::vector<Completer<void>> idleWaiters_;
    std::optional<Future<void>> pumping_;
    bool passing_ = false;
    std::optional<Future<void>> closing_;
    bool closed_ = false;
    std::uint64_t queueGeneration_ = 0;
};

} // namespace wendl
