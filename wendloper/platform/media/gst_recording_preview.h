#pragma once

// This platform's native side of the media plug-in's preview methods: it plays a closed recording
// whose length and SHA-256 it checked on the very descriptor it then plays from, sound to the
// output and pictures scaled to 640x480 into the video sink registered under its texture id, and
// proves on Stop that the pipeline has stopped and the file is closed. Qt thread only.

#include <QCoro/QCoroTask>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <map>
#include <memory>

namespace wendloper::platform {

struct GstRecordingPreviewOptions {
    // The element (with its properties) the sound plays into.
    QString audioOutput = QStringLiteral("autoaudiosink");
};

class GstRecordingPreview {
public:
    // Sound and sound with pictures.
    static constexpr int kCapabilities = 3;
    static constexpr int kWidth = 640;
    static constexpr int kHeight = 480;

    explicit GstRecordingPreview(GstRecordingPreviewOptions options = {});
    ~GstRecordingPreview();
    GstRecordingPreview(const GstRecordingPreview &) = delete;
    GstRecordingPreview &operator=(const GstRecordingPreview &) = delete;

    static bool handles(const QString &method);
    QCoro::Task<QVariant> answer(QString method, QVariant arguments);

    class Player;

private:
    using Players = std::map<QString, std::shared_ptr<Player>>;

    QCoro::Task<QVariant> open(QVariantMap binding, QVariantMap arguments);

    GstRecordingPreviewOptions options_;
    // By player token; shared with an open that may end after this object is gone.
    std::shared_ptr<Players> players_ = std::make_shared<Players>();
};

} // namespace wendloper::platform
