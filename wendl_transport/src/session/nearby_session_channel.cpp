/*
 * Cuts outgoing frames into numbered fragments and rebuilds arriving fragments into frames that
 * are handed on in sequence. Writes pass through a serial chain to writeFrame, which takes the
 * next sequence number and sends the fragments one after another. Arriving fragments go through
 * receive, which validates and stores them, and then through drain, which pushes what is complete.
 * Both directions share one State, held by shared pointer so that a queued write can outlive the
 * channel object. Closing goes through closeOnce, which drops the tables, ends the stream and
 * gives every caller the same future.
 */
#include "session/nearby_session_channel.h"

#include "core/async.h"
#include "core/errors.h"
#include "core/microtask_queue.h"
#include "session/session_log.h"

#include <QMetaMethod>
#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <map>

namespace wendl {

namespace {

constexpr char kMagic[] = "NSC1";
constexpr qsizetype kMagicSize = 4;

// The stream side: a listener that connects to `received` asks for a drain as a later step.
class ChannelStream final : public SessionIncoming {
public:
    explicit ChannelStream(std::function<void()> listened) : listened_(std::move(listened)) {}

    // QObject::isSignalConnected is protected, so this subclass is what makes the question
    // available to drain.
    bool hasListener() const { return isSignalConnected(QMetaMethod::fromSignal(&SessionIncoming::received)); }

protected:
    // Qt calls this inside connect, and for other signals too, hence the comparison. The callback
    // only schedules work; draining here would push frames before the connecting caller has
    // control back.
    void connectNotify(const QMetaMethod &signal) override
    {
        if (signal == QMetaMethod::fromSignal(&SessionIncoming::received) && listened_) {
            listened_();
        }
    }

private:
    std::function<void()> listened_;
};

} // namespace

struct NearbySessionChannel::State : std::enable_shared_from_this<NearbySessionChannel::State> {
    Close closeFunction;
    Send send;
    std::uint32_t nextWrite = 0;
    // The next sequence to deliver. Anything below it counts as a repeat of a delivered frame.
    std::uint32_t expected = 0;
    // Frame sequence -> fragment index -> fragment bytes (without the header).
    std::map<std::uint32_t, std::map<int, QByteArray>> pending;
    // The fragment count announced for each pending sequence. Entries are added and erased
    // together with those in pending.
    std::map<std::uint32_t, int> counts;
    SerialChain writes;
    std::unique_ptr<ChannelStream> stream;
    bool closed = false;
    // Empty until the first close, then the one result that later closes share.
    std::optional<Future<void>> closing;

    void scheduleDrain()
    {
        // The weak pointer keeps a posted drain from extending the life of the state; if the state
        // is gone by then, the step does nothing.
        std::weak_ptr<State> weak = weak_from_this();
        MicrotaskQueue::post([weak] {
            if (auto self = weak.lock()) {
                self->drain();
            }
        });
    }

    // Delivers every complete frame in sequence while the stream is listened. A listener may
    // close the channel from inside `received`, so each round looks the tables up again.
    void drain()
    {
        try {
            while (!closed && stream->hasListener()) {
                const auto count = counts.find(expected);
                const auto held = pending.find(expected);
                // receive admits only indexes below the count and stores each index once, so equal
                // sizes mean that no fragment is missing.
                if (count == counts.end() || held == pending.end() ||
                    qsizetype(held->second.size()) != count->second) {
                    return;
                }
                QByteArray frame;
                // The map iterates by ascending index, so fragments that arrived as 2, 0, 1 are
                // joined as 0, 1, 2.
                for (const auto &[index, bytes] : held->second) {
                    frame.append(bytes);
                }
                // The frame leaves the tables and expected advances before the push, so a listener
                // that calls back into receive cannot get the same frame twice.
                pending.erase(held);
                counts.erase(count);
                ++expected;
                stream->push(SessionLinkMessage(std::move(frame)));
            }
        } catch (const std::exception &error) {
            // An exception out of a delivery closes the channel here and does not travel on to the
            // caller of receive.
            qCWarning(sessionLog) << "nearby session delivery failed, closing:" << error.what();
            fail();
        }
    }

    void fail()
    {
        (void)closeOnce(); // a failing release is ignored here
    }

    // The completion exists before the stream ends, so that a listener closing the channel from
    // inside the end joins this close instead of releasing the endpoint twice.
    Future<void> closeOnce()
    {
        if (closing) {
            return *closing;
        }
        Completer<void> done;
        closing = done.future();
        closed = true;
        pending.clear();
        counts.clear();
        stream->end();
        if (closeFunction) {
            detail::settleFromTask(closeFunction(), done);
        } else {
            done.complete();
        }
        return *closing;
    }
};

namespace {

// Takes the state by value, so the coroutine keeps it alive while a send is suspended.
QCoro::Task<> writeFrame(std::shared_ptr<NearbySessionChannel::State> state, QByteArray frame)
{
    // Tested when the write's turn comes, so a frame queued before a close is refused after it.
    if (state->closed || frame.size() > NearbySessionChannel::maxFrame) {
        raise<StateError>("Closed or oversized Nearby session");
    }
    if (frame.isEmpty()) {
        // An empty frame would hold a sequence that no fragment can complete.
        raise<ArgumentError>("Empty Nearby session frame");
    }
    // The number is taken only after the checks. A refused frame would otherwise leave a gap, and
    // the receiver would hold back all later frames.
    const std::uint32_t sequence = state->nextWrite++;
    const QList<QByteArray> fragments = NearbySessionChannel::fragmentsOf(sequence, frame);
    for (const QByteArray &fragment : fragments) {
        QCoro::Task<> sending = state->send(fragment);
        co_await std::move(sending);
    }
}

} // namespace

NearbySessionChannel::NearbySessionChannel(Close close, Send send) : state_(std::make_shared<State>())
{
    state_->closeFunction = std::move(close);
    state_->send = std::move(send);
    // State owns the stream and the stream owns this callback; a shared pointer here would form a
    // cycle that is never freed.
    std::weak_ptr<State> weak = state_;
    state_->stream = std::make_unique<ChannelStream>([weak] {
        if (auto state = weak.lock()) {
            state->scheduleDrain();
        }
    });
}

NearbySessionChannel::~NearbySessionChannel() = default;

SessionIncoming &NearbySessionChannel::stream()
{
    return *state_->stream;
}

bool NearbySessionChannel::isClosed() const
{
    return state_->closed;
}

QList<QByteArray> NearbySessionChannel::fragmentsOf(std::uint32_t sequence, QByteArrayView frame)
{
    Q_ASSERT_X(!frame.isEmpty() && frame.size() <= maxFrame, "NearbySessionChannel::fragmentsOf",
               "writes check the frame size first");
    // Rounds up: 65536 bytes give (65536 + 23999) / 24000 = 3 slices, of 24000, 24000 and 17536
    // bytes.
    const qsizetype count = (frame.size() + sliceSize - 1) / sliceSize;
    QList<QByteArray> fragments;
    fragments.reserve(count);
    for (qsizetype index = 0; index < count; ++index) {
        const QByteArrayView slice = frame.sliced(index * sliceSize, std::min(sliceSize, frame.size() - index * sliceSize));
        // The header may start uninitialized because the four writes below fill all 12 bytes.
        QByteArray fragment(headerSize, Qt::Uninitialized);
        char *header = fragment.data();
        std::memcpy(header, kMagic, kMagicSize);
        qToBigEndian<quint32>(sequence, header + 4);
        qToBigEndian<quint16>(quint16(index), header + 8);
        qToBigEndian<quint16>(quint16(count), header + 10);
        fragment.append(slice);
        fragments.append(std::move(fragment));
    }
    return fragments;
}

QCoro::Task<> NearbySessionChannel::writeBinary(QByteArray frame)
{
    std::shared_ptr<State> state = state_;
    // The lambda is no coroutine itself; it passes its captures by value into writeFrame, whose
    // own frame then holds them.
    Future<void> written = state->writes.run<void>([state, frame]() { return writeFrame(state, frame); });
    co_await written;
}

void NearbySessionChannel::receive(QByteArrayView fragment)
{
    State &s = *state_;
    if (s.closed) {
        return;
    }
    // Comes before any header access, since the reads below need 12 bytes to be present.
    if (fragment.size() < minFragment || fragment.size() > maxFragment) {
        raise<FormatError>("Invalid Nearby session fragment");
    }
    const char *header = fragment.data();
    const std::uint32_t sequence = qFromBigEndian<quint32>(header + 4);
    const int index = qFromBigEndian<quint16>(header + 8);
    const int count = qFromBigEndian<quint16>(header + 10);
    // With expected at 0, sequences 0 to 7 pass and 8 is refused. The sum is 64 bits wide because
    // near the top of the range, 4294967295 + 8 would wrap to 7 in 32 bits.
    if (fragment.first(kMagicSize) != QByteArrayView(kMagic, kMagicSize) || count < 1 || count > maxFragments ||
        index >= count || std::uint64_t(sequence) >= std::uint64_t(s.expected) + sequenceWindow) {
        raise<FormatError>("Invalid Nearby session sequence");
    }
    if (sequence < s.expected) {
        return; // a frame already delivered, sent again
    }
    // drain compares against a single count per sequence, so all fragments of a frame must
    // announce the same one.
    if (const auto recorded = s.counts.find(sequence); recorded != s.counts.end() && recorded->second != count) {
        raise<FormatError>("Conflicting Nearby session fragments");
    }
    const QByteArrayView bytes = fragment.sliced(headerSize);
    // Adds up what the frame would hold with this fragment included. Two held slices of 24000 and
    // a third one make 72000, which is over the bound; an identical repeat is subtracted again and
    // so counted once.
    qsizetype held = bytes.size();
    if (const auto frame = s.pending.find(sequence); frame != s.pending.end()) {
        for (const auto &[heldIndex, heldBytes] : frame->second) {
            if (heldIndex == index) {
                if (QByteArrayView(heldBytes) != bytes) {
                    raise<FormatError>("Conflicting Nearby fragment bytes");
                }
                held -= bytes.size(); // the same fragment again
            }
            held += heldBytes.size();
        }
    }
    // Checked before anything is stored, so that a frame over the bound can never complete.
    if (held > maxFrame) {
        raise<FormatError>("Nearby session frame too large");
    }
    s.counts[sequence] = count;
    // An index already held keeps its bytes. The copy is needed because the view belongs to the
    // caller.
    s.pending[sequence].try_emplace(index, bytes.toByteArray());
    // One fragment can release several frames: if 6 is already complete, the last fragment of 5
    // delivers both.
    s.drain();
}

QCoro::Task<> NearbySessionChannel::close()
{
    Future<void> closing = state_->closeOnce();
    co_await closing;
}

} // namespace wendl
