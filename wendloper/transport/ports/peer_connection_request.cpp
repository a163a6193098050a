/*
 * Keeps the data, actions and progress flags of a pairing request in one shared state, and runs
 * the user's answers on it. Accept, reject, reset, block and confirm all go through `_perform`,
 * which lets one run at a time and records how it ended. The photo revision is separate from the
 * answers: bumping it makes bindings ask the wave's offer again.
 */
#include "transport/ports/peer_connection_request.h"


#include "core/errors.h"
#include "session/secure_session.h"

namespace wendloper {

struct PeerConnectionRequest::State {
    Action accept;
    bool anonymous = false;
    Action block;
    QString code;
    QString peerId;
    bool inPerson = false;
    bool legacy = false;
    QString name;
    bool connectOnly = false;
    bool outgoing = false;
    Action reject;
    Action reset;
    bool requiresCodeComparison = false;
    Action confirm;
    bool wave = false;
    std::shared_ptr<WavePhotoOffer> wavePhoto;

    QProperty<std::int64_t> photoRevision{0};
    QProperty<bool> failed{false};
    QProperty<bool> waiting{false};
    // A plain flag, unlike the three properties above: it guards `_perform`, and bindings aren't
    // told when it changes.
    bool busy = false;
};

namespace {

QCoro::Task<> nothing()
{
    co_return;
}

} // namespace

PeerConnectionRequest::PeerConnectionRequest() : state_(std::make_shared<State>())
{
    // An empty std::function would throw when called and show as `failed`; with `nothing`, an
    // answer to an empty request completes.
    state_->accept = state_->block = state_->reject = state_->reset = state_->confirm = nothing;
}

PeerConnectionRequest::PeerConnectionRequest(Action accept, bool anonymous, Action block, QString code, QString peerId,
                                             bool inPerson, bool legacy, QString name, bool connectOnly,
                                             bool outgoing, Action reject, Action reset, bool requiresCodeComparison,
                                             Action confirm, bool wave, std::shared_ptr<WavePhotoOffer> wavePhoto)
    : state_(std::make_shared<State>())
{
    State &s = *state_;
    s.accept = std::move(accept);
    s.anonymous = anonymous;
    s.block = std::move(block);
    s.code = std::move(code);
    s.peerId = std::move(peerId);
    s.inPerson = inPerson;
    s.legacy = legacy;
    s.name = std::move(name);
    s.connectOnly = connectOnly;
    s.outgoing = outgoing;
    s.reject = std::move(reject);
    s.reset = std::move(reset);
    s.requiresCodeComparison = requiresCodeComparison;
    s.confirm = std::move(confirm);
    s.wave = wave;
    s.wavePhoto = std::move(wavePhoto);
}

bool PeerConnectionRequest::anonymous() const { return state_->anonymous; }
const QString &PeerConnectionRequest::code() const { return state_->code; }
const QString &PeerConnectionRequest::peerId() const { return state_->peerId; }
bool PeerConnectionRequest::inPerson() const { return state_->inPerson; }
bool PeerConnectionRequest::legacy() const { return state_->legacy; }
const QString &PeerConnectionRequest::name() const { return state_->name; }
bool PeerConnectionRequest::connectOnly() const { return state_->connectOnly; }
bool PeerConnectionRequest::outgoing() const { return state_->outgoing; }
bool PeerConnectionRequest::requiresCodeComparison() const { return state_->requiresCodeComparison; }
bool PeerConnectionRequest::wave() const { return state_->wave; }
const std::shared_ptr<WavePhotoOffer> &PeerConnectionRequest::wavePhoto() const { return state_->wavePhoto; }

// The bindables point into the shared state without owning it, so a copy of the request must live
// as long as they are used.
QBindable<std::int64_t> PeerConnectionRequest::bindablePhotoRevision() const { return &state_->photoRevision; }
QBindable<bool> PeerConnectionRequest::bindableFailed() const { return &state_->failed; }
QBindable<bool> PeerConnectionRequest::bindableWaiting() const { return &state_->waiting; }
std::int64_t PeerConnectionRequest::photoRevision() const { return state_->photoRevision.value(); }
bool PeerConnectionRequest::failed() const { return state_->failed.value(); }
bool PeerConnectionRequest::waiting() const { return state_->waiting.value(); }
bool PeerConnectionRequest::busy() const { return state_->busy; }

void PeerConnectionRequest::bumpPhotoRevision()
{
    // The value has to differ for QProperty to notify: 0 becomes 1, then 2, and so on.
    state_->photoRevision = state_->photoRevision.value() + 1;
}

// Static, with both arguments by value, so the coroutine itself keeps the state and the action
// alive if every handle goes away while it is suspended.
QCoro::Task<> PeerConnectionRequest::_perform(std::shared_ptr<State> state, Action action)
{
    if (state->busy) {
        co_return; // a second tap while an answer runs
    }
    // Set before the first suspension, so a reject during a running accept already finds it true.
    state->busy = true;
    state->waiting = true;
    state->failed = false;
    try {
        co_await action();
    } catch (const std::exception &) {
        // Only a failure ends the wait. After a success `waiting` stays true, as the other side
        // has yet to answer; a retry after a failure sets it again and clears `failed`.
        state->waiting = false;
        state->failed = true;
    }
    state->busy = false;
}

QCoro::Task<> PeerConnectionRequest::accept() { return _perform(state_, state_->accept); }
QCoro::Task<> PeerConnectionRequest::reject() { return _perform(state_, state_->reject); }
QCoro::Task<> PeerConnectionRequest::reset() { return _perform(state_, state_->reset); }
QCoro::Task<> PeerConnectionRequest::block() { return _perform(state_, state_->block); }

QCoro::Task<> PeerConnectionRequest::confirmVerification()
{
    if (state_->requiresCodeComparison) {
        return _perform(state_, state_->confirm);
    }
    // The refusal runs through `_perform` too, so it shows as `failed` rather than reaching the
    // caller, and is ignored while another answer runs.
    return _perform(state_, []() -> QCoro::Task<> {
        wendl::raise<wendl::StateError>("Verification is unavailable before consent");
        co_return;
    });
}

// The revision is read before the offer is checked, so a binding depends on it even when there is
// no offer and the result is false.
bool PeerConnectionRequest::wavePhotoAvailable() const
{
    (void)state_->photoRevision.value();
    const std::shared_ptr<WavePhotoOffer> &offer = state_->wavePhoto;
    return offer && offer->peerPhotoAvailable();
}

} // namespace wendloper
