/*
 * Defines the lcSafety logging category, named wendl.safety, for shared use.
 */
#include "service/safety/safety_log.h"

Q_LOGGING_CATEGORY(lcSafety, "wendl.safety")
