/*
 * Gives the area code's log category its filterable name, wendl.area.
 */
#include "mesh/area/area_log.h"

namespace wendl {

Q_LOGGING_CATEGORY(areaLog, "wendl.area")

} // namespace wendl
