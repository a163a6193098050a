#pragma once

#include "groups/group_media_local_state.h"
#include "groups/group_media_scope.h"

#include <QByteArray>
#include <QCoro/QCoroTask>

#include <cstdint>
#include <memory>

namespace wendl {

// Where the group media transfer keeps the files it moves: the blocks a recipient holds, the
// local read and stopped flags, and the author's own file it reads blocks from. Every operation
// raises GroupAdmissionCancelled when its scope stops being current before or after its work.
class GroupMediaFiles {
public:
    using Scope = std::shared_ptr<const GroupMediaScope>;
    using SendScope = std::shared_ptr<const GroupMediaSendScope>;

    virtual ~GroupMediaFiles() = default;

    // Stores the "block" or "complete" the scope holds (opening it), unless the reception is
    // stopped; the local state afterwards.
    virtual QCoro::Task<GroupMediaLocalState> receive(Scope scope) = 0;
    // The local state of the incoming file.
    virtual QCoro::Task<GroupMediaLocalState> inventory(Scope scope) = 0;
    // Stops the local reception.
    virtual QCoro::Task<> stop(Scope scope) = 0;
    // Sets the local read flag of a received file.
    virtual QCoro::Task<> markRead(Scope scope) = 0;
    // The local member's own stop of a reception. FormatError "Invalid local group file stop"
    // for any other scope.
    virtual QCoro::Task<> cancelReceiving(SendScope scope) = 0;
    // Bytes `start` to `end` of the local author's file. FormatError "Invalid group source range".
    virtual QCoro::Task<QByteArray> source(SendScope scope, std::int64_t start, std::int64_t end) = 0;
};

} // namespace wendl
