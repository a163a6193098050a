// The area voice store on a real database file: its table, the partial clip in the incoming-file
// tables, assembly and serving of blocks, the one playback, retirement and the guards of every
// transaction.

#include "area_voice_fixture.h"

#include "repository/database.h"
#include "service/storage/incoming_file_slots.h"

#include "core/json.h"
#include "crypto/crypto.h"
#include "mesh/mesh_wire.h"
#include "support/expect_error.h"
#include "support/mesh_frames.h"

#include <gtest/gtest.h>

using namespace wendloper;
using namespace wendloper::test;
using wendl::test::expectError;
using wendl::test::run;

namespace {

// Each test gets its own post and reaches the store through bind(), which is called anew for
// nearly every operation. The tests therefore rely on two bindings of the same account and post
// being interchangeable. SQL run through raw() looks at the database, or changes it, behind the
// store's back.
class AreaVoiceStoreTest : public ::testing::Test, public VoiceStoreFixture {
protected:
    // The base classes are constructed before this member, so its initializer may use the
    // fixture's author and clock. The lifetime of the post counts from here, not from the first
    // store call of a test.
    wendl::AreaPost post = author.post(time.now());

    // Admits the post, opens its partial clip and stores the blocks at `offsets`.
    void store(const wendl::AreaPost &target, const std::vector<qint64> &offsets)
    {
        // admit writes the area_voice_cache row, and inventory with true adds the incoming_files
        // row that the blocks belong to, so both come before persistBlock. complete() is not
        // called here: even with every offset given, the clip stays partial until the test
        // completes it.
        AreaVoiceBinding binding = bind(target);
        run(store_().admit(binding));
        run(store_().inventory(binding, {}, true));
        for (qint64 offset : offsets) {
            run(store_().persistBlock(binding, offset, author.block(offset), {}));
        }
    }
    // The clip has 262144 bytes and a block 6144, which gives 43 offsets from 0 to 258048; the
    // last block holds the remaining 4096 bytes. The default of -1 equals no offset, so nothing is
    // left out. Passing kBlock leaves a gap at the second block.
    std::vector<qint64> allBlocks(qint64 except = -1) const
    {
        std::vector<qint64> offsets;
        for (qint64 offset = 0; offset <= kLastBlock; offset += kBlock) {
            if (offset != except) {
                offsets.push_back(offset);
            }
        }
        return offsets;
    }
    // The helper store() above hides the fixture's member of the same name, so that member has to
    // be reached by its qualified name.
    AreaVoiceStore &store_() { return *VoiceStoreFixture::store; }
    // The result is text, not a number, and a query with several columns comes back joined by a
    // bar, as in "1|262144" for a source flag and a length.
    QString count(const char *sql) { return scalar(*raw(), QString::fromLatin1(sql)); }
};

TEST_F(AreaVoiceStoreTest, TheTableAndThePartialClipAreLaidOutAsStored)
{
    run(store_().admit(bind(post)));
    // SQLite keeps the text of the CREATE statement in sqlite_master, so this comparison fails on
    // a changed default, column order or even spacing, not just on a changed column.
    EXPECT_EQ(scalar(*raw(), QStringLiteral("SELECT sql FROM sqlite_master WHERE name = 'area_voice_cache'")),
              QStringLiteral("CREATE TABLE area_voice_cache (account TEXT NOT NULL, id TEXT NOT NULL, descriptor "
                             "TEXT NOT NULL, deadline INTEGER NOT NULL, received_at INTEGER NOT NULL, bytes BLOB, "
                             "source INTEGER NOT NULL DEFAULT 0, played INTEGER NOT NULL DEFAULT 0, PRIMARY "
                             "KEY(account,id))"));
    // The sole index expected is the one SQLite makes by itself for the primary key; an added
    // index would show up as a second row.
    EXPECT_EQ(rows(*raw(), QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'index' AND "
                                          "tbl_name = 'area_voice_cache'")),
              QStringList{QStringLiteral("sqlite_autoindex_area_voice_cache_1")});

    run(store_().inventory(bind(post), {}, true));
    // The partial clip's id is a prefix and the hex SHA-256 of a two-element array text holding
    // the account and the post id. The digest is worked out here independently of partialId(), so
    // a change in quoting or order, which would orphan partial clips already on disk, is noticed.
    const QString key = QStringLiteral("public-voice:")
        + QString::fromLatin1(
            wendl::crypto::sha256(QStringLiteral("[\"%1\",\"%2\"]").arg(account, post.id()).toUtf8()).toHex());
    EXPECT_EQ(bind(post).partialId(), key);
    EXPECT_EQ(rows(*raw(), QStringLiteral("SELECT id, sender, size, hash, domain FROM incoming_files")),
              QStringList{QStringLiteral("%1|%2|262144|%3|2").arg(key, author.identity->id(), post.voice()->fileHash())});
    EXPECT_EQ(count("SELECT COUNT(*) FROM feature_records WHERE namespace = 'private_file_slots'"), "1");
    // The cache row exists before the clip does: bytes is NULL, and the descriptor column holds
    // exactly the binding's metadata().
    EXPECT_EQ(rows(*raw(), QStringLiteral("SELECT descriptor, bytes IS NULL, source, played FROM area_voice_cache")),
              QStringList{bind(post).metadata() + QStringLiteral("|1|0|0")});
}

TEST_F(AreaVoiceStoreTest, AWholeClipIsAssembledServedAndPlayedOnce)
{
    // With offset 6144 left out, 42 of the 43 blocks are present. That is enough to serve single
    // blocks but neither to complete nor to claim a playback.
    store(post, allBlocks(kBlock));
    EXPECT_FALSE(run(store_().claimPlayback(bind(post), {}))) << "a partial clip";
    expectError<wendl::StateError>([&] { run(store_().complete(bind(post), {})); }, "Public voice blocks missing");
    // A valid offset whose block has not arrived gives an empty optional, while an offset outside
    // the block grid throws, as the next test shows.
    EXPECT_EQ(run(store_().readBlock(bind(post), kBlock)), std::nullopt) << "not received";
    EXPECT_EQ(run(store_().readBlock(bind(post), kLastBlock)), author.block(kLastBlock)) << "partial, short";
    EXPECT_EQ(run(store_().inventory(bind(post), {}, false)).missingOffsets().empty(), false);

    // Storing the last missing block does not assemble the clip by itself; complete() does, and
    // returns true just for the call that did the work.
    run(store_().persistBlock(bind(post), kBlock, author.block(kBlock), {}));
    EXPECT_TRUE(run(store_().complete(bind(post), {})));
    EXPECT_FALSE(run(store_().complete(bind(post), {}))) << "already whole";
    // Completion moves the clip out of the incoming-file tables: the file row, its chunks and its
    // slot record must all be gone, or a finished clip would go on taking up a slot.
    EXPECT_EQ(count("SELECT COUNT(*) FROM incoming_files"), "0");
    EXPECT_EQ(count("SELECT COUNT(*) FROM incoming_chunks"), "0");
    EXPECT_EQ(count("SELECT COUNT(*) FROM feature_records WHERE namespace = 'private_file_slots'"), "0");
    EXPECT_EQ(QByteArray(run(store_().read(bind(post)))->content().data(), kClipBytes), author.bytes());
    // The same offset is now cut out of the assembled blob. Its length must still be 4096 bytes
    // and not a padded 6144, so a caller cannot tell a partial clip from a whole one.
    EXPECT_EQ(run(store_().readBlock(bind(post), kLastBlock)), author.block(kLastBlock)) << "whole, short";
    EXPECT_EQ(run(store_().readBlock(bind(post), 0)), author.block(0));
    EXPECT_TRUE(run(store_().inventory(bind(post), {}, false)).complete());

    // The first claim wins and the second gets false without an error. The mark is in the
    // database, so reopening the store does not grant another playback.
    EXPECT_TRUE(run(store_().claimPlayback(bind(post), {})));
    EXPECT_FALSE(run(store_().claimPlayback(bind(post), {})));
    restart();
    EXPECT_FALSE(run(store_().claimPlayback(bind(post), {}))) << "after a restart";
}

TEST_F(AreaVoiceStoreTest, OffsetsAndChangedBytesAreRefused)
{
    store(post, {0, kLastBlock});
    // The three offsets break one rule each: 6145 is not a multiple of 6144, -6144 is negative,
    // and 258048 + 6144 = 264192 lies beyond the 262144 bytes.
    for (qint64 offset : {qint64(6145), qint64(-kBlock), kLastBlock + kBlock}) {
        expectError([&] { run(store_().readBlock(bind(post), offset)); }, "Invalid public voice offset");
    }
    // The bytes of block 0 have the full block length, so a length check would accept them at
    // offset 6144; the hash for that position is what refuses them.
    expectError([&] { run(store_().persistBlock(bind(post), kBlock, author.block(0), {})); },
                "Public voice block integrity failed");
    // The statement has no file id, which is enough while one partial clip exists. The zeros keep
    // the length at 6144, so reading must check the content again and not rely on the check made
    // when the block was stored.
    raw()->execute(QStringLiteral("UPDATE incoming_chunks SET bytes = zeroblob(6144) WHERE offset = 0"));
    expectError([&] { run(store_().readBlock(bind(post), 0)); }, "Public voice block integrity failed");

    // A whole clip whose stored bytes changed.
    const wendl::AreaPost other = author.post(time.now());
    store(other, allBlocks());
    ASSERT_TRUE(run(store_().complete(bind(other), {})));
    // The first post's row still has NULL bytes, so the condition on bytes picks just the clip
    // completed above. Its length is left unchanged, so only hashing can tell the difference.
    raw()->execute(QStringLiteral("UPDATE area_voice_cache SET bytes = zeroblob(262144) WHERE source = 0 AND "
                                  "bytes IS NOT NULL"));
    expectError([&] { run(store_().read(bind(other))); }, "Public voice integrity failed");
    expectError([&] { run(store_().readBlock(bind(other), 0)); }, "Public voice block integrity failed");
    // A stored clip cut short serves what it holds and fails the block check, past its end too.
    raw()->execute(QStringLiteral("UPDATE area_voice_cache SET bytes = zeroblob(100000) WHERE source = 0 AND "
                                  "bytes IS NOT NULL"));
    // With 100000 bytes left, offset 0 has a full block of wrong bytes, offset 98304 has 1696
    // bytes, and 258048 has none. Each must fail the block check; none may be reported as a block
    // not received.
    for (qint64 offset : {qint64(0), 16 * kBlock, kLastBlock}) {
        expectError([&] { run(store_().readBlock(bind(other), offset)); }, "Public voice block integrity failed");
    }
}

// A file the previous release wrote, its whole clips in the same table, opens once upgraded and
// serves every block exactly; opening it again changes nothing.
TEST_F(AreaVoiceStoreTest, APreviousReleaseFileServesEveryBlockAfterItsOneUpgrade)
{
    store(post, allBlocks());
    ASSERT_TRUE(run(store_().complete(bind(post), {})));
    // A second, partial clip is taken through the upgrade as well, since its blocks lie in the
    // incoming-file tables and not in area_voice_cache.
    const wendl::AreaPost partial = author.post(time.now());
    store(partial, {0, kLastBlock});
    // The service is closed before the schema is edited by hand, so that no open store works on
    // the file meanwhile. The inner scope then ends the use of the editing connection before
    // restart() opens the file.
    run(service->close());
    {
        // The previous release's schema: version 31, without the chat page index.
        auto connection = raw();
        connection->execute(QStringLiteral("DROP INDEX idx_messages_chat_page"));
        connection->setUserVersion(31);
    }
    // The snapshot joins the whole schema with the cache rows, blobs included as hex. Both queries
    // are ordered, so two equal databases give equal lists.
    const auto snapshot = [&] {
        return rows(*raw(), QStringLiteral("SELECT type, name, sql FROM sqlite_master ORDER BY name")) +
               rows(*raw(), QStringLiteral("SELECT account, id, descriptor, hex(bytes), source, played "
                                           "FROM area_voice_cache ORDER BY id"));
    };
    QStringList upgraded;
    // The first pass upgrades version 31 to 33 and brings the index back; the second opens a file
    // that is already current. Blocks are read in both, so serving them must not alter what the
    // snapshot covers either.
    for (int open = 0; open < 2; ++open) {
        SCOPED_TRACE(open);
        restart();
        for (qint64 offset = 0; offset <= kLastBlock; offset += kBlock) {
            ASSERT_EQ(run(store_().readBlock(bind(post), offset)), author.block(offset)) << offset;
        }
        EXPECT_EQ(run(store_().readBlock(bind(partial), kLastBlock)), author.block(kLastBlock));
        EXPECT_EQ(QByteArray(run(store_().read(bind(post)))->content().data(), kClipBytes), author.bytes());
        EXPECT_EQ(raw()->userVersion(), 33);
        EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_messages_chat_page'"), "1");
        if (open == 0) {
            upgraded = snapshot();
        } else {
            EXPECT_EQ(snapshot(), upgraded) << "a second open changes nothing";
        }
    }
}

// Completion hashes the blocks only when the clip fails its own hash; a changed chunk is still
// named, and nothing is assembled.
TEST_F(AreaVoiceStoreTest, CompletionNamesAChunkChangedAfterItWasStored)
{
    // The first change keeps the block's length and alters its content; the second also shortens
    // it, to 100 bytes. Both must end in the same error.
    const struct {
        const char *change;
    } cases[] = {
        {"UPDATE incoming_chunks SET bytes = zeroblob(6144) WHERE offset = 6144"},
        {"UPDATE incoming_chunks SET bytes = zeroblob(100) WHERE offset = 0"},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.change);
        const wendl::AreaPost target = author.post(time.now());
        store(target, allBlocks());
        raw()->execute(QString::fromLatin1(test.change));
        expectError<wendl::FormatError>([&] { run(store_().complete(bind(target), {})); },
                                        "Public voice block integrity failed");
        EXPECT_EQ(run(store_().read(bind(target))), nullptr) << "nothing assembled";
        // The UPDATE statements select by offset alone, so chunks left over from this case would
        // be changed along with those of the next one.
        raw()->execute(QStringLiteral("DELETE FROM incoming_chunks"));
    }
}

TEST_F(AreaVoiceStoreTest, AHeldInventoryIsNoneWithoutARow)
{
    // Asking for a held inventory is a plain question: without a row it gives an empty optional
    // instead of an error, and it must not create the row.
    EXPECT_EQ(run(store_().heldInventory(bind(post), {})), std::nullopt);
    store(post, {0});
    const std::optional<wendl::FileChunkInventory> held = run(store_().heldInventory(bind(post), {}));
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->contains(0));
    EXPECT_FALSE(held->contains(kBlock));
    const wendl::AreaPost fresh = author.post(time.now());
    // admitInventory does in one call what store() does with admit and inventory. The second
    // incoming_files row at the end shows that the partial clip was opened too, not just the cache
    // row written.
    const wendl::FileChunkInventory admitted = run(store_().admitInventory(bind(fresh), {}));
    EXPECT_FALSE(admitted.contains(0));
    EXPECT_NE(run(store_().heldInventory(bind(fresh), {})), std::nullopt) << "admitted and prepared";
    EXPECT_EQ(count("SELECT COUNT(*) FROM incoming_files"), "2");
}

TEST_F(AreaVoiceStoreTest, AChangedDescriptorTextLeavesTheOldRowUnusable)
{
    store(post, {0});
    // The new post keeps the id and differs in one field. The row is keyed by account and id, so
    // both posts lead to the same row, and the stored descriptor is what tells them apart.
    wendl::Json body = wendl::AreaPost::originalBody(author.content(post.id()));
    body["voiceFastReach"] = 3;
    const wendl::AreaPost faster = VoiceAuthor::post(body, time.now());
    ASSERT_EQ(faster.voiceFastReach(), 3);
    // Even contains() throws here and does not answer false: a row exists, but under another
    // descriptor. The refused calls must leave it as it was, so the original post still finds its
    // clip afterwards.
    for (const auto &operation : std::vector<std::function<void()>>{
             [&] { run(store_().admit(bind(faster))); },
             [&] { run(store_().inventory(bind(faster), {}, false)); },
             [&] { run(store_().readBlock(bind(faster), 0)); },
             [&] { run(store_().contains(bind(faster))); },
         }) {
        expectError<wendl::StateError>(operation, "Public voice binding unavailable");
    }
    EXPECT_TRUE(run(store_().contains(bind(post))));
}

// The fixture binds through kept keys; they must be those of the exact account and post content.
TEST_F(AreaVoiceStoreTest, KeptBindingKeysServeOnlyTheSameAccountAndPost)
{
    wendl::Json body = wendl::AreaPost::originalBody(author.content(post.id()));
    body["voiceFastReach"] = 3;
    const wendl::AreaPost faster = VoiceAuthor::post(body, time.now());
    const VoiceAuthor other;
    const wendl::AreaPost otherAuthor = other.post(time.now(), seconds(3600), post.id());
    const QString elsewhere = QStringLiteral("device-2:other");
    // All four combinations below share one post id. Keys looked up by that id alone would hand
    // one combination the metadata or partial id of another.
    AreaVoiceBindingKeys keys;
    // The first round meets empty keys and the second meets keys left by the first, so both ways
    // of getting a binding are compared with one made without them.
    for (int round = 0; round < 2; ++round) {
        for (const auto &[owner, bound] : std::vector<std::pair<QString, wendl::AreaPost>>{
                 {account, post}, {account, faster}, {account, otherAuthor}, {elsewhere, post}}) {
            SCOPED_TRACE((owner + QStringLiteral(" ") + bound.profile().id).toStdString());
            const AreaVoiceBinding kept(owner, bound, {}, &keys);
            const AreaVoiceBinding made(owner, bound);
            EXPECT_EQ(kept.metadata(), made.metadata());
            EXPECT_EQ(kept.partialId(), made.partialId());
        }
    }
    // The loop binds capacity + 1 further posts, one more than the keys can hold. The binding made
    // afterwards must be right whether its entry was kept or has to be worked out again.
    for (std::size_t i = 0; i <= AreaVoiceBindingKeys::capacity; ++i) {
        AreaVoiceBinding(account, author.post(time.now()), {}, &keys);
    }
    EXPECT_EQ(AreaVoiceBinding(account, faster, {}, &keys).metadata(), AreaVoiceBinding(account, faster).metadata());
}

TEST_F(AreaVoiceStoreTest, RetiringTheHistoryKeepsTheClipOutUntilItsDeadline)
{
    const wendl::AreaPost shortLived = author.post(time.now(), seconds(60));
    store(shortLived, {0});
    run(store_().admit(bind(post)));
    // Both a clip with a block and a merely admitted row are cleared, and each id is remembered
    // for the account it belonged to. Without that record the next admit would bring the erased
    // clip back.
    run(store_().retireHistory());
    EXPECT_EQ(count("SELECT COUNT(*) FROM area_voice_cache"), "0");
    EXPECT_EQ(count("SELECT COUNT(*) FROM incoming_files"), "0");
    EXPECT_EQ(run(store_().retiredIds(account)), (std::set<QString>{post.id(), shortLived.id()}));
    EXPECT_TRUE(run(store_().retiredIds(QStringLiteral("device-2:other"))).empty());
    expectError<wendl::StateError>([&] { run(store_().admit(bind(shortLived))); }, "Public voice history retired");

    // After 61 seconds the 60-second post has passed its deadline and its retirement lapses with
    // it, while the longer-lived post stays retired. The same id may then be admitted with a new
    // deadline.
    time.advance(seconds(61));
    EXPECT_EQ(run(store_().retiredIds(account)), (std::set<QString>{post.id()}));
    const wendl::AreaPost again = author.post(time.now(), seconds(60), shortLived.id());
    run(store_().admit(bind(again)));
    EXPECT_TRUE(run(store_().contains(bind(again))));
}

TEST_F(AreaVoiceStoreTest, AnOperationBegunBeforeAnErasureOrAPermissionChangeWritesNothing)
{
    // The generation moves while the transaction runs.
    int calls = 0;
    expectError<wendl::StateError>(
        [&] {
            // The callback is asked more than once during one admit. It erases the history on its
            // second call yet still returns true, so the refusal must come from the changed
            // history and not from the permission.
            run(store_().admit(bind(post), [&] {
                if (++calls == 2) {
                    service->retirePublicHistory();
                }
                return true;
            }));
        },
        "Public voice history removed");
    EXPECT_EQ(count("SELECT COUNT(*) FROM area_voice_cache"), "0");

    // Permission withdrawn during the body.
    calls = 0;
    // The first two calls get true and the third false. Permission granted at the start is thus
    // not enough, and the row must not remain.
    expectError<wendl::StateError>(
        [&] { run(store_().admit(bind(post), [&] { return ++calls < 3; })); }, "Public voice authorization changed");
    EXPECT_EQ(count("SELECT COUNT(*) FROM area_voice_cache"), "0");

    usable = false;
    expectError<wendl::StateError>([&] { run(store_().admit(bind(post))); }, "Public voice authorization changed");
    usable = true;
    // The fixture's current account changes while the binding names the earlier one, so a binding
    // made before an account switch is refused. An empty account fails sooner, in the constructor.
    account = QStringLiteral("device-1:someone-else");
    expectError<wendl::StateError>([&] { run(store_().admit(AreaVoiceBinding(QStringLiteral("device-1:me"), post))); },
                                   "Public voice authorization changed");
    expectError<wendl::StateError>([&] { AreaVoiceBinding(QString(), post); }, "Public voice post unavailable");
}

TEST_F(AreaVoiceStoreTest, TheCacheHoldsAtMost128LiveRows)
{
    // One row lives 10 seconds and the loop, starting at 1, adds the other 127. At 11 seconds that
    // one row has expired and its place goes to the extra post, so the count is 128 again and not
    // 129.
    run(store_().admit(bind(author.post(time.now(), seconds(10)))));
    for (int i = 1; i < AreaVoiceStore::maxRows; ++i) {
        run(store_().admit(bind(author.post(time.now()))));
    }
    const wendl::AreaPost extra = author.post(time.now());
    EXPECT_THROW(run(store_().admit(bind(extra))), IncomingFileCapacityReached);
    time.advance(seconds(11));
    run(store_().admit(bind(extra)));
    EXPECT_EQ(count("SELECT COUNT(*) FROM area_voice_cache"), "128");
}

TEST_F(AreaVoiceStoreTest, APublicClipNeverTakesOverAPrivateFileRow)
{
    run(store_().admit(bind(post)));
    // The planted row has the clip's own partial id but domain 0, where the store writes 2. A
    // match on the id alone would let the clip take over the row.
    raw()->execute(QStringLiteral("INSERT INTO incoming_files (id, sender, size, hash, updated, domain) VALUES ('")
                   + bind(post).partialId() + QStringLiteral("', 'peer', 10, NULL, '2023-01-01T00:00:00.000', 0)"));
    expectError<wendl::StateError>([&] { run(store_().inventory(bind(post), {}, true)); },
                                   "Incoming file belongs to another local scope");
}

TEST_F(AreaVoiceStoreTest, AnOwnSourceNeedsItsOwnBytesAndItsSignedAnnouncement)
{
    const wendl::Json body = wendl::AreaPost::originalBody(author.content(post.id()));
    const QString frame = wendl::json::writeString(wendl::test::meshEnvelope(*author.identity, body));
    // This clip is 8 bytes shorter than the one the post describes. The announcement is valid, so
    // the clip itself must cause the refusal.
    const wendl::TalkieClip shorter = wendl::test::aacVectorClip(QStringLiteral("mono_16000.m4a"), kClipBytes - 8);
    expectError<wendl::StateError>([&] { run(store_().admitSource(bind(post), shorter, frame, {})); },
                                   "Public voice source changed");

    const std::unique_ptr<wendl::MeshIdentity> forger = run(wendl::MeshIdentity::create());
    // The forged frame carries the right body signed by another identity, while "{}" has no body
    // or signature at all. Both are refused before anything is stored.
    const QString forged = wendl::json::writeString(wendl::test::meshEnvelope(*forger, body));
    wendl::Json otherBody = body;
    otherBody["text"] = "changed";
    const QString otherText = wendl::json::writeString(wendl::test::meshEnvelope(*author.identity, otherBody));
    for (const QString &bad : {forged, QStringLiteral("{}")}) {
        expectError<wendl::StateError>([&] { run(store_().admitSource(bind(post), author.clip, bad, {})); },
                                       "Public voice announcement changed");
    }
    // Admitting a source writes the whole clip with source set to 1 and keeps one announcement
    // record. Repeating the call with the same frame is accepted and leaves the clip readable.
    run(store_().admitSource(bind(post), author.clip, frame, {}));
    EXPECT_EQ(count("SELECT source, length(bytes) FROM area_voice_cache"), "1|262144");
    EXPECT_EQ(count("SELECT COUNT(*) FROM feature_records WHERE namespace = 'area_mesh'"), "1");
    // The retained announcement differs from another signed text of the same post.
    expectError<wendl::StateError>([&] { run(store_().admitSource(bind(post), author.clip, otherText, {})); },
                                   "Public voice announcement changed");
    run(store_().admitSource(bind(post), author.clip, frame, {}));
    EXPECT_EQ(QByteArray(run(store_().read(bind(post)))->content().data(), kClipBytes), author.bytes());
}

} // namespace

TEST_F(AreaVoiceStoreTest, TheNextExpiryIsTheEarliestRowOrRetirementDeadline)
{
    // Deadlines are compared at millisecond precision, so anything finer in the post's own
    // deadline is dropped from the expected value.
    auto atMillis = [](const wendl::AreaPost &target) {
        return wendl::Timestamp::fromMillis(target.localDeadline().millis());
    };
    EXPECT_EQ(run(store_().nextExpiry()), std::nullopt);

    const wendl::AreaPost shortLived = author.post(time.now(), seconds(60));
    run(store_().admit(bind(post)));
    EXPECT_EQ(run(store_().nextExpiry()), atMillis(post));
    store(shortLived, {0});
    EXPECT_EQ(run(store_().nextExpiry()), atMillis(shortLived));

    // Once the rows are gone their retirement records keep the same deadlines.
    run(store_().retireHistory());
    EXPECT_EQ(run(store_().nextExpiry()), atMillis(shortLived));
    // At 61 seconds the shorter retirement has lapsed and prune() removes it, leaving the other
    // deadline as the next one. A further 3600 seconds outlasts that too, and the answer is empty
    // again.
    time.advance(seconds(61));
    run(store_().prune());
    EXPECT_EQ(run(store_().nextExpiry()), atMillis(post));
    time.advance(seconds(3600));
    run(store_().prune());
    EXPECT_EQ(run(store_().nextExpiry()), std::nullopt);
}
