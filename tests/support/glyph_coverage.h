#pragma once

// Whether the installed fonts can draw what a rendered screen shows.

#include <QFont>
#include <QFontMetrics>
#include <QQuickItem>
#include <QString>
#include <QStringList>

namespace wendl::test {

// Code points that draw nothing of their own: spaces, controls, format characters (joiners,
// direction marks) and variation selectors.
inline bool drawsNoGlyph(char32_t c)
{
    if ((c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF)) {
        return true;
    }
    switch (QChar::category(c)) {
    case QChar::Separator_Space:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
    case QChar::Other_Control:
    case QChar::Other_Format:
        return true;
    default:
        return false;
    }
}

// The characters of `text` that neither `font` nor any installed font it falls back to can draw,
// each as "U+XXXX".
inline QStringList uncoveredCharacters(const QString &text, const QFont &font)
{
    const QFontMetrics metrics(font);
    QStringList missing;
    for (const char32_t c : text.toUcs4()) {
        if (!drawsNoGlyph(c) && !metrics.inFontUcs4(c)) {
            missing << QStringLiteral("U+") + QStringLiteral("%1").arg(uint(c), 4, 16, QLatin1Char('0')).toUpper();
        }
    }
    return missing;
}

// Every visible text item below `root` (Text, TextInput, TextEdit and the controls built on them)
// with a character no installed font covers, as "<objectName or type> "<text>": U+XXXX ...".
inline QStringList uncoveredGlyphs(QQuickItem *root)
{
    QStringList found;
    if (!root || !root->isVisible()) {
        return found;
    }
    if (root->inherits("QQuickText") || root->inherits("QQuickTextInput") || root->inherits("QQuickTextEdit")) {
        const QString text = root->property("text").toString();
        const QStringList missing = uncoveredCharacters(text, root->property("font").value<QFont>());
        if (!missing.isEmpty()) {
            const QString name = root->objectName().isEmpty() ? QString::fromLatin1(root->metaObject()->className())
                                                                : root->objectName();
            found << QStringLiteral("%1 \"%2\": %3").arg(name, text, missing.join(QLatin1Char(' ')));
        }
    }
    for (QQuickItem *child : root->childItems()) {
        found << uncoveredGlyphs(child);
    }
    return found;
}

} // namespace wendl::test
