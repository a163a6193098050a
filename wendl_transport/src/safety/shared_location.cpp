/*
 * Holds a position as whole ten-millionths of a degree and moves it between JSON, typed text,
 * display text and a geo URI. The constructor enforces the bounds: tryParse turns its exception
 * into an empty result, while parseCoordinates checks the range before it constructs. Display text
 * and URI both use the integer arithmetic of degreesText, so equal positions give equal
 * characters. withoutFallback depends on that to recognise the suffix that withFallback added.
 */
#include "safety/shared_location.h"

#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

namespace wendl {
namespace {

bool within(std::int64_t value, std::int64_t low, std::int64_t high)
{
    return value >= low && value <= high;
}

// QChar::isDigit would also accept digits of other scripts, which do not survive the parser's
// narrowing to char.
bool isDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

// A plain decimal, [+-]?(d+(.d*)?|.d+)([eE][+-]?d+)? with ASCII digits: no "NaN" or "Infinity"
// words, no hexadecimal form, no group separators. None when the text is anything else or its
// value is too large for a double; a value too small for one reads as zero.
std::optional<double> parsePlainDecimal(QStringView text)
{
    // The text is checked against the grammar while it is copied to ASCII, then from_chars
    // converts the copy without regard to the locale. from_chars takes no leading plus sign, so
    // "+" is skipped and only "-" is copied.
    std::string ascii;
    ascii.reserve(std::size_t(text.size()));
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        if (negative) {
            ascii.push_back('-');
        }
        ++i;
    }
    qsizetype integerDigits = 0;
    qsizetype fractionDigits = 0;
    // Decimal exponent of the first non-zero digit, before the written exponent is applied.
    std::optional<std::int64_t> leadingExponent;
    for (; i < text.size() && isDigit(text[i]); ++i, ++integerDigits) {
        ascii.push_back(char(text[i].unicode()));
    }
    for (qsizetype k = 0; k < integerDigits; ++k) {
        // The integer digits are the tail of ascii, behind a possible minus. For "-0120" there are
        // 4 of them, the first non-zero one is at k = 1 and leadingExponent becomes 2, as in
        // 1.2e2.
        if (ascii[ascii.size() - std::size_t(integerDigits - k)] != '0') {
            leadingExponent = integerDigits - k - 1;
            break;
        }
    }
    if (i < text.size() && text[i] == u'.') {
        ascii.push_back('.');
        ++i;
        for (; i < text.size() && isDigit(text[i]); ++i) {
            ++fractionDigits;
            // Applies only when the integer part is absent or all zeros: 0.05 gives -2.
            if (!leadingExponent && text[i] != u'0') {
                leadingExponent = -fractionDigits;
            }
            ascii.push_back(char(text[i].unicode()));
        }
    }
    // Refuses a lone sign or point, while "5." and ".5" both pass.
    if (integerDigits == 0 && fractionDigits == 0) {
        return std::nullopt;
    }
    std::int64_t exponent = 0;
    if (i < text.size() && (text[i] == u'e' || text[i] == u'E')) {
        ascii.push_back('e');
        ++i;
        bool negativeExponent = false;
        if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
            negativeExponent = text[i] == u'-';
            ascii.push_back(char(text[i].unicode()));
            ++i;
        }
        const qsizetype start = i;
        for (; i < text.size() && isDigit(text[i]); ++i) {
            ascii.push_back(char(text[i].unicode()));
            // Saturates far beyond any double's range; only the sign of the total matters then.
            exponent = std::min<std::int64_t>(exponent * 10 + (text[i].unicode() - u'0'), 1'000'000'000);
        }
        if (i == start) {
            return std::nullopt;
        }
        if (negativeExponent) {
            exponent = -exponent;
        }
    }
    // Any leftover, such as a second point or an inner space, refuses the whole text.
    if (i != text.size()) {
        return std::nullopt;
    }
    double value = 0;
    const char *end = ascii.data() + ascii.size();
    const auto [stop, error] = std::from_chars(ascii.data(), end, value, std::chars_format::general);
    if (error == std::errc::result_out_of_range) {
        // Only a non-zero mantissa can be out of range; its leading digit's exponent tells an
        // underflow (read as zero) from an overflow.
        if (!leadingExponent || *leadingExponent + exponent < 0) {
            return negative ? -0.0 : 0.0;
        }
        return std::nullopt;
    }
    if (error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::int64_t> typedDegreesE7(const QString &text, double bound)
{
    QString normalized = text.trimmed();
    // A comma is read only as the decimal point, so "1,234.5" ends up with two points and is
    // refused.
    normalized.replace(u',', u'.');
    const std::optional<double> degrees = parsePlainDecimal(normalized);
    // Testing the bound before scaling keeps the result within the constructor's limits and
    // llround far from overflow: 90 gives 900000000.
    if (!degrees || !std::isfinite(*degrees) || std::fabs(*degrees) > bound) {
        return std::nullopt;
    }
    return std::int64_t(std::llround(*degrees * 1e7));
}

// A value of a field that must be an integer when present; none (and `valid` false) when it is
// present and something else.
std::optional<std::int64_t> optionalInteger(const Json &map, const char *key, bool &valid)
{
    // A missing key and a JSON null both count as not given and leave the flag alone, so one flag
    // can serve several fields.
    const auto it = map.find(key);
    if (it == map.end() || it->is_null()) {
        return std::nullopt;
    }
    std::optional<std::int64_t> value = json::integer(*it);
    if (!value) {
        valid = false;
    }
    return value;
}

QString degreesText(std::int64_t valueE7)
{
    // The sign is printed apart from the magnitude because the whole degrees of a small negative
    // value are 0 and would lose it: -5 gives "-0.0000005". The fraction is padded to seven
    // digits, so 20500000 gives "2.0500000" and not "2.500000".
    const std::uint64_t magnitude = valueE7 < 0 ? std::uint64_t(-valueE7) : std::uint64_t(valueE7);
    return QStringLiteral("%1%2.%3")
        .arg(valueE7 < 0 ? QStringLiteral("-") : QString())
        .arg(magnitude / 10000000)
        .arg(magnitude % 10000000, 7, 10, QLatin1Char('0'));
}

} // namespace

SharedLocation::SharedLocation(std::int64_t latitudeE7, std::int64_t longitudeE7,
                               std::optional<std::int64_t> accuracyMeters,
                               std::optional<std::int64_t> fixAgeSeconds)
    : latitudeE7_(latitudeE7),
      longitudeE7_(longitudeE7),
      accuracyMeters_(accuracyMeters),
      fixAgeSeconds_(fixAgeSeconds)
{
    // Both ends of each range are accepted. Throwing here means that no object comes into being
    // with a value out of bounds.
    if (!within(latitudeE7, -maxLatitudeE7, maxLatitudeE7) || !within(longitudeE7, -maxLongitudeE7, maxLongitudeE7)
        || (accuracyMeters && !within(*accuracyMeters, 0, maxUnsigned32))
        || (fixAgeSeconds && !within(*fixAgeSeconds, 0, maxUnsigned32))) {
        raise<FormatError>("Invalid location");
    }
}

std::optional<SharedLocation> SharedLocation::tryParse(const Json &value)
{
    if (!value.is_object()) {
        return std::nullopt;
    }
    const auto latitude = value.find("latitudeE7");
    const auto longitude = value.find("longitudeE7");
    if (latitude == value.end() || longitude == value.end()) {
        return std::nullopt;
    }
    const std::optional<std::int64_t> latitudeE7 = json::integer(*latitude);
    const std::optional<std::int64_t> longitudeE7 = json::integer(*longitude);
    // optionalInteger can only clear this flag, so a failure of an earlier field is kept.
    bool valid = latitudeE7 && longitudeE7;
    const std::optional<std::int64_t> accuracy = optionalInteger(value, "accuracyMeters", valid);
    const std::optional<std::int64_t> fixAge = optionalInteger(value, "fixAgeSeconds", valid);
    if (!valid) {
        return std::nullopt;
    }
    try {
        return SharedLocation(*latitudeE7, *longitudeE7, accuracy, fixAge);
    } catch (const FormatError &) {
        return std::nullopt;
    }
}

Json SharedLocation::toJson() const
{
    Json map = Json::object();
    map["latitudeE7"] = latitudeE7_;
    map["longitudeE7"] = longitudeE7_;
    // Tests presence and not the value, so an accuracy of 0 is still written.
    if (accuracyMeters_) {
        map["accuracyMeters"] = *accuracyMeters_;
    }
    if (fixAgeSeconds_) {
        map["fixAgeSeconds"] = *fixAgeSeconds_;
    }
    return map;
}

std::optional<SharedLocation> SharedLocation::parseCoordinates(const QString &latitude, const QString &longitude)
{
    const std::optional<std::int64_t> latitudeE7 = typedDegreesE7(latitude, 90);
    const std::optional<std::int64_t> longitudeE7 = typedDegreesE7(longitude, 180);
    if (!latitudeE7 || !longitudeE7) {
        return std::nullopt;
    }
    // This cannot throw, because typedDegreesE7 has already held both values to the constructor's
    // bounds.
    return SharedLocation(*latitudeE7, *longitudeE7);
}

QString SharedLocation::coordinates() const
{
    return degreesText(latitudeE7_) + QStringLiteral(", ") + degreesText(longitudeE7_);
}

QUrl SharedLocation::uri() const
{
    QString text = QStringLiteral("geo:") + degreesText(latitudeE7_) + u',' + degreesText(longitudeE7_);
    if (accuracyMeters_) {
        text += QStringLiteral(";u=") + QString::number(*accuracyMeters_);
    }
    return QUrl(text, QUrl::StrictMode);
}

QString SharedLocation::withFallback(const QString &text) const
{
    return text.trimmed() + u'\n' + uri().toString();
}

QString SharedLocation::withoutFallback(const QString &text) const
{
    // The suffix is rebuilt from this position, so it matches only for the same latitude,
    // longitude and accuracy. The fix age is not part of the URI, so an aged copy still matches.
    // Whitespace that withFallback trimmed is not restored.
    const QString suffix = u'\n' + uri().toString();
    if (text.endsWith(suffix)) {
        return text.left(text.size() - suffix.size());
    }
    return text;
}

SharedLocation SharedLocation::agedBy(Micros elapsed) const
{
    if (elapsed.count() < 0) {
        raise<ArgumentError>("Negative elapsed time");
    }
    if (!fixAgeSeconds_) {
        return *this;
    }
    // The division drops part seconds, so two steps of 0.6 s add nothing where one of 1.2 s adds
    // 1. Ageing from the original value avoids that loss.
    const std::int64_t seconds = elapsed.count() / 1'000'000;
    // Without the clamp a very old fix would make the constructor throw. The sum stays far below
    // the 64-bit limit, since the age fits 32 bits and the elapsed count has been divided by a
    // million.
    const std::int64_t aged = std::min(*fixAgeSeconds_ + seconds, maxUnsigned32);
    return SharedLocation(latitudeE7_, longitudeE7_, accuracyMeters_, aged);
}

} // namespace wendl
