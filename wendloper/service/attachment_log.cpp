/*
 * Defines the logging category declared in the header, in exactly one place.
 */
#include "service/attachment_log.h"

namespace wendloper {

Q_LOGGING_CATEGORY(lcAttachments, "wendloper.attachments")

} // namespace wendloper
