/*
 * Stands in as a media engine that starts up normally but offers no media. Initialisation succeeds
 * and both capability queries give empty lists, while peer connections and capture fail with
 * MediaNotImplementedError. A renderer can still be created, but its own initialisation fails in
 * the same way.
 */
#include "platform/media/unavailable_media_engine.h"

namespace wendloper::platform {

using wendl::Future;

namespace {

// Returned and not thrown, so the error reaches callers through the future they await and not at
// the call itself.
std::exception_ptr notImplemented()
{
    return std::make_exception_ptr(MediaNotImplementedError(QStringLiteral("Media engine unavailable")));
}

// Its initialisation fails before taking anything, so closing its output never waits on it.
class UnavailableRenderer : public MediaVideoRenderer {
public:
    Future<void> initialise() override { return Future<void>::failed(notImplemented()); }
    std::optional<qint64> textureId() const override { return std::nullopt; }
    bool renderingFrames() const override { return false; }
    void setSource(std::shared_ptr<MediaStream>, QString) override {}
    void clearSource() override {}
    Future<void> dispose() override { return Future<void>::ready(); }
    void setChangeListener(std::function<void()>) override {}
};

} // namespace

Future<void> UnavailableMediaEngine::initialise(MediaEngineOptions)
{
    return Future<void>::ready();
}

Future<std::vector<MediaCodec>> UnavailableMediaEngine::senderCapabilities(QString)
{
    return Future<std::vector<MediaCodec>>::ready({});
}

Future<std::vector<MediaCodec>> UnavailableMediaEngine::receiverCapabilities(QString)
{
    return Future<std::vector<MediaCodec>>::ready({});
}

Future<std::shared_ptr<MediaPeerConnection>> UnavailableMediaEngine::createPeerConnection(QVariantMap)
{
    return Future<std::shared_ptr<MediaPeerConnection>>::failed(notImplemented());
}

Future<std::shared_ptr<MediaStream>> UnavailableMediaEngine::capture(QVariantMap)
{
    return Future<std::shared_ptr<MediaStream>>::failed(notImplemented());
}

std::unique_ptr<MediaVideoRenderer> UnavailableMediaEngine::createRenderer()
{
    // Hands out a real object and not null, so the caller meets the failure in the renderer's
    // initialise().
    return std::make_unique<UnavailableRenderer>();
}

} // namespace wendloper::platform
