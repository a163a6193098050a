#include "mesh/mesh_log.h"

namespace wendl {

Q_LOGGING_CATEGORY(meshLog, "wendl.mesh")

} // namespace wendl
