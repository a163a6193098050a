#pragma once

namespace wendloper {

// What a monitor recording holds: sound only, or sound and pictures.
enum class MonitorRecordingKind { audio, audioVideo };

} // namespace wendloper
