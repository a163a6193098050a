#pragma once

// Voice posts of one author over a checked 262144-byte clip, and an area voice store over a real
// database file on the manual clock.

#include "service/area/area_voice_binding.h"
#include "service/area/area_voice_store.h"
#include "service/storage/database_service.h"

#include "../storage/database_test_support.h"

#include "features/social/social_profile_control.h"
#include "identity/mesh_identity.h"
#include "mesh/area/area_voice.h"
#include "mesh/area/public_area.h"
#include "support/aac_clips.h"
#include "support/async_test_support.h"

#include <chrono>
#include <memory>

namespace wendloper::test {

inline constexpr qsizetype kClipBytes = 262144;
inline constexpr qint64 kBlock = wendl::AreaVoiceDescriptor::blockSize;
inline constexpr qint64 kLastBlock = 42 * kBlock;

constexpr wendl::Micros seconds(std::int64_t value)
{
    return std::chrono::seconds(value);
}

// The author of the posts and their clip.
struct VoiceAuthor {
    std::unique_ptr<wendl::MeshIdentity> identity = wendl::test::run(wendl::MeshIdentity::create());
    wendl::TalkieClip clip = wendl::test::aacVectorClip(QStringLiteral("mono_16000.m4a"), kClipBytes);

    QByteArray bytes() const { return QByteArray(clip->content().data(), clip->content().size()); }
    QByteArray block(qint64 offset) const { return bytes().mid(offset, kBlock); }

    wendl::AreaPostContent content(QString id = {}) const
    {
        wendl::AreaPostContent content;
        content.id = id.isEmpty() ? wendl::SocialProfileControl::newToken() : id;
        content.authorId = identity->id();
        content.authorName = QStringLiteral("Ada");
        content.identity = identity->publicKeys();
        content.text = QStringLiteral("listen");
        content.voice = wendl::AreaVoiceDescriptor::fromClip(*clip);
        return content;
    }
    // A post received at `now` that lives for `lifetime`.
    static wendl::AreaPost post(const wendl::Json &body, wendl::Timestamp now, wendl::Micros lifetime = seconds(3600))
    {
        return wendl::AreaPost::parse(body, now, now.plusMicros(lifetime.count()));
    }
    wendl::AreaPost post(wendl::Timestamp now, wendl::Micros lifetime = seconds(3600), QString id = {}) const
    {
        return post(wendl::AreaPost::originalBody(content(std::move(id))), now, lifetime);
    }
};

// A store over its own database file.
struct VoiceStoreFixture : DatabaseFixture {
    QString account = QStringLiteral("device-1:me");
    bool usable = true;
    VoiceAuthor author;
    std::unique_ptr<AreaVoiceStore> store = makeStore();

    std::unique_ptr<AreaVoiceStore> makeStore()
    {
        return std::make_unique<AreaVoiceStore>(
            *service, [this] { return account; }, [this] { return time.now(); },
            [this](const AreaVoiceBinding &) { return usable; });
    }
    // The service and store of a restarted device over the same file.
    void restart()
    {
        wendl::test::run(service->close());
        service = makeService();
        store = makeStore();
    }
    // Bound as the service binds: through kept keys.
    AreaVoiceBinding bind(const wendl::AreaPost &post) const { return AreaVoiceBinding(account, post, {}, &keys); }
    mutable AreaVoiceBindingKeys keys;
};

} // namespace wendloper::test
