/*
 * Stands in for file storage in group media tests, holding sources and arrivals in maps keyed by
 * group and reference. Blocks enter through receive(), which feeds a digest in file order and
 * marks the file verified once that digest matches the attachment's hash; a source block leaves
 * through source(). The stop, read and inventory calls act on the same per-file record, and the
 * scope checks throw GroupAdmissionCancelled once the caller's scope is no longer current.
 */
#pragma once

// The group media files port in memory: the author's files by (group, reference), and for each
// incoming file the offsets held, a running SHA-256 over the blocks in order (out-of-order blocks
// wait until the gap before them closes) and the read and stopped flags. Counts every call.

#include "core/errors.h"
#include "crypto/crypto.h"
#include "files/file_chunk_inventory.h"
#include "groups/group_attachment.h"
#include "groups/group_errors.h"
#include "groups/group_media_files.h"

#include <QHash>
#include <QSet>

#include <map>
#include <set>

namespace wendl::test {

class MemoryGroupMediaFiles : public GroupMediaFiles {
public:
    // `hashed` counts the bytes digested from the start of the file without a gap, and `waiting`
    // keeps blocks that came before their predecessors. `offsets` lists each accepted block,
    // digested or not, so it can run ahead of `hashed`.
    struct Incoming {
        std::set<std::int64_t> offsets;
        std::map<std::int64_t, QByteArray> waiting;
        crypto::Sha256 hash;
        std::int64_t hashed = 0;
        bool completeSeen = false;
        bool verified = false;
        bool read = false;
        bool stopped = false;
        // How often each offset was written.
        QHash<std::int64_t, int> writes;
    };

    // The author's own file of a message.
    void addSource(const QString &groupId, const QString &reference, QByteArray bytes)
    {
        sources.insert(groupId + u'|' + reference, std::move(bytes));
    }
    const Incoming *incoming(const QString &groupId, const QString &reference) const
    {
        // Looks up without creating a record, so null means no call has touched this file yet. The
        // pointer stays valid while other files are added, because std::map does not move its
        // nodes.
        const auto found = files.find(groupId + u'|' + reference);
        return found == files.end() ? nullptr : &found->second;
    }
    bool completed(const QString &groupId, const QString &reference) const
    {
        const Incoming *file = incoming(groupId, reference);
        return file && file->verified;
    }

    QCoro::Task<GroupMediaLocalState> receive(Scope scope) override
    {
        ++receiveCalls;
        ensure(scope);
        // This reference is held across the co_await below, which std::map allows even when other
        // files are inserted meanwhile.
        Incoming &file = files[key(*scope)];
        if (file.stopped) {
            co_return state(*scope, file);
        }
        const QByteArray plaintext = co_await scope->open();
        // The scope can lapse while the parcel is being opened, so it is tested again before the
        // record changes.
        ensure(scope);
        if (scope->parcel.header().kind() == u"block") {
            const GroupAttachmentBlock block = GroupAttachmentBlock::decode(plaintext);
            scope->attachment.checkBlock(block);
            // A repeated offset changes nothing: digesting a block twice would spoil the hash.
            if (!file.offsets.count(block.offset())) {
                file.offsets.insert(block.offset());
                ++file.writes[block.offset()];
                file.waiting.insert({block.offset(), block.data()});
                // With 100-byte blocks arriving as 0, 200, 100, the first moves `hashed` to 100,
                // the second waits, and the third closes the gap, so both are digested and
                // `hashed` ends at 300.
                while (!file.waiting.empty() && file.waiting.begin()->first == file.hashed) {
                    file.hash.update(file.waiting.begin()->second);
                    file.hashed += file.waiting.begin()->second.size();
                    file.waiting.erase(file.waiting.begin());
                }
            }
        } else {
            file.completeSeen = true;
        }
        const std::int64_t size = scope->attachment.fileSize();
        if (!file.verified && file.hashed == size) {
            // finish() ends a digest, so it runs on a copy and the running one stays usable. On a
            // mismatch `verified` stays false.
            crypto::Sha256 copy = file.hash;
            const QString hex = QString::fromLatin1(copy.finish().toHex());
            if (hex != scope->attachment.fileHash()) {
                raise<StateError>("Group file hash mismatch");
            }
            file.verified = true;
        }
        co_return state(*scope, file);
    }

    QCoro::Task<GroupMediaLocalState> inventory(Scope scope) override
    {
        ++inventoryCalls;
        ensure(scope);
        co_return state(*scope, files[key(*scope)]);
    }

    QCoro::Task<> stop(Scope scope) override
    {
        ensure(scope);
        Incoming &file = files[key(*scope)];
        file.stopped = true;
        // Only the undigested bytes go; `offsets` stays, so the inventory still reports the blocks
        // that arrived.
        file.waiting.clear();
        co_return;
    }

    QCoro::Task<> markRead(Scope scope) override
    {
        ensure(scope);
        Incoming &file = files[key(*scope)];
        // Marking an unverified file read is silently ignored.
        if (file.verified) {
            file.read = true;
        }
        co_return;
    }

    QCoro::Task<> cancelReceiving(SendScope scope) override
    {
        const GroupMediaHeader &header = scope->header;
        if (header.kind() != u"stop" || !scope->fromRecipient || header.sender() == scope->author) {
            raise<FormatError>("Invalid local group file stop");
        }
        if (!scope->isCurrent()) {
            throw GroupAdmissionCancelled();
        }
        // Creates the record if nothing has arrived yet, so a later receive() for this file
        // returns before opening its parcel.
        Incoming &file = files[header.group() + u'|' + header.reference()];
        file.stopped = true;
        file.waiting.clear();
        co_return;
    }

    QCoro::Task<QByteArray> source(SendScope scope, std::int64_t start, std::int64_t end) override
    {
        ++sourceCalls;
        const std::int64_t size = scope->attachment.fileSize();
        // Accepts exactly one whole block, shorter only at the end of the file: with 100-byte
        // blocks and 250 bytes, the valid ranges are 0-100, 100-200 and 200-250.
        if (scope->fromRecipient || scope->header.kind() != u"block" || start < 0 || start >= size ||
            start % GroupAttachmentBlock::blockSize != 0 ||
            end != std::min<std::int64_t>(start + GroupAttachmentBlock::blockSize, size)) {
            raise<FormatError>("Invalid group source range");
        }
        if (!scope->isCurrent()) {
            throw GroupAdmissionCancelled();
        }
        const auto found = sources.constFind(scope->header.group() + u'|' + scope->header.reference());
        if (found == sources.cend()) {
            raise<StateError>("Group source unavailable");
        }
        co_return found->mid(start, end - start);
    }

    QHash<QString, QByteArray> sources;
    std::map<QString, Incoming> files;
    int receiveCalls = 0;
    int inventoryCalls = 0;
    int sourceCalls = 0;

private:
    static QString key(const GroupMediaScope &scope)
    {
        return scope.parcel.header().group() + u'|' + scope.parcel.header().reference();
    }
    static void ensure(const Scope &scope)
    {
        // An empty scope or an unset test counts as cancelled too.
        if (!scope || !scope->current || !scope->current()) {
            throw GroupAdmissionCancelled();
        }
    }
    static GroupMediaLocalState state(const GroupMediaScope &scope, const Incoming &file)
    {
        // The offsets come out of a std::set, so they are ascending and distinct.
        std::vector<qint64> offsets(file.offsets.begin(), file.offsets.end());
        GroupMediaLocalState local{
            FileChunkInventory::fromOffsets(scope.attachment.fileHash(), offsets, scope.attachment.fileSize())};
        local.complete = file.verified;
        local.read = local.complete && file.read;
        local.stopped = file.stopped;
        return local;
    }
};

} // namespace wendl::test
