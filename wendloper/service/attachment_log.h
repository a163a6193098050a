#pragma once

#include <QLoggingCategory>

namespace wendloper {

// Attachment storage, its preparation and the large file inbox.
Q_DECLARE_LOGGING_CATEGORY(lcAttachments)

} // namespace wendloper
