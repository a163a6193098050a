#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <functional>

namespace wendloper {

// Where a group attachment's bytes go in attachment storage, with the storage's writer for it.
// Writing the same bytes twice is harmless; other bytes fail with "Attachment identity collision".
class OwnedAttachmentTarget {
public:
    using Writer = std::function<QCoro::Task<>(QByteArray bytes)>;

    OwnedAttachmentTarget(QString path, Writer writer) : path_(std::move(path)), writer_(std::move(writer)) {}

    const QString &path() const { return path_; }

    // Hands the writer a copy of the bytes of its own.
    QCoro::Task<> write(const QByteArray &bytes) const
    {
        QByteArray copy(bytes.constData(), bytes.size());
        return writer_(std::move(copy));
    }

private:
    QString path_;
    Writer writer_;
};

} // namespace wendloper
