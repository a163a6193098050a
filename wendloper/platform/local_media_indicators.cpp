/*
 * Keeps the one slot for a local-media indicator and passes the runner's "stop" to the indicator
 * in it. initialize() has to come before reserve(), which fills the slot. dispose() bars new
 * reservations, ends the current session and then takes the channel handler away. Calls that
 * outlast an await or arrive late check the liveness watch before they touch the object.
 */
#include "platform/local_media_indicators.h"

#include "codec/inventory_ids.h"

#include <QVariantMap>

namespace wendloper {

LocalMediaIndicators::LocalMediaIndicators(platform::PlatformChannels &channels, bool supported)
    : channel_(channels, QString::fromLatin1(kChannel)), supported_(supported)
{
}

// Once disposed_ is set, removing the handler is runDispose()'s task.
LocalMediaIndicators::~LocalMediaIndicators()
{
    if (initialized_ && supported_ && !disposed_) {
        channel_.setMethodCallHandler({});
    }
}

void LocalMediaIndicators::initialize()
{
    if (initialized_ || disposed_) {
        return;
    }
    initialized_ = true;
    if (supported_) {
        // The watch lets a call that arrives after destruction answer with an empty value instead
        // of using `this`.
        channel_.setMethodCallHandler([this, watch = alive_.watch()](QString method, QVariant arguments) {
            if (!watch.alive()) {
                return []() -> QCoro::Task<QVariant> { co_return QVariant(); }();
            }
            return handleCall(std::move(method), std::move(arguments));
        });
    }
}

std::shared_ptr<LocalMediaIndicator> LocalMediaIndicators::reserve(QString account, bool monitor,
                                                                   LocalMediaIndicator::StopCallback onStop,
                                                                   QString token)
{
    if (!supported_ || !initialized_ || disposed_ || current_) {
        return nullptr;
    }
    // The session id is an id of the monitor signal.
    wendl::InventoryIds::pack({token});
    if (account.isEmpty() || account.size() > kMaxAccountLength) {
        wendl::raise<wendl::ArgumentError>("Invalid local media account binding");
    }
    current_ = std::make_shared<LocalMediaIndicator>(*this, alive_.watch(), std::move(token), std::move(account),
                                                     monitor, std::move(onStop));
    return current_;
}

wendl::Future<void> LocalMediaIndicators::dispose()
{
    // Set before the stop begins, so reserve() refuses while it runs.
    disposed_ = true;
    return disposing_.run([this] { return runDispose(); });
}

QCoro::Task<> LocalMediaIndicators::runDispose()
{
    // Taken before the first await, after which the object may be gone.
    const wendl::Liveness::Watch watch = alive_.watch();
    std::exception_ptr error;
    if (const std::shared_ptr<LocalMediaIndicator> indicator = current_) {
        try {
            wendl::Future<void> stopping = indicator->requestStop();
            co_await stopping;
            wendl::Future<void> releasing = indicator->releaseAfterMediaStopped();
            co_await releasing;
        } catch (...) {
            // Kept until the handler is removed, so a failed stop does not leave the runner
            // connected.
            error = std::current_exception();
        }
    }
    if (watch.alive() && initialized_ && supported_) {
        channel_.setMethodCallHandler({});
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

QCoro::Task<QVariant> LocalMediaIndicators::handleCall(QString method, QVariant arguments)
{
    // The runner's one call: "stop" for the binding it names; everything else gets nothing.
    if (method != QLatin1String("stop") || arguments.typeId() != QMetaType::QVariantMap) {
        co_return QVariant();
    }
    const QVariantMap named = arguments.toMap();
    const std::shared_ptr<LocalMediaIndicator> indicator = current_;
    const QVariant token = named.value(QStringLiteral("token"));
    const QVariant account = named.value(QStringLiteral("account"));
    // Both values must match, so a late stop for an earlier session does not end the present one.
    if (!indicator || token.typeId() != QMetaType::QString || account.typeId() != QMetaType::QString ||
        token.toString() != indicator->token() || account.toString() != indicator->account()) {
        co_return QVariant();
    }
    wendl::Future<void> stopping = indicator->requestStop();
    co_await stopping;
    co_return QVariant();
}

} // namespace wendloper
