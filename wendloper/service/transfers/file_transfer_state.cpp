#include "service/transfers/file_transfer_state.h"

// The transfer state is header-only; this unit carries its meta-object.
