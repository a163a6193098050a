#pragma once

// One pairing decision shown to the user: a conversation request, a plain connect, a code
// comparison, an in-person addition or a wave. A request is a handle; copies share one state, and
// two requests are equal only when they are the same request.

#include <QCoro/QCoroTask>
#include <QProperty>
#include <QString>

#include <functional>
#include <memory>

namespace wendloper {

// What a request reads of its wave's photo exchange.
class WavePhotoOffer {
public:
    virtual ~WavePhotoOffer() = default;
    // Whether the peer's photo can be read now: the exchange is current and the peer offers one.
    virtual bool peerPhotoAvailable() = 0;
};

class PeerConnectionRequest {
public:
    using Action = std::function<QCoro::Task<>()>;

    // An empty request whose actions do nothing.
    PeerConnectionRequest();
    PeerConnectionRequest(Action accept, bool anonymous, Action block, QString code, QString peerId, bool inPerson,
                          bool legacy, QString name, bool connectOnly, bool outgoing, Action reject, Action reset,
                          bool requiresCodeComparison, Action confirm, bool wave,
                          std::shared_ptr<WavePhotoOffer> wavePhoto = nullptr);

    bool anonymous() const;
    const QString &code() const;
    const QString &peerId() const;
    bool inPerson() const;
    bool legacy() const;
    const QString &name() const;
    bool connectOnly() const;
    bool outgoing() const;
    bool requiresCodeComparison() const;
    // Shown as a code comparison: a request that needs one, or any request of a legacy peer.
    bool inCompareStage() const { return requiresCodeComparison() || legacy(); }
    bool wave() const;
    const std::shared_ptr<WavePhotoOffer> &wavePhoto() const;

    // The last action failed; an answer was given and the other side is awaited; an action runs.
    QBindable<std::int64_t> bindablePhotoRevision() const;
    QBindable<bool> bindableFailed() const;
    QBindable<bool> bindableWaiting() const;
    std::int64_t photoRevision() const;
    bool failed() const;
    bool waiting() const;
    bool busy() const;
    void bumpPhotoRevision();

    // Never fail: a failed action shows as `failed`; a tap while an action runs is ignored.
    QCoro::Task<> accept();
    QCoro::Task<> reject();
    QCoro::Task<> reset();
    QCoro::Task<> block();
    // Runs the confirm action for a code comparison; otherwise fails (as `failed`) with the state
    // error "Verification is unavailable before consent".
    QCoro::Task<> confirmVerification();

    // Reads the photo revision, so that a binding follows the channel.
    bool wavePhotoAvailable() const;

    // The shared state's address: the same for every copy of one request.
    const void *identity() const { return state_.get(); }

    friend bool operator==(const PeerConnectionRequest &a, const PeerConnectionRequest &b)
    {
        return a.state_ == b.state_;
    }

private:
    struct State;
    static QCoro::Task<> _perform(std::shared_ptr<State> state, Action action);

    std::shared_ptr<State> state_;
};

} // namespace wendloper
