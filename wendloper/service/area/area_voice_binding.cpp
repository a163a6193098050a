/*
 * Builds the two strings under which a voice post is stored for an account: the metadata that
 * tells whether a row still fits the post, and the hashed clip key. The constructor checks the
 * post, looks for an equal entry in the caller's key cache and encodes and hashes only when it
 * finds none. Without a cache, each binding computes its own strings.
 */
#include "service/area/area_voice_binding.h"

#include "core/errors.h"
#include "core/json.h"
#include "crypto/crypto.h"

namespace wendloper {

using wendl::Json;

namespace {

// The author, the author's two public keys, the voice descriptor and its fast reach, as compact
// JSON in this key order.
QString metadataOf(const wendl::AreaPost &post)
{
    const wendl::PeerProfile &author = post.profile();
    Json identity = Json::object();
    const Json *signing = author.identity ? wendl::json::field(*author.identity, "signing") : nullptr;
    const Json *recipient = author.identity ? wendl::json::field(*author.identity, "recipient") : nullptr;
    identity["signing"] = signing ? *signing : Json(nullptr);
    identity["recipient"] = recipient ? *recipient : Json(nullptr);
    Json map = Json::object();
    map["author"] = wendl::json::fromString(author.id);
    map["identity"] = std::move(identity);
    map["voice"] = post.voice()->toJson();
    // A reach of zero or less leaves the key out of the text instead of writing the number.
    if (post.voiceFastReach() > 0) {
        map["voiceFastReach"] = post.voiceFastReach();
    }
    return wendl::json::writeString(map);
}

} // namespace

bool AreaVoiceBindingKeys::Entry::madeFrom(const QString &ofAccount, const wendl::AreaPost &post) const
{
    const wendl::AreaVoiceDescriptor &voice = *post.voice();
    // Both strings depend on these values, so an input missing from the comparison would let a
    // changed post take the strings of its earlier form.
    return account == ofAccount && postId == post.id() && author == post.profile().id
        && identity == post.profile().identity && fileSize == voice.fileSize() && fileHash == voice.fileHash()
        && blockHashes == voice.blockHashes() && voiceFastReach == post.voiceFastReach();
}

AreaVoiceBinding::AreaVoiceBinding(QString account, wendl::AreaPost post, std::function<bool()> canUse,
                                   AreaVoiceBindingKeys *keys)
    : account_(std::move(account)), post_(std::move(post)), canUse_(std::move(canUse))
{
    // Runs before anything else because madeFrom and metadataOf dereference the voice without a
    // test.
    if (account_.isEmpty() || !post_.voice() || post_.ended()) {
        wendl::raise<wendl::StateError>("Public voice post unavailable");
    }
    if (keys) {
        for (const AreaVoiceBindingKeys::Entry &entry : keys->entries_) {
            if (entry.madeFrom(account_, post_)) {
                metadata_ = entry.metadata;
                partialId_ = entry.partialId;
                return;
            }
        }
    }
    metadata_ = metadataOf(post_);
    partialId_ = clipKey(account_, post_.id());
    if (keys) {
        const wendl::PeerProfile &author = post_.profile();
        const wendl::AreaVoiceDescriptor &voice = *post_.voice();
        keys->entries_.push_front({account_, post_.id(), author.id, author.identity, voice.fileSize(),
                                   voice.fileHash(), voice.blockHashes(), post_.voiceFastReach(), metadata_,
                                   partialId_});
        // With a capacity of 8, the ninth entry drops the one made first. A hit does not move its
        // entry forward, so age counts here and not use.
        if (keys->entries_.size() > AreaVoiceBindingKeys::capacity) {
            keys->entries_.pop_back();
        }
    }
}

QString AreaVoiceBinding::clipKey(const QString &account, const QString &postId)
{
    // The array keeps the border between the two parts: "a" with "bc" and "ab" with "c" give
    // different texts and so different hashes.
    Json pair = Json::array({wendl::json::fromString(account), wendl::json::fromString(postId)});
    return QStringLiteral("public-voice:")
        + QString::fromLatin1(wendl::crypto::sha256(wendl::json::write(pair)).toHex());
}

} // namespace wendloper
