#pragma once

#include <string_view>

namespace wendloper {

// Marks a finished received file as coming from another computer (Windows: the
// "Zone.Identifier" stream with ZoneId=3; nothing elsewhere). Disk work: call it on a worker.
void markReceivedFile(std::u16string_view path);

} // namespace wendloper
