#pragma once

#include "files/file_chunk_inventory.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace wendl {

// The four steps of fetching a public voice clip from nearby holders. Wire kinds are "areaVoice"
// followed by the name; append, never renumber.
enum class AreaVoiceAction : std::uint8_t { query, offer, request, block };

struct AreaVoiceActionKind {
    AreaVoiceAction action;
    std::string_view kind;
};
inline constexpr std::array<AreaVoiceActionKind, 4> areaVoiceActionKinds{{
    {AreaVoiceAction::query, "areaVoicequery"},
    {AreaVoiceAction::offer, "areaVoiceoffer"},
    {AreaVoiceAction::request, "areaVoicerequest"},
    {AreaVoiceAction::block, "areaVoiceblock"},
}};

constexpr std::string_view wireKind(AreaVoiceAction action)
{
    for (const AreaVoiceActionKind &entry : areaVoiceActionKinds) {
        if (entry.action == action) {
            return entry.kind;
        }
    }
    return {};
}

// The named arguments of the AreaVoiceControl constructor.
struct AreaVoiceControlOptions {
    // Local only: lets the link about to send the control drop it once it is no longer wanted.
    std::function<bool()> current = {};
    std::optional<QByteArray> data = {};
    std::optional<FileChunkInventory> inventory = {};
    std::optional<qint64> offset = {};
};

// One control of the public voice exchange, carried as an application packet: a query for
// holders of a clip, a holder's offer, a request for up to eight blocks, or one block. Every
// instance holds the bounds below.
class AreaVoiceControl {
public:
    using Options = AreaVoiceControlOptions;

    static constexpr int maxRequestBlocks = 8;
    static constexpr qsizetype packedIdsLength = 48;
    static constexpr qsizetype maxDataLength = 8192;
    static constexpr qsizetype maxBitmapLength = 8;

    // FormatError "Invalid inventory ID" for an id that is not a token, "Invalid public voice
    // inventory" for an offer or request without an inventory of 1 to 262144 bytes in 6144-byte
    // blocks, "Public voice request window exceeded" for a request marking none or more than 8
    // blocks, "Invalid public voice block" for a block without a block offset or with 0 or more
    // than 6144 bytes.
    AreaVoiceControl(AreaVoiceAction action, QString nonce, QString postId, Options options = {});
    static AreaVoiceControl request(QString nonce, QString postId, FileChunkInventory inventory);
    static AreaVoiceControl offer(QString nonce, QString postId, FileChunkInventory inventory);

    AreaVoiceAction action() const { return action_; }
    const std::function<bool()> &current() const { return current_; }
    const QString &nonce() const { return nonce_; }
    const QString &postId() const { return postId_; }
    const std::optional<FileChunkInventory> &inventory() const { return inventory_; }
    std::optional<qint64> offset() const { return offset_; }
    const std::optional<QByteArray> &data() const { return data_; }

    // The application packet frame; `current` is never written.
    QByteArray encode() const;
    // None for a well-formed packet that is not an area voice control of version 1. FormatError
    // for a malformed one ("Invalid public voice references", "Invalid public voice data",
    // "Noncanonical public voice data", "Invalid public voice bitmap", "Noncanonical public voice
    // bitmap", the constructor's errors and those of the codec and inventory beneath).
    static std::optional<AreaVoiceControl> decode(QByteArrayView bytes);

private:
    AreaVoiceAction action_;
    std::function<bool()> current_;
    QString nonce_;
    QString postId_;
    QString packedIds_;
    std::optional<FileChunkInventory> inventory_;
    std::optional<qint64> offset_;
    std::optional<QByteArray> data_;
};

} // namespace wendl
