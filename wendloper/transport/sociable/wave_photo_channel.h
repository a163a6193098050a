#pragma once

// The photo exchange of one mesh wave session: the waving side announces once whether it offers
// a photo, the other side learns it, and both stop when the wave is consented to or retired.

#include "transport/ports/peer_connection_request.h"

#include "core/async.h"

#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace wendl {
class SecureSession;
struct ReceivedWavePhoto;
} // namespace wendl

namespace wendloper {

class ProfilePhotoNetwork;
class ProfilePhotoSource;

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
    // Ends the exchange when both sides consented; the same completion every call.
    wendl::Future<void> finish();
    // Retires the channel and waits for its work; the same completion every call.
    wendl::Future<void> close();

private:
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
    bool admissionOpen_ = true;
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
