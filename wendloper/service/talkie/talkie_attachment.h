#pragma once

#include "model/message.h"

#include "talkie/local_aac_clip.h"

#include <QCoro/QCoroTask>

namespace wendloper {

class AttachmentStore;

// The received push-to-talk clip of `message`, read back from `store`, matched against the
// message's size and digest and checked as a clip. None for a message that is not a complete
// received push-to-talk clip. FormatError "Talkie attachment size changed", "Talkie attachment
// truncated" or "Talkie attachment digest changed" for a stored file that no longer matches, and
// the clip check's errors for one that is not a valid clip.
QCoro::Task<wendl::TalkieClip> loadTalkieAttachment(AttachmentStore &store, Message message);

} // namespace wendloper
