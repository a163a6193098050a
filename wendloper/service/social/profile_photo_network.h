#pragma once

// The profile photo exchange: an owner's server (offers and blocks for peers' queries and
// requests) and a viewer's client (downloads that pull a peer's photo), over links that the
// transport or a feature builds for one peer, purpose and scope.

#include "core/async.h"
#include "core/errors.h"
#include "core/protocol_clock.h"
#include "core/time_source.h"
#include "features/social/profile_photo_control.h"
#include "features/social/profile_photo_pull.h"
#include "features/social/profile_thumbnail.h"
#include "session/noise_session_policy.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace wendloper {

// The answer of a photo operation whose link or caller is no longer current.
class ProfilePhotoCancelled : public wendl::StateError {
public:
    ProfilePhotoCancelled() : StateError(QStringLiteral("Profile photo cancelled")) {}
    const char *typeName() const noexcept override { return "ProfilePhotoCancelled"; }
};

// The answer of a photo operation refused by a limit (downloads, requests, sends).
class ProfilePhotoBusy : public wendl::StateError {
public:
    ProfilePhotoBusy() : StateError(QStringLiteral("Profile photo busy")) {}
    const char *typeName() const noexcept override { return "ProfilePhotoBusy"; }
};

// What a link is for; never sent. It chooses the owner's source and lets a feature drain its
// own links.
enum class ProfilePhotoPurpose { consentedContact, waveRequest, publicProfile };

// A gate the owner of a link closes for good.
class ProfilePhotoAdmission {
public:
    bool open() const { return open_; }
    void close() { open_ = false; }

private:
    bool open_ = true;
};

// The photo an owner may serve on one link, and whether serving is still allowed.
class ProfilePhotoSource {
public:
    ProfilePhotoSource(wendl::ProfileThumbnail thumbnail, std::function<bool()> permitted)
        : thumbnail_(std::move(thumbnail)), permitted_(std::move(permitted))
    {
    }
    virtual ~ProfilePhotoSource() = default;

    const wendl::ProfileThumbnail &thumbnail() const { return thumbnail_; }
    // False when the callback answers false or throws.
    bool permitted() const;

private:
    wendl::ProfileThumbnail thumbnail_;
    std::function<bool()> permitted_;
};

// One peer, one scope, one purpose. `send` delivers one control, testing its still-valid
// callback before it commits, and fails with ProfilePhotoCancelled once the link is not current.
//
// `renew`, when given, answers a current link of the same binding over the peer's route of now
// (a session that replaced this link's one), or none; a pull moves there.
class ProfilePhotoLink {
public:
    using Send = std::function<QCoro::Task<>(wendl::ProfilePhotoControl control, std::function<bool()> stillValid)>;
    using Renew = std::function<std::shared_ptr<const ProfilePhotoLink>()>;

    ProfilePhotoLink(QString peer, std::shared_ptr<const void> scope, ProfilePhotoPurpose purpose,
                     std::shared_ptr<ProfilePhotoAdmission> admission, std::function<bool()> current, Send send,
                     Renew renew = {})
        : peer_(std::move(peer)), scope_(std::move(scope)), purpose_(purpose), admission_(std::move(admission)),
          current_(std::move(current)), send_(std::move(send)), renew_(std::move(renew))
    {
    }

    const QString &peer() const { return peer_; }
    const std::shared_ptr<const void> &scope() const { return scope_; }
    ProfilePhotoPurpose purpose() const { return purpose_; }
    const std::shared_ptr<ProfilePhotoAdmission> &admission() const { return admission_; }
    // False when the callback answers false or throws.
    bool current() const;
    QCoro::Task<> send(wendl::ProfilePhotoControl control, std::function<bool()> stillValid) const
    {
        return send_(std::move(control), std::move(stillValid));
    }

    // Same peer, scope, purpose and admission object.
    bool sameExchange(const ProfilePhotoLink &other) const
    {
        return peer_ == other.peer_ && scope_ == other.scope_ && purpose_ == other.purpose_ &&
               admission_ == other.admission_;
    }
    bool renewable() const { return bool(renew_); }
    // A current link of another scope for the same peer, purpose and admission, or none (also
    // when the callback throws or this link is still current).
    std::shared_ptr<const ProfilePhotoLink> renewed() const;

private:
    QString peer_;
    std::shared_ptr<const void> scope_;
    ProfilePhotoPurpose purpose_;
    std::shared_ptr<ProfilePhotoAdmission> admission_;
    std::function<bool()> current_;
    Send send_;
    Renew renew_;
};

using ProfilePhotoLinkPtr = std::shared_ptr<const ProfilePhotoLink>;
using ProfilePhotoSourcePtr = std::shared_ptr<ProfilePhotoSource>;

class ProfilePhotoNetwork;

// A viewer's pull of one peer's photo over one link: at most one request at a time, at most
// 90 s from opening; a request that failed may be repeated and resumes the received blocks.
class ProfilePhotoDownload : public std::enable_shared_from_this<ProfilePhotoDownload> {
public:
    // The photo, or none when the owner has none to show. ProfilePhotoCancelled, ProfilePhotoBusy,
    // or the failure that ended the request (a format error of the pull or photo, a failed send).
    QCoro::Task<std::optional<wendl::ProfileThumbnail>> request(std::function<bool()> valid);
    bool current();
    void close();

    const ProfilePhotoLink &link() const { return *link_; }

    // How often a running request whose link retired looks for a renewed link, and how many
    // times a download moves at most.
    static constexpr wendl::Micros routeCheck = std::chrono::milliseconds(250);
    static constexpr int maxRenewals = 3;

private:
    friend class ProfilePhotoNetwork;
    using Result = std::optional<wendl::ProfileThumbnail>;

    static std::unique_ptr<wendl::ProfilePhotoPull> pullOver(const std::weak_ptr<ProfilePhotoNetwork> &network,
                                                             const ProfilePhotoLinkPtr &link,
                                                             const std::function<bool()> &valid);
    // Moves a running request whose link retired to the link's renewal: a fresh pull under a
    // fresh token over the new link.
    void renewRoute();

    ProfilePhotoDownload(std::weak_ptr<ProfilePhotoNetwork> network, ProfilePhotoLinkPtr link,
                         std::function<bool()> valid, wendl::Timestamp opened);
    bool requestValid(const QString &token);
    void endRequest(std::optional<Result> result, std::exception_ptr error = nullptr);
    void finishPhoto();

    std::weak_ptr<ProfilePhotoNetwork> network_;
    ProfilePhotoLinkPtr link_;
    std::function<bool()> valid_;
    wendl::Timestamp opened_;
    std::unique_ptr<wendl::ProfilePhotoPull> pull_;
    std::unique_ptr<wendl::Timer> timer_;
    std::unique_ptr<wendl::Timer> routeTimer_;
    int renewals_ = 0;
    std::optional<QString> token_;
    std::optional<wendl::Completer<Result>> pending_;
    std::function<bool()> requestValid_;
    bool requestLapsed_ = false;
    bool closed_ = false;
};

using ProfilePhotoDownloadPtr = std::shared_ptr<ProfilePhotoDownload>;

// Both sides of the photo exchange. Made with std::make_shared (its sends and timers hold it
// weakly). Limits: 2 open downloads, 2 live offers, 16 pending sends, one answer per (peer, id)
// within 20 s, and the query admission (30 queries in 60 s, 10 per peer).
class ProfilePhotoNetwork : public std::enable_shared_from_this<ProfilePhotoNetwork> {
public:
    using SourceFor = std::function<ProfilePhotoSourcePtr(const ProfilePhotoLink &link)>;
    struct Sources {
        SourceFor consentedContact;
        SourceFor waveRequest;
        SourceFor publicProfile;
    };

    static constexpr int maxDownloads = 2;
    static constexpr int maxOffers = 2;
    static constexpr int maxPendingSends = 16;
    static constexpr wendl::Micros lifetime = std::chrono::seconds(90);
    static constexpr wendl::Micros repeatedQueryWindow = std::chrono::seconds(20);
    // Entries of the recent-query table: bounded by the query admission's 30 grants per 60 s.
    static constexpr int maxRecentQueries = wendl::NoiseSessionPolicy::maxClaims;

    // The time source runs the 90-second timers and must outlive the network.
    ProfilePhotoNetwork(wendl::ProtocolNow now, wendl::TimeSource &timers, Sources sources);
    virtual ~ProfilePhotoNetwork();
    ProfilePhotoNetwork(const ProfilePhotoNetwork &) = delete;
    ProfilePhotoNetwork &operator=(const ProfilePhotoNetwork &) = delete;

    // ProfilePhotoCancelled when closed, the link is not admitted or valid answers false;
    // ProfilePhotoBusy when 2 downloads are open.
    ProfilePhotoDownloadPtr open(ProfilePhotoLinkPtr link, std::function<bool()> valid);
    // Answers queries, serves requests and feeds downloads; ignores what it cannot use.
    void receive(const ProfilePhotoLinkPtr &link, const wendl::ReceivedProfilePhotoControl &control);
    // StateError "Photo scope is still active" while the link is current.
    QCoro::Task<> drainRetired(ProfilePhotoLinkPtr link);
    // Drains every publicProfile link; the first failure of the drains.
    QCoro::Task<> drainRetiredPurpose();
    // StateError "Photo admission is still open" unless the link has a closed admission.
    QCoro::Task<> drainQuiescing(ProfilePhotoLinkPtr link);
    // The same completion on every call; never fails.
    wendl::Future<void> close();

    bool isClosed() const { return closed_; }
    int openDownloads() const { return int(downloads_.size()); }
    int liveOffers() const { return int(offers_.size()); }
    int pendingSends() const { return int(sends_.size()); }

private:
    friend class ProfilePhotoDownload;
    struct Offer;
    struct PendingSend {
        ProfilePhotoLinkPtr link;
        wendl::Future<void> done;
    };
    using OfferPtr = std::shared_ptr<Offer>;

    static bool admitted(const ProfilePhotoLink &link);
    void serveQuery(const ProfilePhotoLinkPtr &link, const QString &id);
    void serveRequest(const ProfilePhotoLinkPtr &link, const wendl::ReceivedProfilePhotoControl &control);
    void feedDownload(const ProfilePhotoLinkPtr &link, const wendl::ReceivedProfilePhotoControl &control);
    OfferPtr liveOffer(const ProfilePhotoLink &link, const QString &id) const;
    bool offerCurrent(const OfferPtr &offer);
    void retire(const OfferPtr &offer);
    void offerSend(const OfferPtr &offer, wendl::ProfilePhotoControl control);
    void downloadSend(const ProfilePhotoDownloadPtr &download, wendl::ProfilePhotoControl control);
    void send(ProfilePhotoLinkPtr link, wendl::ProfilePhotoControl control, std::function<bool()> valid,
              std::function<void(std::exception_ptr)> onFailure, std::function<void()> whenFinished);
    QCoro::Task<> runSend(std::uint64_t id, ProfilePhotoLinkPtr link, wendl::ProfilePhotoControl control,
                          std::function<bool()> valid, std::function<void(std::exception_ptr)> onFailure,
                          std::function<void()> whenFinished, wendl::Completer<void> done);
    std::unique_ptr<wendl::Timer> startTimer(std::function<void()> expire);
    std::vector<wendl::Future<void>> sendsOn(const ProfilePhotoLink &link) const;
    void closeExchange(const ProfilePhotoLink &link);
    void forget(const ProfilePhotoDownload *download);
    QCoro::Task<> runClose();

    wendl::ProtocolNow now_;
    wendl::TimeSource &timers_;
    Sources sources_;
    wendl::NoiseSessionPolicy queryAdmission_;
    std::vector<ProfilePhotoDownloadPtr> downloads_;
    std::vector<OfferPtr> offers_;
    std::map<std::uint64_t, PendingSend> sends_;
    std::uint64_t nextSend_ = 0;
    std::map<std::pair<QString, QString>, wendl::Timestamp> recentQueries_;
    bool closed_ = false;
    std::optional<wendl::Future<void>> closing_;
};

using ProfilePhotoNetworkPtr = std::shared_ptr<ProfilePhotoNetwork>;

} // namespace wendloper
