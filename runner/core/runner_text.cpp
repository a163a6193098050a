/*
 * Converts between UTF-16 and UTF-8, scales window rectangles and shortens tooltip text, without
 * shared state. Both converters reject the whole input at the first malformed sequence instead of
 * substituting a character. `entryArguments` builds on `strictUtf8` and turns such a rejection
 * into an empty argument.
 */
#include "runner_text.h"

namespace wendloper::runner {

namespace {

bool isHigh(char16_t unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool isLow(char16_t unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

} // namespace

LogicalRect scaleForDpi(LogicalRect logical, unsigned dpi)
{
    // At 120 dpi the factor is 1.25, so 10 becomes 12.5 and is cut to 12.
    const double factor = static_cast<double>(dpi) / 96.0;
    const auto scale = [factor](int value) { return static_cast<int>(value * factor); };
    return {scale(logical.x), scale(logical.y), scale(logical.width), scale(logical.height)};
}

std::u16string trayTooltip(const std::u16string &body, const std::u16string &title)
{
    std::u16string tip = body + u" \u2014 " + title;
    if (tip.size() > kTooltipUnits) {
        tip.resize(kTooltipUnits);
        // The cut may fall inside a surrogate pair; dropping the stranded first half leaves 126
        // units.
        if (isHigh(tip.back())) {
            tip.pop_back();
        }
    }
    return tip;
}

std::optional<std::string> strictUtf8(const std::u16string &text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t code = text[i];
        if (isHigh(text[i])) {
            if (i + 1 >= text.size() || !isLow(text[i + 1])) {
                return std::nullopt;
            }
            // Each half carries 10 bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
            // low half is then skipped, as the next pass would reject it as a lone one.
            code = 0x10000 + ((char32_t(text[i]) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00);
            ++i;
        } else if (isLow(text[i])) {
            return std::nullopt;
        }
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            // U+20AC becomes E2 82 AC: the top 4 bits, then two groups of 6.
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return out;
}

std::optional<std::u16string> strictUtf16(const std::string &text)
{
    std::u16string out;
    out.reserve(text.size());
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size;) {
        const unsigned char lead = bytes[i];
        std::size_t length = 0;
        char32_t code = 0;
        // The smallest code point that needs this length. C0 80 decodes to 0, which is below 0x80
        // and so rejected as overlong.
        char32_t least = 0;
        if (lead < 0x80) {
            length = 1;
            code = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            code = lead & 0x1F;
            least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            code = lead & 0x0F;
            least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            code = lead & 0x07;
            least = 0x10000;
        } else {
            return std::nullopt;
        }
        // Checked before the continuation bytes are read, so a sequence cut off at the end never
        // reads past the text.
        if (i + length > size) {
            return std::nullopt;
        }
        for (std::size_t k = 1; k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) {
                return std::nullopt;
            }
            code = (code << 6) | (bytes[i + k] & 0x3F);
        }
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return std::nullopt;
        }
        if (code >= 0x10000) {
            // 0x1F600 leaves 0xF600 here; its upper 10 bits, 0x3D, give D83D and its lower 10,
            // 0x200, give DE00.
            code -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (code >> 10));
            out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
        } else {
            out += static_cast<char16_t>(code);
        }
        i += length;
    }
    return out;
}

std::vector<std::string> entryArguments(const std::vector<std::u16string> &commandLine)
{
    std::vector<std::string> arguments;
    for (std::size_t i = 1; i < commandLine.size(); ++i) {
        // An argument that fails to convert still takes its place, so the later ones do not shift.
        arguments.push_back(strictUtf8(commandLine[i]).value_or(std::string()));
    }
    return arguments;
}

} // namespace wendloper::runner
