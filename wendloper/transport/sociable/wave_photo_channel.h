#pragma once

// The photo exchange of one mesh wave session: the waving side announces once whether it offers
// a photo, the other side learns it, and both stop when the wave is consented to or retired.

#include "service/social/profile_photo_network.h"
#include "transport/ports/peer_connection_request.h"

#include "core/async.h"

#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace wendl {
class SecureSession;
class WavePhotoReadPermit;
struct ReceivedWavePhoto;
} // namespace wendl

namespace wendloper {

class WavePhotoChannel;

// One look at the peer's photo while its wave is pending: a read permit of the session and a
// pull over a link of its own.
class WavePhotoConsultation final {
public:
    WavePhotoConsultation(std::weak_ptr<WavePhotoChannel> channel, std::shared_ptr<wendl::WavePhotoReadPermit> permit,
                          ProfilePhotoLinkPtr link, ProfilePhotoDownloadPtr download);

    // The photo, or none when the peer has none to show; the download's failures.
    QCoro::Task<std::optional<wendl::ProfileThumbnail>> request(std::function<bool()> valid);
    bool current();
    // Closes the permit and the pull, waits for the link's sends; the same completion every call.
    wendl::Future<void> close();

    const ProfilePhotoLinkPtr &link() const { return link_; }

private:
    static QCoro::Task<> closing(std::shared_ptr<WavePhotoConsultation> self);

    std::weak_ptr<WavePhotoChannel> channel_;
    std::shared_ptr<wendl::WavePhotoReadPermit> permit_;
    ProfilePhotoLinkPtr link_;
    ProfilePhotoDownloadPtr download_;
    std::optional<wendl::Future<void>> closed_;
    std::weak_ptr<WavePhotoConsultation> self_;

    friend class WavePhotoChannel;
};

class WavePhotoChannel final : public WavePhotoOffer, public std::enable_shared_from_this<WavePhotoChannel> {
public:
    // `changed` runs when what the channel shows changed (the peer's announcement, the end of the
    // exchange); `current` is the transport's test of the wave. `source` is the photo an outgoing
    // wave offers, none on the side that was waved at.
    WavePhotoChannel(std::function<void()> changed, std::function<bool()> current, ProfilePhotoNetwork *network,
                     QString peerId, wendl::SecureSession *session, std::shared_ptr<ProfilePhotoSource> source);
    ~WavePhotoChannel();
    WavePhotoChannel(const WavePhotoChannel &) = delete;
    WavePhotoChannel &operator=(const WavePhotoChannel &) = delete;

    wendl::SecureSession *session() const { return session_.data(); }
    ProfilePhotoNetwork *network() const { return network_; }
    // False for good once retired or finished; false while the session's wave is not ready.
    bool current();
    bool finished() const { return finished_; }
    bool peerPhotoAvailable() override;
    // Announces whether this side offers its photo; once, the same result every call. Completes at
    // once on the side that was waved at. ProfilePhotoCancelled when not current, or the
    // session's WavePhotoUnavailable.
    QCoro::Task<> announce();
    // Opens a look at the peer's photo. ProfilePhotoCancelled when not current or finished;
    // the session's WavePhotoUnavailable when no permit can be had.
    std::shared_ptr<WavePhotoConsultation> open(std::function<bool()> valid);
    // Ends the exchange when both sides consented; the same completion every call.
    wendl::Future<void> finish();
    // Retires the channel and waits for its work; the same completion every call.
    wendl::Future<void> close();

    // The photo a wave link of a live channel serves: its source while the source test passes.
    static ProfilePhotoSourcePtr sourceFor(const ProfilePhotoLink &link, const ProfilePhotoNetwork &network);

private:
    friend class WavePhotoConsultation;
    struct Scope {};

    void forget(const WavePhotoConsultation *consultation);
    // Built on first use, once the channel is shared.
    const ProfilePhotoLinkPtr &sourceLink();
    bool sourceCurrent();
    void receive(const wendl::ReceivedWavePhoto &photo);
    void retire();
    void notifyChanged();
    static QCoro::Task<> announcing(std::shared_ptr<WavePhotoChannel> self);
    static QCoro::Task<> finishing(std::shared_ptr<WavePhotoChannel> self);
    static QCoro::Task<> closing(std::shared_ptr<WavePhotoChannel> self);

    QPointer<wendl::SecureSession> session_;
    QString peerId_;
    ProfilePhotoNetwork *network_;
    std::function<bool()> current_;
    std::function<void()> changed_;
    std::shared_ptr<ProfilePhotoAdmission> admission_ = std::make_shared<ProfilePhotoAdmission>();
    std::shared_ptr<const Scope> scope_ = std::make_shared<const Scope>();
    ProfilePhotoLinkPtr sourceLink_;
    std::shared_ptr<WavePhotoConsultation> active_;
    std::vector<std::shared_ptr<WavePhotoConsultation>> consultations_;
    std::shared_ptr<ProfilePhotoSource> source_;
    std::optional<wendl::Future<void>> announced_;
    std::optional<wendl::Future<void>> finished_result_;
    std::optional<wendl::Future<void>> closed_;
    bool retired_ = false;
    bool finished_ = false;
    QMetaObject::Connection photos_;
    QMetaObject::Connection states_;
};

} // namespace wendloper
