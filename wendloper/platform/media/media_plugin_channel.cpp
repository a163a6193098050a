#include "platform/media/media_plugin_channel.h"

#include <QVariantList>

#include <limits>

namespace wendloper::platform {

namespace {

bool isUnsignedType(int type)
{
    return type == QMetaType::UInt || type == QMetaType::ULongLong || type == QMetaType::ULong ||
           type == QMetaType::UShort || type == QMetaType::UChar;
}

bool isSignedType(int type)
{
    return type == QMetaType::Int || type == QMetaType::LongLong || type == QMetaType::Long ||
           type == QMetaType::Short || type == QMetaType::SChar || type == QMetaType::Char;
}

} // namespace

QString MediaPluginChannel::method(const QString &suffix)
{
    return QString::fromLatin1(kMethodPrefix) + suffix;
}

bool MediaPluginChannel::isInteger(const QVariant &value)
{
    const int type = value.typeId();
    return isSignedType(type) || isUnsignedType(type);
}

bool MediaPluginChannel::sameValue(const QVariant &a, const QVariant &b)
{
    if (isInteger(a) || isInteger(b)) {
        if (!isInteger(a) || !isInteger(b)) {
            return false;
        }
        const bool aUnsigned = isUnsignedType(a.typeId());
        const bool bUnsigned = isUnsignedType(b.typeId());
        if (aUnsigned && bUnsigned) {
            return a.toULongLong() == b.toULongLong();
        }
        if (!aUnsigned && !bUnsigned) {
            return a.toLongLong() == b.toLongLong();
        }
        const QVariant &u = aUnsigned ? a : b;
        const QVariant &s = aUnsigned ? b : a;
        return s.toLongLong() >= 0 && u.toULongLong() <= quint64(std::numeric_limits<qint64>::max()) &&
               qint64(u.toULongLong()) == s.toLongLong();
    }
    const int type = a.typeId();
    if (type != b.typeId()) {
        return false;
    }
    if (type == QMetaType::QVariantMap) {
        const QVariantMap left = a.toMap();
        const QVariantMap right = b.toMap();
        if (left.size() != right.size()) {
            return false;
        }
        for (auto it = left.cbegin(); it != left.cend(); ++it) {
            const auto other = right.constFind(it.key());
            if (other == right.cend() || !sameValue(it.value(), other.value())) {
                return false;
            }
        }
        return true;
    }
    if (type == QMetaType::QVariantList) {
        const QVariantList left = a.toList();
        const QVariantList right = b.toList();
        if (left.size() != right.size()) {
            return false;
        }
        for (qsizetype i = 0; i < left.size(); ++i) {
            if (!sameValue(left[i], right[i])) {
                return false;
            }
        }
        return true;
    }
    return a == b;
}

bool MediaPluginChannel::matchesBinding(const QVariant &reply, const QVariantMap &binding)
{
    if (reply.typeId() != QMetaType::QVariantMap) {
        return false;
    }
    const QVariantMap map = reply.toMap();
    if (!isInteger(map.value(QStringLiteral("version")))) {
        return false;
    }
    for (auto it = binding.cbegin(); it != binding.cend(); ++it) {
        const auto entry = map.constFind(it.key());
        if (entry == map.cend() || !sameValue(entry.value(), it.value())) {
            return false;
        }
    }
    return true;
}

bool MediaPluginChannel::provesRelease(const QVariant &reply, const QVariantMap &binding)
{
    if (!matchesBinding(reply, binding)) {
        return false;
    }
    const QVariant released = reply.toMap().value(QStringLiteral("released"));
    return released.typeId() == QMetaType::Bool && released.toBool();
}

bool MediaPluginChannel::provesRelease(const PlatformChannelError &error, const QVariantMap &binding)
{
    return provesRelease(error.details(), binding);
}

QCoro::Task<QVariant> MediaPluginChannel::call(const QString &suffix, QVariant arguments) const
{
    return channel_.invokeMethod(method(suffix), std::move(arguments));
}

} // namespace wendloper::platform
