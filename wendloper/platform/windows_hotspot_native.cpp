/*
 * Turns the driver's calls into "state", "join" and "stop" requests to one WLAN worker that is
 * spawned on demand. A join claims the token before it first suspends and keeps it even when it
 * fails, so a stop has to follow before another join can start. Stopping and closing do not
 * interrupt a running join; it notices them once the worker has answered. Closing stops the owned
 * token first and closes the worker last.
 */
#include "platform/windows_hotspot_native.h"

#include "core/bytes.h"
#include "platform/platform_log.h"
#include "platform/windows_wlan_worker.h"

#include <QCborMap>

namespace wendloper {

namespace {

// Takes the factory by value so that it lives in the coroutine frame while the spawn runs, and
// turns the single owner into a shared one that several waiters can hold.
QCoro::Task<std::shared_ptr<WindowsWlanClient>> spawnShared(WindowsHotspotNative::WorkerFactory factory)
{
    std::shared_ptr<WindowsWlanClient> worker = co_await factory();
    co_return worker;
}

QCoro::Task<std::unique_ptr<WindowsWlanClient>> spawnSystemWorker()
{
    std::unique_ptr<WindowsWlanClient> worker = co_await WindowsWlanWorker::spawn([] { return createSystemWlanApi(); });
    co_return worker;
}

} // namespace

WindowsHotspotNative::WindowsHotspotNative() : WindowsHotspotNative(&spawnSystemWorker) {}

WindowsHotspotNative::WindowsHotspotNative(WorkerFactory factory) : factory_(std::move(factory))
{
    lostTokens_.end();
}

WindowsHotspotNative::~WindowsHotspotNative() = default;

QCoro::Task<std::shared_ptr<WindowsWlanClient>> WindowsHotspotNative::worker()
{
    // Set before anything is awaited, so calls that overlap wait for one spawn instead of starting
    // a worker each. It is never reset: after a failed spawn, later calls await that same result.
    if (!worker_) {
        worker_ = wendl::share(spawnShared(factory_));
    }
    const wendl::Future<std::shared_ptr<WindowsWlanClient>> spawned = *worker_;
    co_return co_await spawned;
}

QCoro::Task<wendl::HotspotNativeState> WindowsHotspotNative::state()
{
    if (closing_) {
        co_return wendl::HotspotNativeState{};
    }
    QCborValue answer;
    try {
        const std::shared_ptr<WindowsWlanClient> spawned = co_await worker();
        answer = co_await spawned->request(QStringLiteral("state"));
    } catch (...) {
        // A state query never fails: whatever went wrong, nothing can be done now.
        qCDebug(lcPlatform) << "Windows hotspot state unavailable:"
                            << wendl::describeException(std::current_exception());
        co_return wendl::HotspotNativeState{};
    }
    // closing_ is read again because a close may have begun during the request. An answer without
    // a true "canJoin" counts as false.
    const bool canJoin = !closing_ && answer.isMap() && answer.toMap().value(QStringLiteral("canJoin")).isTrue();
    co_return wendl::HotspotNativeState{false, canJoin};
}

QCoro::Task<wendl::HotspotHostNetwork> WindowsHotspotNative::host(QString)
{
    // Not a coroutine: the error is packed into a failed future, so the caller meets it when
    // awaiting the task.
    return wendl::toTask(wendl::Future<wendl::HotspotHostNetwork>::failed(
        std::make_exception_ptr(wendl::UnsupportedError(QStringLiteral("Windows does not host this hotspot")))));
}

QCoro::Task<wendl::HotspotJoinedNetwork> WindowsHotspotNative::join(QString token, wendl::HotspotParameters parameters)
{
    // An owned token blocks every further join, even one with the same token.
    if (closing_ || token_ || !wendl::isToken(token)) {
        wendl::raise<wendl::StateError>("Windows WLAN unavailable or already owned");
    }
    token_ = token;
    QCborMap body{{QStringLiteral("token"), token}, {QStringLiteral("confirmed"), true}};
    const QCborMap values = parameters.toPrivateMap();
    // The parameters go in flat beside "token" and "confirmed". insert replaces an existing key,
    // so the private map must not use those two names.
    for (auto it = values.begin(); it != values.end(); ++it) {
        body.insert(it.key(), it.value());
    }
    QCborValue answer;
    std::optional<QString> code;
    try {
        const std::shared_ptr<WindowsWlanClient> spawned = co_await worker();
        answer = co_await spawned->request(QStringLiteral("join"), body);
    } catch (const WindowsWlanFailure &failure) {
        // A join that was stopped or closed meanwhile ends as cancelled, whatever the worker said.
        if (!cancelled(token) && failure.code() != wlan_code::permission &&
            failure.code() != wlan_code::publicNetwork) {
            throw;
        }
        code = failure.code();
    }
    // Checked before the code: a permission failure that arrives during a stop is reported as
    // cancelled, and a successful answer is dropped.
    if (cancelled(token)) {
        wendl::raise<wendl::StateError>("Windows WLAN preparation cancelled");
    }
    if (code == wlan_code::publicNetwork) {
        throw wendl::HotspotPublicNetworkRequired();
    }
    // Only the permission code can be left here; other codes were rethrown above or ended as
    // cancelled.
    if (code) {
        throw wendl::HotspotPermissionRequired();
    }
    const QCborValue source = answer.toMap().value(QStringLiteral("sourceAddress"));
    if (!answer.isMap() || !source.isString() || !wendl::HotspotParameters::isHotspotAddress(source.toString())) {
        wendl::raise<wendl::FormatError>("Invalid WLAN interface binding");
    }
    wendl::HotspotJoinedNetwork joined;
    joined.sourceAddress = source.toString();
    co_return joined;
}

bool WindowsHotspotNative::cancelled(const QString &token) const
{
    // An empty token_ also differs from any token, so a finished stop counts as cancelled.
    return closing_ || token_ != token || stop_.isPending();
}

QCoro::Task<> WindowsHotspotNative::stop(QString token)
{
    if (closed_ || token_ != token) {
        co_return;
    }
    co_await stop_.run([this, token] { return stopOnce(token); });
}

QCoro::Task<> WindowsHotspotNative::stopOnce(QString token)
{
    const std::shared_ptr<WindowsWlanClient> spawned = co_await worker();
    co_await spawned->request(QStringLiteral("stop"), QCborMap{{QStringLiteral("token"), token}});
    // Reached only when the worker has answered; if the request throws, the token stays owned and
    // a later stop can repeat it.
    if (token_ == token) {
        token_.reset();
    }
}

QCoro::Task<> WindowsHotspotNative::close()
{
    co_await close_.run([this] { return closeOnce(); });
}

QCoro::Task<> WindowsHotspotNative::closeOnce()
{
    if (closed_) {
        co_return;
    }
    // Set before the first wait, so new joins are refused and a running one ends as cancelled.
    // stop() tests closed_ instead, which is why the stop below still goes through.
    closing_ = true;
    if (token_) {
        co_await stop(*token_);
    }
    if (worker_) {
        std::shared_ptr<WindowsWlanClient> spawned;
        try {
            spawned = co_await worker();
        } catch (const WindowsWlanFailure &failure) {
            // A worker that never started holds nothing to close.
            qCDebug(lcPlatform) << "Windows WLAN worker never started:" << failure.code();
        }
        if (spawned) {
            co_await spawned->close();
        }
    }
    closed_ = true;
}

} // namespace wendloper
