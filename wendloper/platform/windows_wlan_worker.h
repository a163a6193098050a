#pragma once

#include "core/async.h"
#include "platform/windows_wlan_api.h"

#include <QCborMap>
#include <QCborValue>
#include <QCoro/QCoroTask>
#include <QHash>
#include <QString>

#include <functional>
#include <memory>

class QObject;
class QThread;

namespace wendl {
class TimeSource;
}

namespace wendloper {

class WindowsHotspotSession;

// The one place that holds the process's WLAN handles: a worker thread of its own that answers
// requests by message. Requests are {"id", "method", "body"}; answers {"id", "result"} or
// {"id", "error": code}. Messages are copied between the threads, which share nothing else.
//
// This is the worker's inside: it runs on the worker thread (or, in tests, on any one loop).
class WindowsWlanWorkerSide {
public:
    using ApiFactory = std::function<std::unique_ptr<WindowsWlanApi>()>;
    using Reply = std::function<void(QCborMap)>;
    // Runs once a successful "dispose" has been answered: the worker's request port closes.
    using Ended = std::function<void()>;

    WindowsWlanWorkerSide(ApiFactory factory, wendl::TimeSource &time, Reply reply, Ended ended);
    ~WindowsWlanWorkerSide();

    // Starts handling one message without waiting for earlier ones: handlers interleave at their
    // waits. A message without an integer "id" is dropped unanswered.
    void receive(QCborValue message);
    // The worker's loop has ended: nothing more is answered, and the session and the access
    // object go (calls still waiting in them end with their failure, unanswered).
    void shutdown();

private:
    QCoro::Task<> command(QCborMap message);
    QCoro::Task<QCborValue> run(QString method, QCborValue body);
    void answer(QCborMap message);

    ApiFactory factory_;
    wendl::TimeSource &time_;
    Reply reply_;
    Ended onEnded_;
    std::unique_ptr<WindowsWlanApi> api_;
    std::unique_ptr<WindowsHotspotSession> session_;
    bool disposed_ = false;
    bool finished_ = false;
};

// What the hotspot driver asks of the WLAN worker.
class WindowsWlanClient {
public:
    virtual ~WindowsWlanClient() = default;
    virtual QCoro::Task<QCborValue> request(QString method, QCborMap body = {}) = 0;
    virtual QCoro::Task<> close() = 0;
};

// The UI side of the WLAN worker: starts it, numbers requests from 1, matches answers and turns
// a worker that ends without being closed into "WORKER" failures of every waiting request.
class WindowsWlanWorker final : public WindowsWlanClient {
public:
    using ApiFactory = WindowsWlanWorkerSide::ApiFactory;

    // Starts the worker thread; `factory` makes the access object on that thread at the first
    // request that needs it. Fails with WindowsWlanFailure "WORKER" when the worker cannot start.
    static QCoro::Task<std::unique_ptr<WindowsWlanWorker>> spawn(ApiFactory factory);
    ~WindowsWlanWorker() override;
    WindowsWlanWorker(const WindowsWlanWorker &) = delete;
    WindowsWlanWorker &operator=(const WindowsWlanWorker &) = delete;

    // The method's "result". WindowsWlanFailure with the worker's code; "CLOSED" once closed or
    // closing (other than "dispose"); "WORKER" when the worker ends while the request waits.
    QCoro::Task<QCborValue> request(QString method, QCborMap body = {}) override;
    // Sends "dispose" once; concurrent calls share it and a failed one is tried again next time.
    QCoro::Task<> close() override;
    // The id of the last request sent (0 before the first; ids count up from 1, never reused).
    qint64 lastRequestId() const { return lastId_; }

    struct Ports; // shared with the worker thread

private:
    WindowsWlanWorker();
    void receive(const QCborMap &message);
    void workerEnded();
    void fail(const QString &code);
    void closePorts();
    QCoro::Task<> closeOnce();

    std::shared_ptr<Ports> ports_;
    std::unique_ptr<QObject> receiver_; // the reply and exit ports' thread
    std::unique_ptr<QThread> thread_;
    wendl::Completer<void> ready_;
    QHash<qint64, wendl::Completer<QCborValue>> pending_;
    qint64 lastId_ = 0;
    bool closed_ = false;
    bool closing_ = false;
    wendl::SharedTask<void> closeTask_;
};

// The system's Wi-Fi access for the worker: the WLAN API on Windows, NetworkManager on Linux.
std::unique_ptr<WindowsWlanApi> createSystemWlanApi();

} // namespace wendloper
