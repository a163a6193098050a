#pragma once

// One device's loop transport carried over a byte stream, for a device running in another
// process: envelopes and disk segments go out as JSON lines, transfer-control calls go out with an
// id and wait for the line that answers them. Lines that are not JSON objects are skipped (a
// program's own output may share the stream). Both ends run the same class.
//
// Lines: {"kind":"envelope","from","envelope"}, {"kind":"call","id","from","method","body"},
// {"kind":"answer","id","answer"} (answer null for an unknown method) or {"kind":"answer","id",
// "error"}, and {"kind":"handled"} after each envelope the receiving end has handled.

#include "testing/messaging_pair.h"

#include "core/async.h"
#include "core/json.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>

namespace wendloper {

class MessagingPipe {
public:
    using Write = std::function<void(const QByteArray &line)>;
    // Calls the other end makes beyond the file calls; none for a method it does not know.
    using Commands = std::function<QCoro::Task<std::optional<wendl::Json>>(QString method, wendl::Json body)>;

    // Binds `device`'s transport links to `write`; `device` must outlive the pipe.
    MessagingPipe(MessagingDevice &device, Write write);
    ~MessagingPipe();
    MessagingPipe(const MessagingPipe &) = delete;
    MessagingPipe &operator=(const MessagingPipe &) = delete;

    // Bytes read from the stream, in any pieces.
    void feed(const QByteArray &bytes);
    // The other end is gone: waiting calls fail with TimeoutError, and nothing more is written.
    void disconnect();
    // Opens the stream again, for a restarted other end.
    void reconnect(Write write);

    // A call to the other end: its answer, or none for an unknown method.
    QCoro::Task<std::optional<wendl::Json>> call(QString method, wendl::Json body);

    Commands commands;
    // Sees every envelope that arrives, before it is handled.
    std::function<void(const wendl::Json &envelope)> onEnvelope;
    // Envelopes this end has handled, and those the other end reported handled.
    std::int64_t handled() const { return handled_; }
    std::int64_t peerHandled() const { return peerHandled_; }

private:
    void send(const wendl::Json &line);
    void dispatch(const wendl::Json &line);
    QCoro::Task<> answer(std::int64_t id, QString from, QString method, wendl::Json body);

    MessagingDevice &device_;
    Write write_;
    QByteArray buffer_;
    std::int64_t nextId_ = 0;
    std::int64_t handled_ = 0;
    std::int64_t peerHandled_ = 0;
    std::map<std::int64_t, wendl::Completer<std::optional<wendl::Json>>> waiting_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace wendloper
