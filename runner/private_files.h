#pragma once

namespace wendloper::runner {

// From the call on, folders and files the process creates are its user's alone: on Linux the
// process's file mode mask takes every right from the group and others. Windows keeps the rights
// that the user's profile folders hand down.
void keepNewFilesPrivate();

} // namespace wendloper::runner
