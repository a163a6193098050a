#include "session/committed_channel.h"

#include "codec/binary_codec.h"
#include "core/bytes.h"
#include "core/errors.h"
#include "core/utf8.h"
#include "features/social/social_profile_control.h"
#include "session/session_log.h"

#include <map>

namespace wendl {

namespace {

constexpr BinaryFrameType frameType = BinaryFrameType::committedChannel;

StateError closedBeforeCommit()
{
    return StateError(QStringLiteral("Link closed before commit"));
}

QByteArray encodeFrame(const Json &map)
{
    return BinaryCodec::frame(frameType, BinaryCodec::encodeMap(map));
}

} // namespace

struct CommittedChannel::State : std::enable_shared_from_this<State> {
    struct Running {
        Completer<void> outcome;
        Micros deadline;
    };

    OnFailure onFailure;
    Deliver deliver;
    Write write;
    TimeSource *time = nullptr;
    QHash<QString, Completer<void>> receipts;
    // The outcome of each transfer under way, which closing fails, by start and so by deadline;
    // each leaves when it settles, so a long-lived channel holds only the transfers still running.
    std::map<quint64, Running> running;
    quint64 nextTransfer = 0;
    // One timer for the whole channel, due at or before the earliest deadline: a transfer that
    // settles first leaves it armed, and when it fires it fails the transfers due and is armed
    // again for the next one, so every transfer still fails at its own deadline.
    std::unique_ptr<Timer> deadlines;
    bool closed = false;

    void close()
    {
        if (closed) {
            return;
        }
        closed = true;
        deadlines.reset();
        auto ending = std::move(running);
        running.clear();
        for (auto &[id, transfer] : ending) {
            if (!transfer.outcome.isCompleted()) {
                transfer.outcome.fail(closedBeforeCommit());
            }
        }
        auto open = std::move(receipts);
        receipts.clear();
        for (auto &receipt : open) {
            if (!receipt.isCompleted()) {
                receipt.fail(closedBeforeCommit());
            }
        }
    }

    void armDeadlines()
    {
        if (closed || running.empty() || (deadlines && deadlines->isActive())) {
            return;
        }
        std::weak_ptr<State> weak = weak_from_this();
        deadlines = time->singleShot(running.begin()->second.deadline - time->elapsed(), [weak] {
            if (const auto self = weak.lock()) {
                self->expire();
            }
        });
    }

    // Fails the earliest transfer when it is due. The next one due is looked at only after the
    // steps of that failure, which close the channel and so fail it with the close's error, as
    // when each transfer had a timer of its own.
    void expire()
    {
        if (!running.empty() && running.begin()->second.deadline <= time->elapsed()) {
            Completer<void> outcome = running.begin()->second.outcome;
            running.erase(running.begin());
            if (!outcome.isCompleted()) {
                outcome.fail(TimeoutError(QStringLiteral("Committed transfer timed out")));
            }
        }
        // The fired timer is replaced after this step, not inside its own callback.
        std::weak_ptr<State> weak = weak_from_this();
        MicrotaskQueue::post([weak] {
            const auto self = weak.lock();
            if (!self) {
                return;
            }
            if (!self->running.empty() && self->running.begin()->second.deadline <= self->time->elapsed()) {
                self->expire();
            } else if (self->deadlines && !self->deadlines->isActive()) {
                self->deadlines.reset();
                self->armDeadlines();
            }
        });
    }

    // Gives the transfer's outcome to `outcome` and leaves the running transfers.
    static QCoro::Task<> settle(std::weak_ptr<State> weak, quint64 id, Completer<void> outcome, QCoro::Task<> transfer)
    {
        std::exception_ptr failure;
        try {
            co_await transfer;
        } catch (...) {
            failure = std::current_exception();
        }
        if (const auto self = weak.lock()) {
            self->running.erase(id);
        }
        if (outcome.isCompleted()) {
            co_return;
        }
        if (failure) {
            outcome.fail(failure);
        } else {
            outcome.complete();
        }
    }

    // The transfer's outcome; closedBeforeCommit() once the channel closes first, a TimeoutError
    // once the bound passes.
    Future<void> limited(QCoro::Task<> transfer)
    {
        Completer<void> outcome;
        if (closed) {
            outcome.fail(closedBeforeCommit());
            return outcome.future();
        }
        const quint64 id = ++nextTransfer;
        running.emplace(id, Running{outcome, time->elapsed() + transferBound});
        armDeadlines();
        runDetached(settle(weak_from_this(), id, outcome, std::move(transfer)), QStringLiteral("committed transfer"));
        return outcome.future();
    }

    // Races the transfer against closing, within the bound; a failure ends the channel. A transfer
    // that is already over when it is handed in has nothing left to race.
    static QCoro::Task<> bounded(std::shared_ptr<State> self, QCoro::Task<> transfer)
    {
        std::exception_ptr failure;
        try {
            if (!transfer.isReady()) {
                const Future<void> outcome = self->limited(std::move(transfer));
                co_await outcome;
            } else if (self->closed) {
                throw closedBeforeCommit();
            } else {
                co_await transfer;
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            co_return;
        }
        if (!self->closed) {
            self->close();
            if (self->onFailure) {
                try {
                    co_await self->onFailure(failure);
                } catch (...) {
                    // The transfer's own failure is what the caller gets; the owner's is logged.
                    qCWarning(sessionLog) << "committed channel owner failed on a failure:"
                                          << describeException(std::current_exception());
                }
            }
        }
        std::rethrow_exception(failure);
    }
};

CommittedChannel::CommittedChannel(OnFailure onFailure, Deliver deliver, Write write,
                                   TimeSource &time)
    : state_(std::make_shared<State>())
{
    state_->onFailure = std::move(onFailure);
    state_->deliver = std::move(deliver);
    state_->write = std::move(write);
    state_->time = &time;
}

CommittedChannel::~CommittedChannel()
{
    state_->close();
}

QCoro::Task<> CommittedChannel::send(QByteArray bytes, bool waitForReceipt,
                                     TransmissionPriority priority)
{
    const std::shared_ptr<State> self = state_;
    if (self->closed) {
        raise<StateError>("Channel closed");
    }
    if (!waitForReceipt) {
        co_await State::bounded(self, self->write(std::move(bytes), priority));
        co_return;
    }
    if (self->receipts.size() >= receiptWindow) {
        raise<StateError>("Direct receipt window full");
    }
    QString token = SocialProfileControl::newToken();
    while (self->receipts.contains(token)) {
        token = SocialProfileControl::newToken();
    }
    Completer<void> receipt;
    self->receipts.insert(token, receipt);
    Json packet = Json::object();
    packet["wendlCommitted"] = 1;
    packet["token"] = utf8::encodeStd(token);
    packet["data"] = json::fromBytes(bytes);
    const QByteArray frame = encodeFrame(packet);
    auto transfer = [](std::shared_ptr<State> self, QByteArray frame, TransmissionPriority priority,
                       Future<void> receipt) -> QCoro::Task<> {
        co_await self->write(std::move(frame), priority);
        co_await receipt;
    };
    std::exception_ptr failure;
    try {
        co_await State::bounded(self, transfer(self, frame, priority, receipt.future()));
    } catch (...) {
        failure = std::current_exception();
    }
    self->receipts.remove(token);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<> CommittedChannel::receive(QByteArray bytes)
{
    const std::shared_ptr<State> self = state_;
    if (self->closed) {
        co_return;
    }
    std::optional<BinaryFrame> frame;
    if (BinaryCodec::isBinary(bytes)) {
        try {
            frame = BinaryCodec::parse(bytes);
        } catch (const FormatError &) {
            frame.reset(); // not a frame: delivered as it came
        } catch (const UpdateRequiredError &) {
            frame.reset(); // a frame of another version: delivered as it came
        }
    }
    if (!frame || frame->type != frameType) {
        co_await self->deliver(std::move(bytes));
        co_return;
    }
    Json map;
    try {
        map = BinaryCodec::decodeMap(frame->payload);
    } catch (const FormatError &) {
        raise<FormatError>("Invalid committed packet"); // a type-5 payload that is no map
    }
    if (const auto it = map.find("wendlReceipt"); it != map.end()) {
        if (!it->is_string()) {
            raise<FormatError>("Invalid receipt");
        }
        const QString token = utf8::decode(it->get_ref<const std::string &>());
        const auto receipt = self->receipts.constFind(token);
        if (receipt != self->receipts.constEnd() && !receipt->isCompleted()) {
            Completer<void> completer = *receipt;
            completer.complete();
        }
        co_return;
    }
    const auto committed = map.find("wendlCommitted");
    const auto token = map.find("token");
    const auto data = map.find("data");
    if (committed == map.end() || !committed->is_number_integer() || committed->get<std::int64_t>() != 1 ||
        token == map.end() || !token->is_string() ||
        !isToken(utf8::decode(token->get_ref<const std::string &>())) || data == map.end() ||
        !data->is_binary()) {
        raise<FormatError>("Invalid committed packet");
    }
    const auto &raw = data->get_binary();
    QByteArray payload(reinterpret_cast<const char *>(raw.data()), qsizetype(raw.size()));
    co_await self->deliver(std::move(payload));
    if (self->closed) {
        co_return;
    }
    Json receipt = Json::object();
    receipt["wendlReceipt"] = token->get<std::string>();
    co_await State::bounded(self, self->write(encodeFrame(receipt), TransmissionPriority::control));
}

void CommittedChannel::close()
{
    state_->close();
}

bool CommittedChannel::isClosed() const
{
    return state_->closed;
}

int CommittedChannel::openReceipts() const
{
    return int(state_->receipts.size());
}

} // namespace wendl
