/*
 * Turns the raw exported function into a yes-or-no check for recorders. forProgram finds the
 * export, overExport wraps it with the messenger in a closure kept in check_, and permits runs
 * that closure while the indication is current. An absent permission ends in a refusal.
 */
#include "platform/recording_permission_lookup.h"

#include "platform/local_recording_indication.h"
#include "platform/recording_permission_export.h"

// The declaration both the runner and its plug-ins build against.
#include "../../runner/core/recording_permission.h"

namespace wendloper {

namespace {

using Permission = std::shared_ptr<runner::WindowsRecordingPermission>;

std::string kindName(MonitorRecordingKind kind)
{
    return kind == MonitorRecordingKind::audioVideo ? "audioVideo" : "audio";
}

} // namespace

RecordingPermissionLookup::RecordingPermissionLookup(Check check) : check_(std::move(check)) {}

std::shared_ptr<RecordingPermissionLookup> RecordingPermissionLookup::forProgram(const void *messenger)
{
    return overExport(platform::findRecordingPermissionExport(), messenger);
}

std::shared_ptr<RecordingPermissionLookup> RecordingPermissionLookup::overExport(platform::RecordingPermissionExport lookup,
                                                                                 const void *messenger)
{
    if (!lookup || !messenger) {
        return nullptr;
    }
    // The permission is fetched at each question: the runner may withdraw or replace it.
    return std::make_shared<RecordingPermissionLookup>(
        [lookup, messenger](const LocalRecordingIndication &indication, MonitorRecordingKind kind) {
            Permission permission;
            // The export fills the shared_ptr through an untyped pointer, so both sides must agree
            // on its exact type. If it writes nothing, permission stays empty and the answer is
            // false.
            lookup(messenger, &permission, sizeof(permission));
            if (!permission || !permission->available || !permission->check) {
                return false;
            }
            const runner::WindowsRecordingDisclosure disclosure{
                indication.localMediaToken().toStdString(), indication.localMediaAccount().toStdString(),
                indication.localRecordingToken().toStdString(), kindName(kind)};
            try {
                return permission->check(disclosure, true);
            } catch (...) {
                // A check that throws counts as a refusal, so the recorder sees false and no
                // exception.
                return false;
            }
        });
}

bool RecordingPermissionLookup::permits(LocalRecordingIndication &indication, MonitorRecordingKind kind) const
{
    // The order matters: calling an empty check_ would throw, and an indication that is no longer
    // current must not reach the check.
    return check_ && indication.current() && check_(indication, kind);
}

} // namespace wendloper
