#pragma once

namespace wendloper {

// What an outgoing file is for; media preparation chooses its rules by it. Never stored.
enum class AttachmentPurpose {
    message, // the default
    profilePhoto,
    bitchatImage,
    bitchatVoice,
};

} // namespace wendloper
