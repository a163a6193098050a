#include "core/json.h"

#include "core/errors.h"
#include "core/utf8.h"

namespace wendl::json {
namespace {

// Writing, comparing and walking a value recurse once per level, so text nested deeper than the
// limit is refused before a value is built. Counting brackets outside strings is exact for valid
// text; invalid text is refused by the parser anyway.
bool nestsDeeperThan(QByteArrayView text, int limit)
{
    int depth = 0;
    bool inString = false;
    const char *data = text.data();
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char c = data[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) {
                return true;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

} // namespace

Json fromString(const QString &text)
{
    return Json(utf8::encodeStd(text));
}

QString toQString(const Json &value)
{
    return utf8::decode(value.get_ref<const std::string &>());
}

std::optional<QString> textField(const Json &map, const char *key)
{
    const std::string *text = rawTextField(map, key);
    return text ? std::optional<QString>(utf8::decode(*text)) : std::nullopt;
}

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
    return utf8::decode(write(value));
}

Json parse(QByteArrayView text, const QString &message)
{
    if (nestsDeeperThan(text, kMaxDepth)) {
        throw FormatError(message);
    }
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
