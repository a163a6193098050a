/*
 * Defines the lcMoments logging category, whose messages appear under "wendl.moments".
 */
#include "service/moments/moments_log.h"

Q_LOGGING_CATEGORY(lcMoments, "wendl.moments")
