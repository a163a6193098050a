#include "platform/windows_wlan_worker.h"

#include "core/time_source.h"
#include "lan/hotspot_parameters.h"
#include "platform/platform_log.h"
#include "platform/windows_hotspot_session.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <mutex>

namespace wendloper {
namespace {

const QString kId = QStringLiteral("id");
const QString kMethod = QStringLiteral("method");
const QString kBody = QStringLiteral("body");
const QString kResult = QStringLiteral("result");
const QString kError = QStringLiteral("error");

// Messages cross between the threads as encoded bytes, so the two sides share no value.
QCborValue copied(const QCborValue &message)
{
    return QCborValue::fromCbor(message.toCbor());
}

QString failureCode(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const WindowsWlanFailure &failure) {
        return failure.code();
    } catch (const WindowsPublicNetworkRequired &) {
        return wlan_code::publicNetwork;
    } catch (...) {
        return wlan_code::unavailable;
    }
}

// A receiving end on one thread that another thread may send to until it is closed.
class Port {
public:
    using Handler = std::function<void(QCborValue)>;

    void open(QObject *receiver, Handler handler)
    {
        std::lock_guard lock(mutex_);
        receiver_ = receiver;
        handler_ = std::move(handler);
    }
    void close()
    {
        std::lock_guard lock(mutex_);
        receiver_ = nullptr;
        handler_ = nullptr;
    }
    // Delivers a copy on the receiver's thread; false once closed. A message already on its way
    // when the port closes is not delivered.
    bool send(const QCborValue &message)
    {
        std::lock_guard lock(mutex_);
        if (!receiver_) {
            return false;
        }
        QMetaObject::invokeMethod(
            receiver_,
            [this, message = copied(message)] {
                Handler handler;
                {
                    std::lock_guard lock(mutex_);
                    handler = handler_;
                }
                if (handler) {
                    handler(message);
                }
            },
            Qt::QueuedConnection);
        return true;
    }

private:
    std::mutex mutex_;
    QObject *receiver_ = nullptr;
    Handler handler_;
};

const QString kReady = QStringLiteral("ready");

} // namespace

// ---------------------------------------------------------------------------------------------
// The worker's inside

WindowsWlanWorkerSide::WindowsWlanWorkerSide(ApiFactory factory, wendl::TimeSource &time, Reply reply, Ended ended)
    : factory_(std::move(factory)), time_(time), reply_(std::move(reply)), onEnded_(std::move(ended))
{
}

WindowsWlanWorkerSide::~WindowsWlanWorkerSide()
{
    shutdown();
}

void WindowsWlanWorkerSide::receive(QCborValue message)
{
    if (!message.isMap()) {
        qCDebug(lcPlatform) << "WLAN worker dropped a message that is not a map";
        return;
    }
    wendl::runDetached(command(message.toMap()), QStringLiteral("WLAN request"));
}

void WindowsWlanWorkerSide::shutdown()
{
    finished_ = true;
    // The access object first: calls still waiting in it end with their failure, and the session
    // that awaited them ends with it, before the session goes.
    api_.reset();
    session_.reset();
}

void WindowsWlanWorkerSide::answer(QCborMap message)
{
    if (!finished_) {
        reply_(std::move(message));
    }
}

QCoro::Task<> WindowsWlanWorkerSide::command(QCborMap message)
{
    const QCborValue id = message.value(kId);
    if (!id.isInteger()) {
        qCDebug(lcPlatform) << "WLAN worker dropped a request without an integer id";
        co_return;
    }
    const QString method = message.value(kMethod).toString();
    std::exception_ptr error;
    QCborValue result;
    try {
        result = co_await run(method, message.value(kBody));
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        answer(QCborMap{{kId, id}, {kError, failureCode(error)}});
        co_return;
    }
    answer(QCborMap{{kId, id}, {kResult, result}});
    if (method == QLatin1String("dispose")) {
        finished_ = true;
        if (onEnded_) {
            onEnded_();
        }
    }
}

QCoro::Task<QCborValue> WindowsWlanWorkerSide::run(QString method, QCborValue body)
{
    if (disposed_ && method != QLatin1String("dispose")) {
        throw WindowsWlanFailure(wlan_code::closed);
    }
    if (method == QLatin1String("dispose")) {
        disposed_ = true;
        try {
            if (session_) {
                WindowsHotspotSession *session = session_.get();
                co_await session->stop();
                if (session_.get() == session) {
                    session_.reset();
                }
            }
            if (api_) {
                co_await api_->close();
            }
        } catch (...) {
            disposed_ = false;
            throw;
        }
        co_return QCborValue(QCborValue::Null);
    }

    if (!api_) {
        api_ = factory_();
    }
    if (!body.isMap()) {
        throw WindowsWlanFailure(wlan_code::unavailable);
    }
    const QCborMap request = body.toMap();

    if (method == QLatin1String("state")) {
        const QStringList interfaces = co_await api_->interfaces();
        co_return QCborMap{{QStringLiteral("canJoin"), !interfaces.isEmpty()}};
    }
    if (method == QLatin1String("join")) {
        if (session_) {
            throw WindowsWlanFailure(wlan_code::busy);
        }
        const QCborValue token = request.value(QStringLiteral("token"));
        if (!token.isString()) {
            throw WindowsWlanFailure(wlan_code::invalid);
        }
        wendl::HotspotParameters parameters = wendl::HotspotParameters::fromPrivateMap(request);
        session_ = std::make_unique<WindowsHotspotSession>(*api_, std::move(parameters), token.toString(), time_);
        // Exactly true: a missing or other value is no confirmation.
        const bool confirmed = request.value(QStringLiteral("confirmed")).isTrue();
        const QString address = co_await session_->start(confirmed);
        co_return QCborMap{{QStringLiteral("sourceAddress"), address}};
    }
    if (method == QLatin1String("stop")) {
        const QCborValue token = request.value(QStringLiteral("token"));
        if (session_ && token.isString() && session_->token() == token.toString()) {
            WindowsHotspotSession *session = session_.get();
            co_await session->stop();
            if (session_.get() == session) {
                session_.reset();
            }
        }
        co_return QCborValue(QCborValue::Null);
    }
    throw WindowsWlanFailure(wlan_code::invalid);
}

// ---------------------------------------------------------------------------------------------
// The UI side

struct WindowsWlanWorker::Ports {
    Port requests; // the worker's, opened on the worker thread
    Port replies;  // the UI side's
};

namespace {

// The worker's entry: its request port, its inside, and its own clock, for as long as its loop
// runs. Its first message is "ready".
class WorkerThread final : public QThread {
public:
    WorkerThread(WindowsWlanWorker::ApiFactory factory, std::shared_ptr<WindowsWlanWorker::Ports> ports)
        : factory_(std::move(factory)), ports_(std::move(ports))
    {
    }

protected:
    void run() override
    {
        wendl::RealTimeSource time;
        QObject requestPort;
        const std::shared_ptr<WindowsWlanWorker::Ports> ports = ports_;
        WindowsWlanWorkerSide inside(
            factory_, time, [ports](QCborMap message) { ports->replies.send(message); },
            [this, ports] {
                ports->requests.close();
                quit();
            });
        ports->requests.open(&requestPort, [&inside](QCborValue message) { inside.receive(std::move(message)); });
        ports->replies.send(kReady);
        exec();
        ports->requests.close();
        inside.shutdown();
    }

private:
    WindowsWlanWorker::ApiFactory factory_;
    std::shared_ptr<WindowsWlanWorker::Ports> ports_;
};

} // namespace

WindowsWlanWorker::WindowsWlanWorker() : ports_(std::make_shared<Ports>()), receiver_(std::make_unique<QObject>())
{
}

WindowsWlanWorker::~WindowsWlanWorker()
{
    closePorts();
    if (thread_) {
        // Not closed: the worker's loop ends here and its inside lets go of its handles.
        thread_->quit();
        thread_->wait();
    }
}

QCoro::Task<std::unique_ptr<WindowsWlanWorker>> WindowsWlanWorker::spawn(ApiFactory factory)
{
    std::unique_ptr<WindowsWlanWorker> worker(new WindowsWlanWorker);
    WindowsWlanWorker *self = worker.get();
    self->ports_->replies.open(self->receiver_.get(), [self](QCborValue message) {
        if (message.isString() && message.toString() == kReady) {
            if (!self->ready_.isCompleted()) {
                self->ready_.complete();
            }
            return;
        }
        if (message.isMap()) {
            self->receive(message.toMap());
        }
    });
    try {
        self->thread_ = std::make_unique<WorkerThread>(std::move(factory), self->ports_);
        QObject::connect(self->thread_.get(), &QThread::finished, self->receiver_.get(), [self] {
            if (!self->closing_) {
                self->workerEnded();
            }
        });
        self->thread_->start();
        const wendl::Future<void> ready = self->ready_.future();
        co_await ready;
    } catch (...) {
        self->fail(wlan_code::worker);
        self->closePorts();
        throw WindowsWlanFailure(wlan_code::worker);
    }
    co_return worker;
}

void WindowsWlanWorker::receive(const QCborMap &message)
{
    const QCborValue id = message.value(kId);
    if (!id.isInteger()) {
        return;
    }
    const auto it = pending_.find(id.toInteger());
    if (it == pending_.end()) {
        return;
    }
    wendl::Completer<QCborValue> completer = *it;
    pending_.erase(it);
    if (completer.isCompleted()) {
        return;
    }
    const QCborValue error = message.value(kError);
    if (error.isString()) {
        completer.fail(WindowsWlanFailure(error.toString()));
    } else {
        completer.complete(message.value(kResult));
    }
}

void WindowsWlanWorker::workerEnded()
{
    closed_ = true;
    fail(wlan_code::worker);
    closePorts();
}

void WindowsWlanWorker::fail(const QString &code)
{
    if (!ready_.isCompleted()) {
        ready_.fail(WindowsWlanFailure(code));
    }
    const auto waiting = std::move(pending_);
    pending_.clear();
    for (auto completer : waiting) {
        if (!completer.isCompleted()) {
            completer.fail(WindowsWlanFailure(code));
        }
    }
}

void WindowsWlanWorker::closePorts()
{
    ports_->replies.close();
}

QCoro::Task<QCborValue> WindowsWlanWorker::request(QString method, QCborMap body)
{
    const bool dispose = method == QLatin1String("dispose");
    if (closed_ || (closing_ && !dispose)) {
        throw WindowsWlanFailure(wlan_code::closed);
    }
    const wendl::Future<void> ready = ready_.future();
    co_await ready;
    if (closed_ || (closing_ && !dispose)) {
        throw WindowsWlanFailure(wlan_code::closed);
    }
    const qint64 id = ++lastId_;
    wendl::Completer<QCborValue> answer;
    pending_.insert(id, answer);
    ports_->requests.send(QCborMap{{kId, id}, {kMethod, method}, {kBody, body}});
    const wendl::Future<QCborValue> result = answer.future();
    QCborValue value = co_await result;
    co_return value;
}

QCoro::Task<> WindowsWlanWorker::close()
{
    const wendl::Future<void> closing = closeTask_.run([this] { return closeOnce(); });
    co_await closing;
}

QCoro::Task<> WindowsWlanWorker::closeOnce()
{
    if (closed_) {
        co_return;
    }
    closing_ = true;
    try {
        co_await request(QStringLiteral("dispose"));
    } catch (...) {
        closing_ = false;
        throw;
    }
    closed_ = true;
    fail(wlan_code::closed);
    closePorts();
}

} // namespace wendloper
