#pragma once

#include "model/attachment_storage_domain.h"

#include <QString>

namespace wendloper {

class AppLocalizations;

inline constexpr qint64 kFastLinkLimit = 262'144;

// Appended to a stored name while its file is being written.
inline constexpr char kPartSuffix[] = ".part";

// The stored file name of an attachment: "g_" for groups, the SHA-256 of the id in hex, "_", and
// the last segment of `fileName` cut to 100 code points with characters Windows forbids turned
// into "_" ("file" when nothing is left). A name that would not fit the file system together
// with kPartSuffix loses code points from its end until it does.
QString attachmentFileName(const QString &id, const QString &fileName,
                           AttachmentStorageDomain domain = AttachmentStorageDomain::privateDomain);

// "512 B", "1.5 KB", "4.8 MB" in the catalogue's words and number format.
QString attachmentSizeLabel(qint64 bytes, const AppLocalizations &texts);

// The notice that a file of `bytes` needs a fast link, against the Bluetooth limit.
QString attachmentFastLinkLabel(qint64 bytes, const AppLocalizations &texts);

} // namespace wendloper
