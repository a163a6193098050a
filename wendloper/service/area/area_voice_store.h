#pragma once

#include "service/area/area_voice_binding.h"

#include "core/timestamp.h"
#include "files/file_chunk_inventory.h"
#include "talkie/local_aac_clip.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>

namespace wendloper {

class DatabaseService;
class DatabaseTransaction;

// The one home of public voice clips on this device: per local account and post one row of
// area_voice_cache (descriptor, deadline, once whole the bytes), the blocks of a partial clip in
// the incoming-file tables under the public domain, and the retirement records that keep an
// erased clip from coming back before its post expires. Keeps no state of its own: every
// operation on a clip is one transaction that checks the binding, the post and the public-history
// generation at its start and end, and rolls back when one changed.
class AreaVoiceStore {
public:
    static constexpr int maxRows = 128;
    static constexpr int maxRetired = 8192;
    static inline const QString retiredNamespace = QStringLiteral("area_voice_retired");

    using CanUse = std::function<bool()>;

    AreaVoiceStore(DatabaseService &database, std::function<QString()> account, std::function<wendl::Timestamp()> now,
                   std::function<bool(const AreaVoiceBinding &)> usable);

    QCoro::Task<> admit(AreaVoiceBinding binding, CanUse canUse = {});
    // False without a row; StateError "Public voice binding unavailable" for a row that is not usable.
    QCoro::Task<bool> contains(AreaVoiceBinding binding, CanUse canUse = {});
    QCoro::Task<wendl::FileChunkInventory> inventory(AreaVoiceBinding binding, CanUse canUse, bool prepare);
    // contains and inventory without preparing, in one transaction: none without a row.
    QCoro::Task<std::optional<wendl::FileChunkInventory>> heldInventory(AreaVoiceBinding binding, CanUse canUse);
    // admit and inventory with preparing, in one transaction.
    QCoro::Task<wendl::FileChunkInventory> admitInventory(AreaVoiceBinding binding, CanUse canUse);
    QCoro::Task<wendl::FileChunkInventory> persistBlock(AreaVoiceBinding binding, qint64 offset, QByteArray block,
                                                        CanUse canUse);
    QCoro::Task<std::optional<QByteArray>> readBlock(AreaVoiceBinding binding, qint64 offset);
    QCoro::Task<bool> complete(AreaVoiceBinding binding, CanUse canUse);
    QCoro::Task<wendl::TalkieClip> read(AreaVoiceBinding binding, CanUse canUse = {});
    QCoro::Task<bool> claimPlayback(AreaVoiceBinding binding, CanUse canUse);
    // Stores a clip recorded on this device as the source of its own voice post, with the signed
    // announcement frame as the router stores it.
    QCoro::Task<> admitSource(AreaVoiceBinding binding, wendl::TalkieClip clip, QString announcement,
                              CanUse canUse);
    QCoro::Task<> prune();
    QCoro::Task<std::optional<wendl::Timestamp>> nextExpiry();
    QCoro::Task<std::set<QString>> retiredIds(QString account);
    QCoro::Task<> retireHistory();

private:
    struct Row {
        QString descriptor;
        std::int64_t deadline = 0;
        bool source = false;
        bool played = false;
        std::optional<std::int64_t> byteLength;
        std::int64_t rowid = 0;
        bool whole() const { return byteLength.has_value(); }
    };

    std::int64_t nowMillis() const;
    void check(const AreaVoiceBinding &binding, const CanUse &canUse) const;
    void checkGeneration(std::int64_t generation) const;
    template<typename Result>
    QCoro::Task<Result> guarded(AreaVoiceBinding binding, std::function<Result(DatabaseTransaction &)> body,
                                CanUse canUse, std::optional<std::int64_t> historyGeneration = std::nullopt);

    std::optional<Row> rawRow(DatabaseTransaction &transaction, const AreaVoiceBinding &binding) const;
    Row row(DatabaseTransaction &transaction, const AreaVoiceBinding &binding) const;
    wendl::FileChunkInventory inventoryIn(DatabaseTransaction &transaction, const AreaVoiceBinding &binding,
                                          bool prepare) const;
    wendl::FileChunkInventory inventoryOf(DatabaseTransaction &transaction, const AreaVoiceBinding &binding,
                                          const Row &row) const;
    void admitIn(DatabaseTransaction &transaction, const AreaVoiceBinding &binding) const;
    void pruneIn(DatabaseTransaction &transaction) const;
    static void removePartial(DatabaseTransaction &transaction, const QString &key);

    DatabaseService &database_;
    std::function<QString()> account_;
    std::function<wendl::Timestamp()> now_;
    std::function<bool(const AreaVoiceBinding &)> usable_;
};

} // namespace wendloper
