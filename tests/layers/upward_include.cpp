// A service-layer source reaching up into the application shell: the service layer's include root
// does not hold app/, so this must not compile.
#include "app/shell/app_shell.h"
