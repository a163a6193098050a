#pragma once

// The platform channels in memory: a test plays the native side. Every call the application makes
// is recorded; a method without an answer fails as a channel without a native side does.

#include "platform/platform_channels.h"

#include "core/async.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <utility>
#include <vector>

namespace wendloper {

struct FakeChannelCall {
    QString channel;
    QString method;
    QVariant arguments;
};

class FakePlatformChannels final : public platform::PlatformChannels {
public:
    using Answer = std::function<QCoro::Task<QVariant>(QVariant arguments)>;

    QCoro::Task<QVariant> invokeMethod(QString channel, QString method, QVariant arguments) override;
    void setMethodCallHandler(const QString &channel, platform::MethodHandler handler) override;

    // The native side of one method; an empty answer removes it.
    void answer(const QString &channel, const QString &method, Answer answer);
    void answerWith(const QString &channel, const QString &method, QVariant value);
    // The native side fails the method with PlatformChannelError `code`.
    void failWith(const QString &channel, const QString &method, QString code);
    // The method waits for `release` before it answers `value`.
    void holdWith(const QString &channel, const QString &method, wendl::Future<void> release, QVariant value);

    // A call from the native side. MissingChannelHandlerError without the application's handler.
    QCoro::Task<QVariant> callApplication(QString channel, QString method, QVariant arguments = {});
    bool hasApplicationHandler(const QString &channel) const { return application_.contains(channel); }

    // The methods called on `channel`, in order.
    QStringList methods(const QString &channel) const;
    // The arguments of the last call of `method` on `channel`; invalid when there was none.
    QVariant lastArguments(const QString &channel, const QString &method) const;

    std::vector<FakeChannelCall> calls;

private:
    QHash<QString, Answer> answers_;
    QHash<QString, platform::MethodHandler> application_;
};

} // namespace wendloper
