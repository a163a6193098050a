/*
 * Defines the Qt logging category behind lcBle, named "wendl.ble" for filter rules.
 */
#include "transport/ble/ble_log.h"

namespace wendloper {

Q_LOGGING_CATEGORY(lcBle, "wendl.ble")

} // namespace wendloper
