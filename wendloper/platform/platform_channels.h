#pragma once

// Named method channels between the application logic and native code, in process: a call names
// its channel and method and carries its arguments and answer as plain values (null, bool,
// integers, doubles, text, bytes, lists and string-keyed maps in QVariant form).

#include "core/errors.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QString>
#include <QVariant>

#include <functional>

namespace wendloper::platform {

// A failure the native side reported, with its code ("CANCELLED", "UNAVAILABLE") and the plain
// value it attached, if any.
class PlatformChannelError : public wendl::WendlError {
public:
    PlatformChannelError(QString code, QString message, QVariant details = {});
    const QString &code() const noexcept { return code_; }
    const QVariant &details() const noexcept { return details_; }
    const char *typeName() const noexcept override { return "PlatformChannelError"; }

private:
    QString code_;
    QVariant details_;
};

// No handler answers the channel (or the native side does not know the method).
class MissingChannelHandlerError : public wendl::WendlError {
public:
    using wendl::WendlError::WendlError;
    const char *typeName() const noexcept override { return "MissingChannelHandlerError"; }
};

// The raising helper of PlatformChannelError.
[[noreturn]] void raisePlatformError(QString code, QString message = {}, QVariant details = {});

// Answers one call: the method name and its arguments; the answer, or a raised error.
using MethodHandler = std::function<QCoro::Task<QVariant>(QString method, QVariant arguments)>;

// The application's side of every channel.
class PlatformChannels {
public:
    virtual ~PlatformChannels() = default;
    // Calls the native side. MissingChannelHandlerError when nothing answers the channel or the
    // method; PlatformChannelError for a failure the native side reports.
    virtual QCoro::Task<QVariant> invokeMethod(QString channel, QString method, QVariant arguments) = 0;
    // Installs the handler of calls from the native side; an empty handler removes it.
    virtual void setMethodCallHandler(const QString &channel, MethodHandler handler) = 0;
};

// One named channel over the application's channels.
class MethodChannel {
public:
    MethodChannel(PlatformChannels &channels, QString name) : channels_(channels), name_(std::move(name)) {}

    const QString &name() const { return name_; }
    QCoro::Task<QVariant> invokeMethod(QString method, QVariant arguments = {}) const
    {
        return channels_.invokeMethod(name_, std::move(method), std::move(arguments));
    }
    void setMethodCallHandler(MethodHandler handler) const { channels_.setMethodCallHandler(name_, std::move(handler)); }

private:
    PlatformChannels &channels_;
    QString name_;
};

// The channels of this process: the native handlers the program registers per channel name and
// the handlers the application installs. Until a native side registers, every call to it fails
// with MissingChannelHandlerError.
class InProcessPlatformChannels final : public PlatformChannels {
public:
    QCoro::Task<QVariant> invokeMethod(QString channel, QString method, QVariant arguments) override;
    void setMethodCallHandler(const QString &channel, MethodHandler handler) override;

    // The native side: answers the application's calls on `channel`; an empty handler removes it.
    void setNativeHandler(const QString &channel, MethodHandler handler);
    // A call from the native side to the application's handler. MissingChannelHandlerError when
    // the application installed none.
    QCoro::Task<QVariant> callApplication(QString channel, QString method, QVariant arguments);

private:
    QHash<QString, MethodHandler> native_;
    QHash<QString, MethodHandler> application_;
};

} // namespace wendloper::platform
