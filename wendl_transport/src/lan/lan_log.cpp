#include "lan/lan_log.h"

namespace wendl {

Q_LOGGING_CATEGORY(lanLog, "wendl.lan")

} // namespace wendl
