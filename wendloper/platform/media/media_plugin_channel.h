#pragma once

// The media plug-in's method channel: peer connections and media capture, and on its native side
// the methods that record a received track, play a stored recording and inspect a closed one.
// Those methods are named kMethodPrefix + a suffix on the wire.

#include "platform/platform_channels.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QVariant>
#include <QVariantMap>

namespace wendloper::platform {

class MediaPluginChannel {
public:
    static constexpr const char *kChannel = "wendloper_native/media";
    static constexpr const char *kMethodPrefix = "wendlWindows";

    // The wire name of a method: the prefix and the suffix ("InspectMedia").
    static QString method(const QString &suffix);

    // A reply, or a platform error's details, counts only when it is a map whose "version" is an
    // integer and which repeats every entry of `binding` with an equal value; integers never
    // equal doubles, nor booleans numbers.
    static bool matchesBinding(const QVariant &reply, const QVariantMap &binding);
    // A matching map that carries "released": true: the native side has let go of the file or
    // player.
    static bool provesRelease(const QVariant &reply, const QVariantMap &binding);
    // The same proof from the details of a platform error.
    static bool provesRelease(const PlatformChannelError &error, const QVariantMap &binding);

    // True for a value of an integer type (a boolean or a double is none).
    static bool isInteger(const QVariant &value);
    // Plain values equal in type and value, maps and lists entry by entry.
    static bool sameValue(const QVariant &a, const QVariant &b);

    explicit MediaPluginChannel(PlatformChannels &channels) : channel_(channels, QString::fromLatin1(kChannel)) {}

    // Calls prefix + `suffix`; the channel's errors pass through.
    QCoro::Task<QVariant> call(const QString &suffix, QVariant arguments = {}) const;

private:
    MethodChannel channel_;
};

} // namespace wendloper::platform
