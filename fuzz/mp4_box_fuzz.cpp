// Arbitrary bytes, written to a file, through the recording inspection's MP4 box reader: only its
// format errors may escape (a read past the file would surface as the file being unavailable), and
// a zero-size or self-containing box must not make it loop.
#include "platform/media/media_plugin_native.h"

#include "core/errors.h"

#include <QFile>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static QTemporaryDir dir;
    static const QString path = dir.filePath(QStringLiteral("input.mp4"));
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(reinterpret_cast<const char *>(data), qint64(size)) != qint64(size)) {
            std::abort();
        }
    }
    try {
        const wendloper::platform::Mp4MediaFacts facts = wendloper::platform::inspectMp4File(path);
        if (facts.bytes != std::int64_t(size) || facts.codec != QLatin1String("audio/mp4a-latm") ||
            facts.firstSampleUs > facts.secondSampleUs || facts.secondSampleUs > facts.endSampleUs) {
            std::abort();
        }
    } catch (const wendl::FormatError &error) {
        if (!error.message().startsWith(QLatin1String("Invalid MP4 "))) {
            std::abort();
        }
    }
    return 0;
}
