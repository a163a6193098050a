#pragma once

// How an author update under an SOS is drawn, wherever one is shown: its icon, header, body and
// details, and the icon font's names for the icon names the bubbles and cards use.

#include "core/timestamp.h"
#include "mesh/area/author_update.h"

#include <QString>

namespace wendloper {

class AppLocalizations;

// One author update under an SOS.
struct SosUpdateEntry {
    wendl::AuthorUpdateStatus status = wendl::AuthorUpdateStatus::info;
    wendl::Timestamp at;
    QString text;
};

// One author update as its view draws it.
struct AuthorUpdateLines {
    // "edit" for info, "checkCircle" for a final status.
    QString icon;
    // "Author’s update · " and the local time of day.
    QString header;
    // The update text for info, the status's own text otherwise.
    QString body;
    // The update text under a final status, shown when expanded; empty for info.
    QString details;
};
AuthorUpdateLines authorUpdateLines(const SosUpdateEntry &entry, const AppLocalizations &texts,
                                    const QString &localeName);

// A time inside mixed-direction text, between U+2066 and U+2069.
QString isolatedTime(const QString &time);

// An icon name of the bubbles and cards by its name in the icon font; "circle" for a name it does
// not know.
QString bubbleIconName(const QString &icon);

} // namespace wendloper
