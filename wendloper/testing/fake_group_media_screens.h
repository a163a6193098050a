/*
 * Answers the group screens from public fields that a test fills and inspects. Requests are logged
 * before any failure is raised, so failed ones show up too. Stopping or marking a file changes
 * neither its presentation nor the revision; a test does that itself through present().
 * Presentations are looked up by message id alone, whatever the group.
 */
#pragma once

// The group media service as the group screens see it, for tests: every post, stop, mark and
// presentation request recorded, presentations set per message, and failures on demand.

#include "view/pages/groups/group_media_screens.h"

#include "media/attachment_file.h"

#include "core/errors.h"

#include <QHash>
#include <QStringList>

namespace wendloper {

class FakeGroupMediaScreens final : public GroupMediaScreens {
public:
    QBindable<bool> bindableAvailable() override { return &available; }
    QBindable<std::int64_t> bindableRevision() override { return &revision; }

    QCoro::Task<QString> post(QString groupId, std::shared_ptr<AttachmentFile> file,
                              std::function<bool()> permitted) override
    {
        posted.append(groupId + QLatin1Char('/') + file->name());
        postedSizes.append(file->length());
        // The permission check is only stored, not called, so a test can run it later and see what
        // it answers.
        wanted = std::move(permitted);
        if (!postError.isEmpty()) {
            wendl::raise<wendl::StateError>(postError);
        }
        // The number counts failed posts as well: one failure followed by a success returns
        // "posted-2".
        co_return QStringLiteral("posted-%1").arg(posted.size());
    }

    QCoro::Task<std::optional<GroupFilePresentation>> presentation(QString, QString messageId) override
    {
        asked.append(messageId);
        if (failing.contains(messageId)) {
            wendl::raise<wendl::StateError>("Presentation unavailable");
        }
        // An unknown message gives an empty result, which is distinct from the error raised for
        // ids in the failing list.
        co_return presentations.contains(messageId) ? std::optional(presentations.value(messageId)) : std::nullopt;
    }

    QCoro::Task<> stopFile(QString, QString messageId) override
    {
        stopped.append(messageId);
        co_return;
    }

    QCoro::Task<> markRead(QString, QString messageId) override
    {
        marked.append(messageId);
        co_return;
    }

    // Changes a presentation as the service would, moving the revision.
    void present(const QString &messageId, GroupFilePresentation value)
    {
        presentations.insert(messageId, std::move(value));
        // Moves last, so that whoever reacts to the revision already finds the new presentation.
        // Writing to the map directly would notify nobody.
        revision = revision.value() + 1;
    }

    QProperty<bool> available{true};
    QProperty<std::int64_t> revision{0};
    QHash<QString, GroupFilePresentation> presentations;
    QStringList failing;
    QString postError;
    QStringList posted;
    QList<qint64> postedSizes;
    std::function<bool()> wanted;
    QStringList asked;
    QStringList stopped;
    QStringList marked;
};

} // namespace wendloper
