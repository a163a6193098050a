#include "monitor/media_description_text.h"

namespace wendl::media {

bool descriptionWithinLimits(const QString &description)
{
    if (description.isEmpty() || description.size() > maxDescriptionLength || description.contains(QChar(u'\0'))) {
        return false;
    }
    // A lone surrogate counts as the three bytes of the replacement character Qt writes for it.
    return description.toUtf8().size() <= maxDescriptionBytes;
}

std::optional<QStringList> descriptionLines(const QString &description)
{
    QStringList lines = description.split(QLatin1Char('\n'));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QString &line = lines[i];
        // Only a CR that an LF follows ends a line; the last piece has none after it.
        if (i + 1 < lines.size() && line.endsWith(QLatin1Char('\r'))) {
            line.chop(1);
        }
        if (line.contains(QLatin1Char('\r'))) {
            return std::nullopt;
        }
    }
    return lines;
}

QStringList fieldsAfter(const QString &line, qsizetype prefix)
{
    return line.sliced(prefix).split(QLatin1Char(' '));
}

bool decimalWithin(const QString &text, int maxDigits, quint64 min, quint64 max)
{
    if (text.isEmpty() || text.size() > maxDigits) {
        return false;
    }
    quint64 value = 0;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            return false;
        }
        value = value * 10 + quint64(c.unicode() - u'0');
    }
    return value >= min && value <= max;
}

} // namespace wendl::media
