// Compiled inside one layer of the protocol library with a header of a higher layer; the build
// must refuse it because that layer's include root does not hold the higher folder.
#include WENDL_PROBE_HEADER
