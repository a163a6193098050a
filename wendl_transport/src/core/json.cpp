#include "core/json.h"
#include "core/json_text.h"

#include "core/errors.h"
#include "core/utf8.h"

#include <charconv>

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

// A string in quotes as the library's compact writer escapes it: '"', '\\' and the control
// characters, the common ones by their short forms; every other byte as it is.
void writeQuoted(std::string &out, const std::string &text)
{
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(text.data());
    if (!utf8::isValid(bytes, text.size())) {
        throw FormatError(QStringLiteral("Invalid JSON text"));
    }
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    const char *p = text.data();
    const char *end = p + text.size();
    const char *run = p;
    for (; p < end; ++p) {
        const auto c = std::uint8_t(*p);
        if (c >= 0x20 && c != '"' && c != '\\') {
            continue;
        }
        out.append(run, std::size_t(p - run));
        run = p + 1;
        switch (c) {
        case '"':
            out.append("\\\"", 2);
            break;
        case '\\':
            out.append("\\\\", 2);
            break;
        case '\b':
            out.append("\\b", 2);
            break;
        case '\t':
            out.append("\\t", 2);
            break;
        case '\n':
            out.append("\\n", 2);
            break;
        case '\f':
            out.append("\\f", 2);
            break;
        case '\r':
            out.append("\\r", 2);
            break;
        default: {
            const char escaped[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
            out.append(escaped, sizeof escaped);
            break;
        }
        }
    }
    out.append(run, std::size_t(end - run));
    out.push_back('"');
}

// The compact text the library writes (no spaces, strict about UTF-8), with the common types
// written here; numbers with a fraction, byte values and discarded values are left to it.
void writeValue(std::string &out, const Json &value)
{
    switch (value.type()) {
    case Json::value_t::object: {
        out.push_back('{');
        bool first = true;
        for (const auto &[key, item] : value.get_ref<const Json::object_t &>()) {
            if (!first) {
                out.push_back(',');
            }
            first = false;
            writeQuoted(out, key);
            out.push_back(':');
            writeValue(out, item);
        }
        out.push_back('}');
        return;
    }
    case Json::value_t::array: {
        out.push_back('[');
        bool first = true;
        for (const Json &item : value.get_ref<const Json::array_t &>()) {
            if (!first) {
                out.push_back(',');
            }
            first = false;
            writeValue(out, item);
        }
        out.push_back(']');
        return;
    }
    case Json::value_t::string:
        writeQuoted(out, value.get_ref<const std::string &>());
        return;
    case Json::value_t::boolean:
        out.append(value.get<bool>() ? "true" : "false");
        return;
    case Json::value_t::null:
        out.append("null");
        return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
        char digits[24];
        const std::to_chars_result written =
            value.is_number_unsigned() ? std::to_chars(digits, digits + sizeof digits, value.get<std::uint64_t>())
                                       : std::to_chars(digits, digits + sizeof digits, value.get<std::int64_t>());
        out.append(digits, std::size_t(written.ptr - digits));
        return;
    }
    default:
        out.append(value.dump(-1, ' ', false, Json::error_handler_t::strict));
        return;
    }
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

namespace {

// Above this the buffer is given back after the write instead of kept for the next.
constexpr std::size_t keptWriteCapacity = 64 * 1024;

void writeInto(std::string &text, const Json &value)
{
    try {
        writeValue(text, value);
    } catch (const Json::type_error &) {
        throw FormatError(QStringLiteral("Invalid JSON text"));
    }
}

// Set once this thread's buffer is destroyed. Plain flags outlive it, so a write made later in
// the thread's or the program's teardown (from a static object's destructor) still finds out.
thread_local bool writeBufferGone = false;
// Set while the buffer holds a write in progress.
thread_local bool writeBufferBusy = false;

struct WriteBuffer {
    std::string text;
    ~WriteBuffer() { writeBufferGone = true; }
};

// Writes `value` into this thread's buffer and hands the text to `take`. The buffer keeps its
// room: a mesh envelope's text is written for every accepted copy, and growing a fresh string to
// its size took several allocations, the last of them large. Once the buffer is gone, or while
// it is in use, a string of the write's own takes its place.
template<typename Take>
auto writeWith(const Json &value, Take take)
{
    if (writeBufferGone || writeBufferBusy) {
        std::string text;
        writeInto(text, value);
        return take(text);
    }
    thread_local WriteBuffer buffer;
    std::string &text = buffer.text;
    struct Busy {
        Busy() { writeBufferBusy = true; }
        ~Busy() { writeBufferBusy = false; }
    } busy;
    text.clear();
    writeInto(text, value);
    auto out = take(text);
    if (text.capacity() > keptWriteCapacity) {
        std::string().swap(text);
    }
    return out;
}

} // namespace

QByteArray write(const Json &value)
{
    return writeWith(value, [](const std::string &text) {
        return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
    });
}

std::string writeUtf8(const Json &value)
{
    return writeWith(value, [](const std::string &text) { return text; });
}

QString writeString(const Json &value)
{
    // Straight from the written bytes, without a copy of them in between.
    return writeWith(value, [](const std::string &text) { return utf8::decode(text); });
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

Json parse(const QByteArray &text, const QString &message)
{
    return parse(QByteArrayView(text), message);
}

Json parse(const char *text, const QString &message)
{
    return parse(QByteArrayView(text), message);
}

} // namespace wendl::json
