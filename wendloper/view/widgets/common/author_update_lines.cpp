#include "view/widgets/common/author_update_lines.h"

#include "l10n/generated/app_localizations.h"
#include "l10n/locale_format.h"

#include <QHash>

namespace wendloper {

QString isolatedTime(const QString &time)
{
    return QChar(0x2066) + time + QChar(0x2069);
}

AuthorUpdateLines authorUpdateLines(const SosUpdateEntry &entry, const AppLocalizations &texts,
                                    const QString &localeName)
{
    AuthorUpdateLines lines;
    const bool info = entry.status == wendl::AuthorUpdateStatus::info;
    lines.icon = info ? QStringLiteral("edit") : QStringLiteral("checkCircle");
    lines.header = texts.authorUpdate() + QStringLiteral(" · ")
                   + isolatedTime(LocaleFormat::formatDate(QStringLiteral("jm"), localeName,
                                                           entry.at.toDateTime().toLocalTime()));
    if (info) {
        lines.body = entry.text;
    } else {
        lines.body = entry.status == wendl::AuthorUpdateStatus::resolved ? texts.updateResolved()
                                                                          : texts.updateFalseAlarm();
        lines.details = entry.text;
    }
    return lines;
}

QString bubbleIconGlyph(const QString &icon)
{
    static const QHash<QString, QString> glyphs = {
        {QStringLiteral("schedule"), QStringLiteral("\u25F7")},
        {QStringLiteral("moreHoriz"), QStringLiteral("\u22EF")},
        {QStringLiteral("done"), QStringLiteral("\u2713")},
        {QStringLiteral("doneAll"), QStringLiteral("\u2713\u2713")},
        {QStringLiteral("checkCircle"), QStringLiteral("\u2714")},
        {QStringLiteral("errorOutline"), QStringLiteral("\u24D8")},
        {QStringLiteral("downloading"), QStringLiteral("\u2B07")},
        {QStringLiteral("hubOutline"), QStringLiteral("\u2B58")},
        {QStringLiteral("stopCircleOutline"), QStringLiteral("\u25A3")},
        {QStringLiteral("checkCircleOutline"), QStringLiteral("\u2705")},
        {QStringLiteral("contentCopy"), QStringLiteral("\u2398")},
        {QStringLiteral("openInNew"), QStringLiteral("\u2197")},
        {QStringLiteral("download"), QStringLiteral("\u2913")},
        {QStringLiteral("infoOutline"), QStringLiteral("\u2139")},
        {QStringLiteral("flagOutline"), QStringLiteral("\u2691")},
        {QStringLiteral("deleteOutline"), QStringLiteral("\u2716")},
        {QStringLiteral("refresh"), QStringLiteral("\u21BB")},
        {QStringLiteral("edit"), QStringLiteral("\u270E")},
    };
    return glyphs.value(icon, QStringLiteral("\u2022"));
}

QString bubbleIconName(const QString &icon)
{
    static const QHash<QString, QString> names = {
        {QStringLiteral("schedule"), QStringLiteral("schedule")},
        {QStringLiteral("moreHoriz"), QStringLiteral("more_horiz")},
        {QStringLiteral("done"), QStringLiteral("done")},
        {QStringLiteral("doneAll"), QStringLiteral("done_all")},
        {QStringLiteral("checkCircle"), QStringLiteral("check_circle")},
        {QStringLiteral("errorOutline"), QStringLiteral("error_outline")},
        {QStringLiteral("downloading"), QStringLiteral("downloading")},
        {QStringLiteral("hubOutline"), QStringLiteral("hub")},
        {QStringLiteral("stopCircleOutline"), QStringLiteral("stop_circle")},
        {QStringLiteral("checkCircleOutline"), QStringLiteral("check_circle_outline")},
        {QStringLiteral("contentCopy"), QStringLiteral("content_copy")},
        {QStringLiteral("openInNew"), QStringLiteral("open_in_new")},
        {QStringLiteral("download"), QStringLiteral("download")},
        {QStringLiteral("infoOutline"), QStringLiteral("info_outline")},
        {QStringLiteral("flagOutline"), QStringLiteral("outlined_flag")},
        {QStringLiteral("deleteOutline"), QStringLiteral("delete_outline")},
        {QStringLiteral("refresh"), QStringLiteral("refresh")},
        {QStringLiteral("edit"), QStringLiteral("edit")},
    };
    return names.value(icon, QStringLiteral("circle"));
}

} // namespace wendloper
