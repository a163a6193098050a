/*
 * Holds the key dictionary of the binary maps and answers, for a key, which number replaces it and
 * how its value is converted. Both lookups go through one hash table, built from the list on first
 * use and not changed afterwards. The reverse direction, from number to key, reads the list by
 * position.
 */
#include "codec/binary_keys.h"

#include <unordered_map>

namespace wendl {

// Positions are wire values, so inserting or reordering a name would make old data decode under
// wrong keys. More names than `count` do not compile, so both grow together.
const std::array<std::string_view, BinaryKeys::count> BinaryKeys::ids = {
    // 0-9
    "version", "kind", "id", "profile", "identity", "signing", "recipient", "name", "age", "gender",
    // 10-19
    "recognition", "visible", "to", "from", "nonce", "data", "lifetimeMs", "alert", "reach", "text",
    // 20-29
    "location", "latitude", "longitude", "ids", "ack", "large", "type", "sequence", "automatic",
    "verified",
    // 30-39
    "proof", "discovery", "generation", "wireProof", "hello", "body", "signature", "hops",
    "highPath", "remainingMs",
    // 40-49
    "key", "initiator", "verificationOnly", "supportsConsent", "supportsGroups",
    "requestedConversation", "supportsBinary", "supportsNoiseXX", "wireVersion", "uniqueId",
    // 50-59
    "fromDeviceId", "toDeviceId", "fromDisplayName", "toDisplayName", "message", "dateTime",
    "messageType", "fileName", "fileSize", "filePath",
    // 60-69
    "mimeType", "status", "isDelivered", "isRead", "deliveredAt", "readAt", "retryCount",
    "originalMessageId", "ackType", "timestamp",
    // 70-79
    "payload", "token", "wendlCommitted", "wendlReceipt", "packedIds", "supportsPackedInventory",
    "latitudeE7", "longitudeE7", "accuracyMeters", "fixAgeSeconds",
    // 80-89
    "sos", "wantCustody", "arrival", "revision", "state", "remainingSeconds", "note",
    "requireCodeApproval", "directOnly", "supportsSessionPolicy",
    // 90-99
    "inPerson", "lanAdmission", "fastLane", "method", "fileResume", "fileHash", "receivedChunks",
    "chunks", "fileChunkBatch", "fileStopped",
    // 100-109
    "fileDiskResume", "fileBlockBytes", "filePending", "fileSegment", "fileFailed", "express",
    "update", "ref", "sosUpdate", "updatePosts",
    // 110-119
    "aid", "category", "ptt", "supportsGroupMedia", "areaVoice", "voiceBlocks",
    "supportsAreaVoice", "supportsAreaVoiceFast", "voiceFastReach", "mediaLine",
    // 120-124
    "mediaVideo", "socialProfile", "supportsSocialProfile", "supportsSociable", "wave",
};

namespace {

struct Entry {
    int index;
    BinaryKeys::FieldKind kind;
};

const std::unordered_map<std::string_view, Entry> &table()
{
    // Initialized once, on the first call, even when several threads arrive together. The keys are
    // views of string literals, which live as long as the program.
    static const auto map = [] {
        std::unordered_map<std::string_view, Entry> result;
        for (int i = 0; i < BinaryKeys::count; ++i) {
            // Every key starts as plain, and the two loops below single out the exceptions.
            // emplace keeps an existing entry, so a repeated name would keep its first number.
            result.emplace(BinaryKeys::ids[std::size_t(i)], Entry{i, BinaryKeys::FieldKind::plain});
        }
        for (std::string_view key : {"signing", "recipient", "nonce", "data", "proof", "wireProof",
                                     "signature", "key", "packedIds", "receivedChunks",
                                     "fileSegment", "voiceBlocks"}) {
            // at() throws for a name absent from the list, where operator[] would quietly add it
            // with index 0, the number of "version".
            result.at(key).kind = BinaryKeys::FieldKind::bytes;
        }
        // Moving a key between kinds changes the wire form: the encoder would pack it differently
        // and the decoder would refuse the former tag.
        for (std::string_view key :
             {"id", "to", "from", "fromDeviceId", "toDeviceId", "originalMessageId"}) {
            result.at(key).kind = BinaryKeys::FieldKind::identifier;
        }
        return result;
    }();
    return map;
}

} // namespace

// Gives 2 for "id" and 124 for "wave"; no value tells the encoder to write the key as text.
std::optional<int> BinaryKeys::indexOf(std::string_view key)
{
    const auto &map = table();
    const auto it = map.find(key);
    if (it == map.end()) {
        return std::nullopt;
    }
    return it->second.index;
}

BinaryKeys::FieldKind BinaryKeys::kindOf(std::string_view key)
{
    const auto &map = table();
    const auto it = map.find(key);
    // A missing key is unknown rather than plain, and the decoder depends on the difference: it
    // accepts tagged bytes under unknown keys and refuses them under plain ones.
    return it == map.end() ? FieldKind::unknown : it->second.kind;
}

} // namespace wendl
