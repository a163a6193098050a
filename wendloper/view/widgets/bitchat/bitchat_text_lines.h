#pragma once

// Peer text of Bitchat shown line by line, each line in its own direction.

#include <QList>
#include <QString>
#include <QStringView>
#include <QVariantList>

namespace wendloper {

struct BitchatTextLine {
    QString text;
    bool rightToLeft = false;
};

// Whether one line reads right to left: its first strong character decides, per code point, so
// Syriac and astral right-to-left scripts (Adlam) read right to left too.
bool bitchatLineIsRightToLeft(QStringView line);

// `text` cut at every "\n", each part with its direction.
QList<BitchatTextLine> bitchatTextLines(QStringView text);

// The same as maps {"text", "rightToLeft"} for QML.
QVariantList bitchatTextLinesForQml(QStringView text);

} // namespace wendloper
