/*
 * Cuts peer text at each newline, pairs each piece with its reading direction and repacks the
 * pairs as maps for QML.
 */
#include "view/widgets/bitchat/bitchat_text_lines.h"

#include "view/widgets/nickname_text_helper.h"

#include <QVariantMap>

namespace wendloper {

bool bitchatLineIsRightToLeft(QStringView line)
{
    return firstStrongIsRightToLeft(line);
}

QList<BitchatTextLine> bitchatTextLines(QStringView text)
{
    QList<BitchatTextLine> lines;
    // Empty parts are kept: "a\n\nb" gives three lines, and an empty text gives one empty line.
    for (const QStringView line : text.split(u'\n')) {
        lines.append({line.toString(), bitchatLineIsRightToLeft(line)});
    }
    return lines;
}

QVariantList bitchatTextLinesForQml(QStringView text)
{
    QVariantList shown;
    for (const BitchatTextLine &line : bitchatTextLines(text)) {
        shown.append(QVariantMap{{QStringLiteral("text"), line.text}, {QStringLiteral("rightToLeft"), line.rightToLeft}});
    }
    return shown;
}

} // namespace wendloper
