/*
 * Asks the hosting program for the power state and the keep-awake lease over one method channel,
 * and turns its "changed" calls into the changes signal. The first query or lease request installs
 * the call handler; dispose releases the lease, then removes the handler for good. Answers of an
 * unexpected type count as unknown power or as no lease.
 */
#include "service/relay/relay_platform.h"

#include "platform/platform_channels.h"

#include <QVariantMap>

namespace wendloper {

namespace {

QCoro::Task<QVariant> noAnswer()
{
    co_return QVariant();
}

} // namespace

RelayPlatform::RelayPlatform(platform::PlatformChannels &channels, bool supported)
    : channels_(channels), supported_(supported)
{
}

// The handler captures this, so it must not stay registered after the object is gone.
RelayPlatform::~RelayPlatform()
{
    if (handlerInstalled_) {
        channels_.setMethodCallHandler(QString::fromLatin1(kChannel), {});
    }
}

void RelayPlatform::installHandler()
{
    if (handlerInstalled_ || closed_) {
        return;
    }
    handlerInstalled_ = true;
    channels_.setMethodCallHandler(QString::fromLatin1(kChannel), [this](QString method, QVariant) {
        if (method == u"changed" && !closed_) {
            Q_EMIT changes();
        }
        return noAnswer();
    });
}

QCoro::Task<std::optional<bool>> RelayPlatform::powered()
{
    if (!supported_) {
        co_return std::nullopt;
    }
    installHandler();
    QVariant answer;
    try {
        QCoro::Task<QVariant> call = channels_.invokeMethod(QString::fromLatin1(kChannel), QStringLiteral("state"), {});
        answer = co_await call;
    } catch (const platform::MissingChannelHandlerError &) {
        co_return std::nullopt;
    }
    // An answer that is not a map converts to an empty one, so the value is invalid and the result
    // is none. Only a real bool counts: the number 1 or the text "true" also gives none.
    const QVariant powered = answer.toMap().value(QStringLiteral("powered"));
    if (powered.typeId() != QMetaType::Bool) {
        co_return std::nullopt;
    }
    co_return powered.toBool();
}

QCoro::Task<bool> RelayPlatform::setActive(bool enabled)
{
    if (!supported_) {
        co_return false;
    }
    installHandler();
    QVariant answer;
    try {
        QCoro::Task<QVariant> call = channels_.invokeMethod(QString::fromLatin1(kChannel), QStringLiteral("active"),
                                                            QVariantMap{{QStringLiteral("enabled"), enabled}});
        answer = co_await call;
    } catch (const platform::MissingChannelHandlerError &) {
        co_return false;
    }
    co_return answer.typeId() == QMetaType::Bool && answer.toBool();
}

QCoro::Task<> RelayPlatform::dispose()
{
    // The error is held back so that a failed release still removes the handler. Removal follows
    // the release because setActive may itself install the handler; closed_ then keeps later calls
    // from installing it again.
    std::exception_ptr error;
    if (supported_) {
        try {
            QCoro::Task<bool> releasing = setActive(false);
            co_await releasing;
        } catch (...) {
            error = std::current_exception();
        }
    }
    if (handlerInstalled_) {
        channels_.setMethodCallHandler(QString::fromLatin1(kChannel), {});
        handlerInstalled_ = false;
    }
    closed_ = true;
    if (error) {
        std::rethrow_exception(error);
    }
}

} // namespace wendloper
