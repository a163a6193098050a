#include "core/json.h"

#include "core/errors.h"

namespace wendl::json {

QByteArray write(const Json &value)
{
    try {
        const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::strict);
        return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
    } catch (const Json::type_error &) {
        throw FormatError(QStringLiteral("Invalid JSON text"));
    }
}

QString writeString(const Json &value)
{
    return QString::fromUtf8(write(value));
}

Json parse(QByteArrayView text, const QString &message)
{
    Json value = Json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) {
        throw FormatError(message);
    }
    return value;
}

Json parse(const QString &text, const QString &message)
{
    return parse(QByteArrayView(text.toUtf8()), message);
}

} // namespace wendl::json
