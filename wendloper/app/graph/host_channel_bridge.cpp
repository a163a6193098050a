/*
 * Translates calls between the application's QVariant channels and the runner's messenger, in both
 * directions. Attaching gives every channel the runner lists a handler that goes through
 * callRunner, and sets one sink that sends the runner's calls through callApplication.
 * toChannelValue and fromChannelValue convert arguments and results on the way and walk nested
 * lists and maps recursively. The handlers keep a plain pointer to the messenger, so
 * detachHostMessenger has to run before the messenger is destroyed.
 */
#include "app/graph/host_channel_bridge.h"

#include "platform/platform_channels.h"

#include "core/async.h"

#include <QVariantList>
#include <QVariantMap>

#include <algorithm>
#include <optional>

namespace wendloper::platform {

using host::ChannelList;
using host::ChannelMap;
using host::ChannelReply;
using host::ChannelValue;

namespace {

// The parameters are taken by value because this is a coroutine whose frame may outlive the
// caller's arguments. A success gives the converted value, an error reply is raised again with the
// runner's code and message, and NotImplemented becomes MissingChannelHandlerError.
QCoro::Task<QVariant> callRunner(host::HostMessenger *messenger, std::string channel, QString method,
                                 QVariant arguments)
{
    std::optional<ChannelReply> answer;
    messenger->callNative(channel, method.toStdString(), toChannelValue(arguments),
                          [&answer](ChannelReply reply) { answer = std::move(reply); });
    // The reply callback has to run inside callNative: `answer` is read straight afterwards, and a
    // channel that hasn't replied by then counts as unavailable.
    if (!answer) {
        raisePlatformError(QStringLiteral("UNAVAILABLE"), QStringLiteral("No answer on ") + QString::fromStdString(channel));
    }
    switch (answer->kind) {
    case ChannelReply::Kind::Success:
        co_return fromChannelValue(answer->value);
    case ChannelReply::Kind::Error:
        raisePlatformError(QString::fromStdString(answer->code), QString::fromStdString(answer->message));
    case ChannelReply::Kind::NotImplemented:
        break;
    }
    wendl::raise<MissingChannelHandlerError>(QStringLiteral("Not implemented: ") + method);
}

QCoro::Task<> callApplication(std::weak_ptr<InProcessPlatformChannels> weak, QString channel, QString method,
                              QVariant arguments)
{
    // The locked pointer keeps the channels alive until the application's handler has finished.
    // Errors other than a missing handler pass on to runDetached.
    const std::shared_ptr<InProcessPlatformChannels> channels = weak.lock();
    if (!channels) {
        co_return;
    }
    try {
        QCoro::Task<QVariant> call = channels->callApplication(std::move(channel), std::move(method),
                                                               std::move(arguments));
        co_await call;
    } catch (const MissingChannelHandlerError &) {
        // Nobody listens on that channel yet: the runner expects no reply.
    }
}

} // namespace

ChannelValue toChannelValue(const QVariant &value)
{
    // Switches on the exact stored type. Int, UInt and LongLong all widen to 64 bits, while a type
    // without a case here, such as QStringList or ULongLong, becomes the empty value.
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
        return static_cast<std::int64_t>(value.toLongLong());
    case QMetaType::Double:
        return value.toDouble();
    case QMetaType::QString:
        return value.toString().toStdString();
    case QMetaType::QByteArray: {
        const QByteArray bytes = value.toByteArray();
        return host::ChannelBytes{std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
    }
    case QMetaType::QVariantList: {
        ChannelList list;
        for (const QVariant &item : value.toList()) {
            list.push_back(toChannelValue(item));
        }
        return list;
    }
    case QMetaType::QVariantMap: {
        ChannelMap map;
        const QVariantMap source = value.toMap();
        for (auto it = source.begin(); it != source.end(); ++it) {
            map.emplace(it.key().toStdString(), toChannelValue(it.value()));
        }
        return map;
    }
    default:
        return {};
    }
}

QVariant fromChannelValue(const ChannelValue &value)
{
    if (const auto *flag = value.as<bool>()) {
        return *flag;
    }
    if (const auto *number = value.as<std::int64_t>()) {
        // Integers come back as LongLong whatever they were before: an Int 5 sent through
        // toChannelValue and back here is still 5 but has another typeId.
        return QVariant::fromValue<qlonglong>(*number);
    }
    if (const auto *real = value.as<double>()) {
        return *real;
    }
    if (const auto *text = value.as<std::string>()) {
        return QString::fromStdString(*text);
    }
    if (const auto *bytes = value.as<host::ChannelBytes>()) {
        return QByteArray(reinterpret_cast<const char *>(bytes->data.data()), static_cast<qsizetype>(bytes->data.size()));
    }
    if (const auto *list = value.as<ChannelList>()) {
        QVariantList out;
        for (const ChannelValue &item : *list) {
            out.push_back(fromChannelValue(item));
        }
        return out;
    }
    if (const auto *map = value.as<ChannelMap>()) {
        QVariantMap out;
        for (const auto &[key, item] : *map) {
            out.insert(QString::fromStdString(key), fromChannelValue(item));
        }
        return out;
    }
    return {};
}

bool answersChannel(const host::HostMessenger &messenger, const std::string &channel)
{
    const std::vector<std::string> channels = messenger.nativeChannels();
    return std::find(channels.begin(), channels.end(), channel) != channels.end();
}

void attachHostMessenger(const std::shared_ptr<InProcessPlatformChannels> &channels, host::HostMessenger &messenger)
{
    for (const std::string &channel : messenger.nativeChannels()) {
        // The channel name is copied into the handler, since the loop's string is gone by the time
        // a call comes.
        channels->setNativeHandler(QString::fromStdString(channel),
                                   [messenger = &messenger, channel](QString method, QVariant arguments) {
                                       return callRunner(messenger, channel, std::move(method), std::move(arguments));
                                   });
    }
    messenger.setApplicationSink([weak = std::weak_ptr(channels)](const std::string &channel, const std::string &method,
                                                                  const ChannelValue &arguments) {
        wendl::runDetached(callApplication(weak, QString::fromStdString(channel), QString::fromStdString(method),
                                           fromChannelValue(arguments)),
                           QStringLiteral("deliver a runner call"));
    });
}

void detachHostMessenger(InProcessPlatformChannels &channels, host::HostMessenger &messenger)
{
    // The sink goes first, so no runner call reaches the application while the handlers are being
    // cleared. The names are asked for again, so nativeChannels() has to list the same channels as
    // when attaching.
    messenger.setApplicationSink({});
    for (const std::string &channel : messenger.nativeChannels()) {
        channels.setNativeHandler(QString::fromStdString(channel), {});
    }
}

} // namespace wendloper::platform
