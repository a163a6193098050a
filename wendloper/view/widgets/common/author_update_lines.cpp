/*
 * Maps an author update to the strings its view draws, and maps the icon names used in code to
 * those of the icon font. Both are plain lookups without side effects; the only state kept is the
 * constant icon table.
 */
#include "view/widgets/common/author_update_lines.h"

#include "l10n/generated/app_localizations.h"
#include "l10n/locale_format.h"

#include <QHash>

namespace wendloper {

QString isolatedTime(const QString &time)
{
    // The pair is a left-to-right isolate and its end mark. Without it, right-to-left text around
    // a time such as "3:05 PM" could reorder its parts.
    return QChar(0x2066) + time + QChar(0x2069);
}

AuthorUpdateLines authorUpdateLines(const SosUpdateEntry &entry, const AppLocalizations &texts,
                                    const QString &localeName)
{
    AuthorUpdateLines lines;
    const bool info = entry.status == wendl::AuthorUpdateStatus::info;
    lines.icon = info ? QStringLiteral("edit") : QStringLiteral("checkCircle");
    // The moment is converted to local time before formatting, so one update can show different
    // hours in different time zones.
    lines.header = texts.authorUpdate() + QStringLiteral(" · ")
                   + isolatedTime(LocaleFormat::formatDate(QStringLiteral("jm"), localeName,
                                                           entry.at.toDateTime().toLocalTime()));
    if (info) {
        lines.body = entry.text;
    } else {
        // A status other than info or resolved gets the false-alarm text, so a further status
        // would need its own branch here.
        lines.body = entry.status == wendl::AuthorUpdateStatus::resolved ? texts.updateResolved()
                                                                          : texts.updateFalseAlarm();
        lines.details = entry.text;
    }
    return lines;
}

QString bubbleIconName(const QString &icon)
{
    // Built once, on the first call. The font's names follow no single rule: "hubOutline" becomes
    // "hub", but "flagOutline" becomes "outlined_flag". A new icon therefore needs its own entry.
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
