/*
 * Carries a device's envelopes and control calls over a byte stream, one JSON object per line.
 * Outgoing traffic enters through the transport's two links; incoming bytes pass through feed(),
 * which cuts them into lines, to dispatch(), which acts on their kind. A call leaves a completer
 * in waiting_ under its id, and the answer line with the same id completes it. Deliveries and
 * answers run detached and may outlast the pipe, so they share the alive_ flag and test it before
 * using the pipe after a wait.
 */
#include "testing/messaging_pipe.h"

#include "service/messaging/file_control_calls.h"

#include "core/bytes.h"
#include "core/errors.h"

namespace wendloper {

MessagingPipe::MessagingPipe(MessagingDevice &device, Write write) : device_(device), write_(std::move(write))
{
    device_.transport.link = [this](QString fromId, wendl::Json envelope) -> QCoro::Task<> {
        // A JSON line holds no bytes: a disk segment crosses in its base64 text form.
        if (wendl::Json *payload = envelope.contains("payload") ? &envelope["payload"] : nullptr;
            payload && payload->is_object() && payload->contains("fileSegment")
            && (*payload)["fileSegment"].is_binary()) {
            const auto &raw = (*payload)["fileSegment"].get_binary();
            const QByteArray bytes(reinterpret_cast<const char *>(raw.data()), qsizetype(raw.size()));
            (*payload)["fileSegment"] = wendl::json::fromString(wendl::base64Encode(bytes));
        }
        send(wendl::Json{{"kind", "envelope"}, {"from", wendl::json::fromString(fromId)}, {"envelope", envelope}});
        co_return;
    };
    // The sender id is ignored because call() puts the device's own id into the line.
    device_.transport.controlLink = [this](QString, QString method,
                                           wendl::Json body) -> QCoro::Task<std::optional<wendl::Json>> {
        return call(method, body);
    };
}

// The flag turns false first, so detached work that resumes later leaves the pipe alone. The links
// capture this and must be cleared, and disconnect() then fails the calls still waiting.
MessagingPipe::~MessagingPipe()
{
    *alive_ = false;
    device_.transport.link = nullptr;
    device_.transport.controlLink = nullptr;
    disconnect();
}

// Without a writer the line is dropped silently. The line break is the frame, so the JSON text
// itself must not contain one.
void MessagingPipe::send(const wendl::Json &line)
{
    if (write_) {
        write_(wendl::json::writeString(line).toUtf8() + '\n');
    }
}

// A chunk may end anywhere: half a line stays in buffer_ until the rest arrives, and one chunk may
// hold several lines. Text that does not begin with a brace is skipped as stray output.
void MessagingPipe::feed(const QByteArray &bytes)
{
    buffer_ += bytes;
    qsizetype end = 0;
    while ((end = buffer_.indexOf('\n')) >= 0) {
        const QByteArray line = buffer_.first(end);
        buffer_.remove(0, end + 1);
        if (!line.startsWith('{')) {
            continue;
        }
        try {
            dispatch(wendl::json::parse(line));
        } catch (const wendl::FormatError &) {
            // Another writer's output that happened to begin with a brace.
        }
    }
}

void MessagingPipe::dispatch(const wendl::Json &line)
{
    const QString kind = wendl::json::toQString(line.value("kind", wendl::Json("")));
    if (kind == QLatin1String("answer")) {
        const auto found = waiting_.find(line.value("id", std::int64_t(-1)));
        // An answer can come after disconnect() has already failed its call; it is then ignored.
        if (found == waiting_.end()) {
            return;
        }
        wendl::Completer<std::optional<wendl::Json>> done = found->second;
        // The entry is removed before it is completed, so code resumed by the result can call
        // again or disconnect without meeting it.
        waiting_.erase(found);
        if (line.contains("error")) {
            done.fail(wendl::StateError(wendl::json::toQString(line["error"])));
        } else if (line["answer"].is_null()) {
            done.complete(std::nullopt);
        } else {
            done.complete(std::optional<wendl::Json>(line["answer"]));
        }
        return;
    }
    if (kind == QLatin1String("handled")) {
        ++peerHandled_;
        return;
    }
    const QString from = wendl::json::toQString(line.value("from", wendl::Json("")));
    if (kind == QLatin1String("call")) {
        wendl::runDetached(answer(line.value("id", std::int64_t(-1)), from,
                                  wendl::json::toQString(line.value("method", wendl::Json(""))),
                                  line.value("body", wendl::Json::object())),
                           QStringLiteral("pipe call"));
        return;
    }
    // An envelope for a closed device is dropped, and no "handled" line goes back.
    if (kind != QLatin1String("envelope") || !device_.isOpen()) {
        return;
    }
    if (onEnvelope) {
        onEnvelope(line["envelope"]);
    }
    // Everything is passed as a parameter because the coroutine keeps its parameters, whereas
    // captures would vanish with the temporary lambda.
    wendl::runDetached(
        [](MessagingPipe *self, std::shared_ptr<bool> alive, QString from, wendl::Json envelope) -> QCoro::Task<> {
            try {
                co_await self->device_.messages().onReceiveApplication(from, ApplicationEnvelope::fromMap(envelope));
            } catch (const std::exception &error) {
                if (*alive) {
                    self->device_.transport.deliveryErrors.push_back(QString::fromUtf8(error.what()));
                }
            }
            if (*alive) {
                // Failed deliveries count as handled too; their error text goes to deliveryErrors
                // above.
                ++self->handled_;
                self->send(wendl::Json{{"kind", "handled"}});
            }
        }(this, alive_, from, line["envelope"]),
        QStringLiteral("pipe delivery"));
}

QCoro::Task<> MessagingPipe::answer(std::int64_t id, QString from, QString method, wendl::Json body)
{
    // A copy of its own keeps the flag readable after the pipe is gone.
    const std::shared_ptr<bool> alive = alive_;
    wendl::Json line{{"kind", "answer"}, {"id", id}};
    try {
        std::optional<wendl::Json> result;
        if (commands) {
            auto asking = commands(method, body);
            result = co_await std::move(asking);
        }
        // The command may have waited a long time, so pipe and device are checked again before the
        // file side is asked.
        if (!result && *alive && device_.isOpen()) {
            auto answering = FileControlCalls::answer(device_.files(), device_.id, from, method, body);
            result = co_await std::move(answering);
        }
        line["answer"] = result ? *result : wendl::Json();
    } catch (const std::exception &error) {
        // Just the text crosses the pipe, so a timeout raised here reaches the caller as a
        // StateError.
        line["error"] = error.what();
    }
    if (*alive) {
        send(line);
    }
}

QCoro::Task<std::optional<wendl::Json>> MessagingPipe::call(QString method, wendl::Json body)
{
    if (!write_) {
        wendl::raise<wendl::TimeoutError>("Transfer control timed out");
    }
    const std::int64_t id = ++nextId_;
    wendl::Completer<std::optional<wendl::Json>> done;
    // Registered before sending, so an answer that arrives during the write finds its call. There
    // is no timer here: the wait ends with an answer or with disconnect().
    waiting_.emplace(id, done);
    send(wendl::Json{{"kind", "call"},
                     {"id", id},
                     {"from", wendl::json::fromString(device_.id)},
                     {"method", wendl::json::fromString(method)},
                     {"body", body}});
    const wendl::Future<std::optional<wendl::Json>> answered = done.future();
    std::optional<wendl::Json> result = co_await answered;
    co_return result;
}

// The writer goes first, so a caller resumed by the failure cannot send again. The map is moved
// out because such a caller might change it during the loop. Clearing the buffer keeps half a line
// from a killed child from joining the next child's first line.
void MessagingPipe::disconnect()
{
    write_ = nullptr;
    buffer_.clear();
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto &[id, done] : waiting) {
        done.fail(wendl::TimeoutError(QStringLiteral("Transfer control timed out")));
    }
}

// The transport links survive disconnect(), so a new writer is enough to resume traffic.
void MessagingPipe::reconnect(Write write)
{
    write_ = std::move(write);
}

} // namespace wendloper
