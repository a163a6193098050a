#pragma once

// The desktop relay channel "wendloper_app/relay", answered by the program that hosts the
// application: whether the machine runs on mains power, and a keep-awake lease held while relay
// mode runs. The native side calls "changed" on every power broadcast.

#include <QCoro/QCoroTask>
#include <QObject>

#include <optional>

namespace wendloper {

namespace platform {
class PlatformChannels;
}

class RelayPlatform final : public QObject {
    Q_OBJECT

public:
    static constexpr const char *kChannel = "wendloper_app/relay";
    // The build targets Windows and Linux, where the hosting program answers the channel.
    static constexpr bool kTargetSupported = true;

    explicit RelayPlatform(platform::PlatformChannels &channels, bool supported = kTargetSupported);
    ~RelayPlatform() override;

    bool supported() const { return supported_; }
    bool handlerInstalled() const { return handlerInstalled_; }

    // None when unsupported or when the power source is unknown. A program that does not answer
    // the channel (yet) counts as an unknown power source.
    QCoro::Task<std::optional<bool>> powered();
    // Whether the lease is now held; false when unsupported or nothing answers the channel. A
    // failure the native side reports ("UNAVAILABLE") is raised.
    QCoro::Task<bool> setActive(bool enabled);
    // Releases the lease, removes the call handler and ends the change stream; a failure of the
    // release is raised afterwards.
    QCoro::Task<> dispose();

Q_SIGNALS:
    // The power state may have changed.
    void changes();

private:
    void installHandler();

    platform::PlatformChannels &channels_;
    bool supported_;
    bool handlerInstalled_ = false;
    bool closed_ = false;
};

} // namespace wendloper
