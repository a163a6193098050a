// The SOS records: their JSON forms, what makes a stored record readable, and copy.
#include "model/pending_sos.h"
#include "model/sos_batch.h"

#include "core/json.h"

#include "support/expect_error.h"

#include <gtest/gtest.h>

#include <functional>

using namespace wendloper;
using wendl::Json;

namespace {

// 23 repeated characters and a 1 make the 24 that a token needs. Different letters give different
// ids that are easy to spot in a failure.
std::string token(char c)
{
    return std::string(23, c) + "1";
}
const std::string kJob1 = token('a');
// Neither batch() nor point() uses this job, so the cases below can take it as a stranger or as a
// second job.
const std::string kJob2 = token('b');
const std::string kGroupJob = token('g');
const std::string kBatchId = token('B');
const std::string kPublicId = token('P');
const std::string kPointId = token('U');

Json location()
{
    return Json{{"latitudeE7", 488566000}, {"longitudeE7", 23522000}};
}

Json contact(const std::string &id)
{
    return Json{{"id", id}, {"name", "Ana"}};
}

// A job on its own carries text, time and author itself. Inside a batch it has just an id and a
// target, and takes the rest from the batch.
Json standaloneJob()
{
    return Json{{"id", kJob1}, {"target", contact("peer-a")}, {"text", "SOS\nhelp"},
                {"created", "2026-01-02T03:04:05.000006Z"}, {"authorName", "Ben"}};
}

std::string hex(char c)
{
    return std::string(64, c);
}

// Bound to the contact job alone, because a point that names a group job is refused by the batch.
Json point()
{
    return Json{{"version", 1}, {"id", kPointId}, {"created", "2026-01-02T03:05:00Z"}, {"text", "here"},
                {"location", location()}, {"tokens", {{kJob1, hex('1')}}}, {"admitted", Json::array()},
                {"unavailable", Json::array()}};
}

// Has a token for both jobs of batch() and no public id, which matches that batch. Changing the
// jobs or the public id on one side means changing the other too.
Json closure()
{
    return Json{{"status", "resolved"}, {"text", "fine"}, {"created", "2026-01-02T04:00:00Z"},
                {"tokens", {{kJob1, token('c')}, {kGroupJob, token('d')}}}, {"admitted", Json::array()},
                {"unavailable", Json::array()}, {"publicAdmitted", false}, {"publicUnavailable", false}};
}

// Two jobs: one to a contact, one to a group.
Json batch()
{
    // The contact job is already admitted, so listing it as failed as well makes the batch
    // unreadable. Both jobs need an entry in references, and the group job's differs from its own
    // id, so mixing up the two would show.
    return Json{{"id", kBatchId},
                {"text", "SOS\nhelp"},
                {"authorName", "Ben"},
                {"created", "2026-01-02T03:04:05.000006Z"},
                {"jobs", Json::array({Json{{"id", kJob1}, {"target", contact("peer-a")}},
                                      Json{{"id", kGroupJob},
                                           {"target", Json{{"id", "group-1"}, {"name", "Hikers"}, {"epoch", 3}}}}})},
                {"references", {{kJob1, kJob1}, {kGroupJob, "group-ref"}}},
                {"admitted", Json::array({kJob1})},
                {"failed", Json::array()},
                {"publicAdmitted", false},
                {"publicFailed", false}};
}

// The value is a function, so the JSON is built when the case runs and no case shares an object
// with another.
struct Case {
    const char *name;
    std::function<Json()> value;
    // Empty: accepted.
    QString error;
};

// An empty error means the parser must not throw. Otherwise the message counts too, so a record
// refused for the wrong reason fails the test where the messages differ.
void expectParse(const Case &c, const std::function<void(const Json &)> &parse)
{
    SCOPED_TRACE(c.name);
    const Json value = c.value();
    if (c.error.isEmpty()) {
        EXPECT_NO_THROW(parse(value));
    } else {
        wendl::test::expectError([&] { parse(value); }, c.error);
    }
}

// The change is captured by value because the returned function outlives the argument, which is
// usually a temporary lambda.
template<typename F>
std::function<Json()> jobWith(F change)
{
    return [change] {
        Json job = standaloneJob();
        change(job);
        return job;
    };
}

// The same for batches: a fresh batch() is built and changed at each call, so a change may erase
// or overwrite freely.
template<typename F>
std::function<Json()> batchWith(F change)
{
    return [change] {
        Json value = batch();
        change(value);
        return value;
    };
}

TEST(SosRecords, JobsAreReadOnlyWithinTheirRules)
{
    const QString invalid = QStringLiteral("Invalid SOS work");
    // The general text limit applies to the written JSON string, not to the raw characters. 11998
    // letters and two quotation marks make 12000 and pass, while 6000 quotation marks are escaped
    // to 12000 bytes, 12002 with the enclosing pair, and fail. A null position is treated as
    // absent, but one that can't be read refuses the job. An empty author is fine here, unlike in
    // a batch.
    const Case cases[] = {
        {"valid", standaloneJob, {}},
        {"blank text", jobWith([](Json &j) { j["text"] = " \n\t"; }), invalid},
        {"257-unit author", jobWith([](Json &j) { j["authorName"] = std::string(257, 'x'); }), invalid},
        {"256-unit author", jobWith([](Json &j) { j["authorName"] = std::string(256, 'x'); }), {}},
        {"empty author", jobWith([](Json &j) { j["authorName"] = ""; }), {}},
        {"2049 bytes to a group",
         jobWith([](Json &j) {
             // Groups have a tighter limit of 2048 bytes, so the same text that is refused here
             // passes for a contact further down. Epoch 0 is enough to make the target a group.
             j["text"] = std::string(2049, 'x');
             j["target"] = Json{{"id", "group-1"}, {"name", "Hikers"}, {"epoch", 0}};
         }),
         invalid},
        {"2048 bytes to a group",
         jobWith([](Json &j) {
             j["text"] = std::string(2048, 'x');
             j["target"] = Json{{"id", "group-1"}, {"name", "Hikers"}, {"epoch", 0}};
         }),
         {}},
        {"2049 bytes to a contact", jobWith([](Json &j) { j["text"] = std::string(2049, 'x'); }), {}},
        {"11998 bytes of JSON text", jobWith([](Json &j) { j["text"] = std::string(11998, 'x'); }), {}},
        {"6000 quotes", jobWith([](Json &j) { j["text"] = std::string(6000, '"'); }), invalid},
        {"short id", jobWith([](Json &j) { j["id"] = "abc"; }), invalid},
        {"bad target", jobWith([](Json &j) { j["target"] = Json{{"id", ""}, {"name", "x"}}; }), invalid},
        {"unreadable position", jobWith([](Json &j) { j["location"] = Json{{"latitudeE7", "north"}}; }), invalid},
        {"null position", jobWith([](Json &j) { j["location"] = nullptr; }), {}},
        {"no time", jobWith([](Json &j) { j.erase("created"); }), invalid},
        {"bad time", jobWith([](Json &j) { j["created"] = "yesterday"; }), invalid},
        {"not a map", [] { return Json::array(); }, invalid},
    };
    for (const Case &c : cases) {
        expectParse(c, [](const Json &v) { PendingSos::parse(v); });
    }
}

TEST(SosRecords, FailedIsOnlyTrue)
{
    // A value other than true does not refuse the job, it just reads as not failed. The key is
    // written when it is true and left out otherwise.
    EXPECT_FALSE(PendingSos::parse(jobWith([](Json &j) { j["failed"] = "yes"; })()).failed());
    const PendingSos failed = PendingSos::parse(jobWith([](Json &j) { j["failed"] = true; })());
    EXPECT_TRUE(failed.failed());
    EXPECT_EQ(failed.toJson()["failed"], true);
    EXPECT_FALSE(PendingSos::parse(standaloneJob()).toJson().contains("failed"));
}

TEST(SosRecords, TimesAreWrittenAsUtcWithSixDigits)
{
    // 05:04:05.5 at two hours ahead of UTC is 03:04:05.5 UTC, and the fraction is padded to six
    // digits. The offset itself is not kept.
    const PendingSos job = PendingSos::parse(jobWith([](Json &j) { j["created"] = "2026-01-02T05:04:05.5+02:00"; })());
    EXPECT_EQ(job.toJson()["created"], "2026-01-02T03:04:05.500000Z");
}

TEST(SosRecords, BatchesAreReadOnlyWithinTheirRules)
{
    // A batch can fail with the message of the part that refused it. Text and time are judged by
    // the rules for jobs, so a blank text or a bad time gives the SOS work error, while ids,
    // references and public fields give this one.
    const QString invalid = QStringLiteral("Invalid SOS batch");
    const QString points = QStringLiteral("Invalid SOS point targets");
    const QString closures = QStringLiteral("Invalid SOS closure targets");
    // Sets the alias together with the public id, because an alias alone is refused.
    const auto withPublic = [](Json &b) {
        b["publicId"] = kPublicId;
        b["alias"] = "mesh-alias";
    };
    // The late time shows why the year is checked after conversion: 23:30 on the last day of 9999,
    // one hour behind UTC, is 00:30 on the first day of year 10000 in UTC, which no longer fits
    // four digits. Admitted and failed may not overlap, and may name only jobs of the batch.
    const Case cases[] = {
        {"valid", batch, {}},
        {"empty author", batchWith([](Json &b) { b["authorName"] = ""; }), invalid},
        {"blank job text in a batch", batchWith([](Json &b) { b["text"] = "  "; }), QStringLiteral("Invalid SOS work")},
        {"no jobs, no public copy",
         batchWith([](Json &b) {
             // References and admitted are emptied along with the jobs. Entries left behind would
             // name jobs that no longer exist, and the batch could be refused for that instead.
             b["jobs"] = Json::array();
             b["references"] = Json::object();
             b["admitted"] = Json::array();
         }),
         invalid},
        {"no jobs, a public copy",
         batchWith([withPublic](Json &b) {
             // The same empty lists as in the case before, but now readable: a public copy is
             // enough to give the batch something to send.
             withPublic(b);
             b["jobs"] = Json::array();
             b["references"] = Json::object();
             b["admitted"] = Json::array();
         }),
         {}},
        {"one contact under two job ids",
         batchWith([](Json &b) {
             // The new job gets its own reference, so the repeated contact is the one thing wrong.
             b["jobs"].push_back(Json{{"id", kJob2}, {"target", contact("peer-a")}});
             b["references"][kJob2] = kJob2;
         }),
         invalid},
        {"two jobs under one id",
         batchWith([](Json &b) { b["jobs"].push_back(Json{{"id", kJob1}, {"target", contact("peer-b")}}); }), invalid},
        {"alias without public id", batchWith([](Json &b) { b["alias"] = "mesh-alias"; }), invalid},
        {"129-unit alias",
         batchWith([withPublic](Json &b) {
             // Has to come before the alias is set, since it writes a valid alias of its own and
             // would undo the long one.
             withPublic(b);
             b["alias"] = std::string(129, 'a');
         }),
         invalid},
        {"128-unit alias",
         batchWith([withPublic](Json &b) {
             withPublic(b);
             b["alias"] = std::string(128, 'a');
         }),
         {}},
        {"public copy with a 2049-byte text",
         batchWith([withPublic](Json &b) {
             withPublic(b);
             b["text"] = std::string(2049, 'x');
             // Index 1 is the group job. It has to go, because at 2049 bytes it would fail first
             // or instead with the SOS work error, as a later case shows. The contact job that
             // stays accepts this length, which leaves the public copy's limit of 2048 as the
             // cause.
             b["jobs"].erase(1);
             b["references"].erase(kGroupJob);
         }),
         invalid},
        {"a group job of 2049 bytes", batchWith([](Json &b) { b["text"] = std::string(2049, 'x'); }),
         QStringLiteral("Invalid SOS work")},
        {"a time past the four-digit years", batchWith([](Json &b) { b["created"] = "9999-12-31T23:30:00-01:00"; }),
         QStringLiteral("Invalid SOS work")},
        {"a job admitted and failed", batchWith([](Json &b) { b["failed"] = Json::array({kJob1}); }), invalid},
        {"a stranger admitted", batchWith([](Json &b) { b["admitted"] = Json::array({kJob2}); }), invalid},
        {"a missing reference", batchWith([](Json &b) { b["references"].erase(kGroupJob); }), invalid},
        {"a 129-character reference", batchWith([](Json &b) { b["references"][kGroupJob] = std::string(129, 'r'); }),
         invalid},
        {"closure and point",
         batchWith([](Json &b) {
             // Both are readable by themselves, as two later cases show. A batch just can't hold
             // them together.
             b["closure"] = closure();
             b["pointUpdate"] = point();
         }),
         points},
        {"point on a group job",
         batchWith([](Json &b) {
             Json p = point();
             // The token is well formed and the job belongs to the batch, so the refusal comes
             // from the job's target being a group.
             p["tokens"] = {{kGroupJob, hex('2')}};
             b["pointUpdate"] = p;
         }),
         points},
        {"point", batchWith([](Json &b) { b["pointUpdate"] = point(); }), {}},
        {"closure", batchWith([](Json &b) { b["closure"] = closure(); }), {}},
        {"closure lacking a job",
         batchWith([](Json &b) {
             Json c = closure();
             // A closure has to cover all jobs of the batch, whereas a point may leave some out:
             // point() names one job of two.
             c["tokens"].erase(kGroupJob);
             b["closure"] = c;
         }),
         closures},
        {"closure with a public id the batch lacks",
         batchWith([](Json &b) {
             Json c = closure();
             // Closure and batch must agree on having a public id. This case has it in the closure
             // alone, the next in the batch alone.
             c["publicId"] = kPublicId;
             b["closure"] = c;
         }),
         closures},
        {"closure without the batch's public id",
         batchWith([withPublic](Json &b) {
             withPublic(b);
             b["closure"] = closure();
         }),
         closures},
        {"closure of info", batchWith([](Json &b) {
             Json c = closure();
             // Refused while the closure itself is parsed, before its targets are compared with
             // the batch, hence the different message.
             c["status"] = "info";
             b["closure"] = c;
         }),
         QStringLiteral("Invalid SOS closure")},
        {"bad time", batchWith([](Json &b) { b["created"] = "2026-13-01T00:00:00Z"; }), QStringLiteral("Invalid SOS work")},
    };
    for (const Case &c : cases) {
        expectParse(c, [](const Json &v) { SosBatch::parse(v); });
    }
}

TEST(SosRecords, PointsAreReadOnlyWithinTheirRules)
{
    // The intent error covers the outer shape: version, map, non-empty tokens and list sizes. The
    // bindings error covers what is inside. With one token, admitting two jobs fails on the count,
    // while admitting one stranger passes the count and fails on the name.
    const QString intent = QStringLiteral("Invalid SOS point intent");
    const QString bindings = QStringLiteral("Invalid SOS point bindings");
    // Takes a std::function and returns one, so a single lambda does here what the templates above
    // do for jobs and batches.
    const auto pointWith = [](std::function<void(Json &)> change) {
        return std::function<Json()>([change] {
            Json p = point();
            change(p);
            return p;
        });
    };
    // Token values must be 64 lowercase hex digits and differ between jobs: the two-job case gives
    // both the same value and is refused.
    const Case cases[] = {
        {"valid", point, {}},
        {"version 2", pointWith([](Json &p) { p["version"] = 2; }), intent},
        {"empty tokens", pointWith([](Json &p) { p["tokens"] = Json::object(); }), intent},
        {"not a map", [] { return Json("point"); }, intent},
        {"more admitted than tokens", pointWith([](Json &p) { p["admitted"] = Json::array({kJob1, kJob2}); }), intent},
        {"no position", pointWith([](Json &p) { p.erase("location"); }), bindings},
        {"uppercase hex", pointWith([](Json &p) { p["tokens"][kJob1] = std::string(64, 'A'); }), bindings},
        {"two jobs, one id",
         pointWith([](Json &p) { p["tokens"][kJob2] = hex('1'); }), bindings},
        {"blank text", pointWith([](Json &p) { p["text"] = " "; }), bindings},
        {"stranger admitted", pointWith([](Json &p) { p["admitted"] = Json::array({kJob2}); }), bindings},
    };
    for (const Case &c : cases) {
        expectParse(c, [](const Json &v) { SosBatchPoint::parse(v); });
    }
}

TEST(SosRecords, CopyReplacesOnlyWhatItIsGiven)
{
    const SosBatch original = SosBatch::parse(batchWith([](Json &b) { b["pointUpdate"] = point(); })());
    // Without changes a copy writes the same JSON, the point included.
    EXPECT_EQ(original.copy().toJson(), original.toJson());

    SosBatch::Changes changes;
    // Clearing and replacing are asked for at once on purpose: clearing wins, and the copy has no
    // point.
    changes.clearPointUpdate = true;
    changes.pointUpdate = SosBatchPoint::parse(point());
    changes.failed = QStringList{QString::fromStdString(kGroupJob)};
    const SosBatch copied = original.copy(changes);
    EXPECT_FALSE(copied.pointUpdate());
    EXPECT_EQ(copied.failed(), QStringList{QString::fromStdString(kGroupJob)});
    // Admitted was not among the changes, so it is carried over.
    EXPECT_EQ(copied.admitted(), original.admitted());

    SosBatch::Changes close;
    // Starts from the copy whose point was cleared, since a batch with both a point and a closure
    // would not be readable.
    close.closure = SosBatchClosure::parse(closure());
    const SosBatch closed = copied.copy(close);
    // Copied once more without changes, to show that the closure is carried along and not just
    // set.
    EXPECT_TRUE(closed.copy().closure());
}

TEST(SosRecords, APointIsDoneWhenEveryJobIsSettled)
{
    // One job has a token and both lists are empty, so it is still unsettled. The two copies below
    // put that job in a different field each, and either one alone is enough to finish the point.
    const SosBatchPoint open = SosBatchPoint::parse(point());
    EXPECT_FALSE(open.done());
    EXPECT_TRUE(open.copy({std::nullopt, std::nullopt, QStringList{QString::fromStdString(kJob1)}}).done());
    EXPECT_TRUE(open.copy({std::nullopt, QStringList{QString::fromStdString(kJob1)}, std::nullopt}).done());
}

TEST(SosRecords, TokenIsTheTwentyFourCharacterForm)
{
    EXPECT_TRUE(SosBatch::token(Json(kJob1)));
    // 21 letters, a hyphen, an underscore and a digit make 24. Below, the first refusal is one
    // character short, the second one too long, and the third has the right length but characters
    // outside the set.
    EXPECT_TRUE(SosBatch::token(Json("abcdefghijklmnopqrstu-_9")));
    EXPECT_FALSE(SosBatch::token(Json("abcdefghijklmnopqrstu-_")));
    EXPECT_FALSE(SosBatch::token(Json("abcdefghijklmnopqrstu-_9+")));
    EXPECT_FALSE(SosBatch::token(Json("abcdefghijklmnopqrstu.+9")));
    // A number is refused for its type, even though its value happens to equal the required
    // length.
    EXPECT_FALSE(SosBatch::token(Json(24)));
}

TEST(SosRecords, AFixedBatchWritesItsGoldenText)
{
    const SosBatch value = SosBatch::parse(batchWith([](Json &b) {
        b["publicId"] = kPublicId;
        b["alias"] = "alias-1";
        b["location"] = location();
        b["closure"] = [] {
            Json c = closure();
            // Differs from the batch's public id and is still accepted: the two have to be present
            // together, not equal.
            c["publicId"] = token('Q');
            c["admitted"] = Json::array({kGroupJob});
            return c;
        }();
        // Unknown keys don't refuse a batch, but they are not written back either, so this one is
        // missing from the golden text.
        b["ignored"] = "dropped";
    })());
    // Pins key order as well as content. The raw strings are joined into one, and the \n in them
    // is a backslash and a letter, as JSON escapes a line break. The closure's time went in
    // without a fraction and comes out with six zeros.
    const QString golden = QStringLiteral(
        R"({"id":"BBBBBBBBBBBBBBBBBBBBBBB1","text":"SOS\nhelp","authorName":"Ben","created":"2026-01-02T03:04:05.000006Z",)"
        R"("publicId":"PPPPPPPPPPPPPPPPPPPPPPP1","alias":"alias-1","location":{"latitudeE7":488566000,"longitudeE7":23522000},)"
        R"("jobs":[{"id":"aaaaaaaaaaaaaaaaaaaaaaa1","target":{"id":"peer-a","name":"Ana"}},)"
        R"({"id":"ggggggggggggggggggggggg1","target":{"id":"group-1","name":"Hikers","epoch":3}}],)"
        R"("references":{"aaaaaaaaaaaaaaaaaaaaaaa1":"aaaaaaaaaaaaaaaaaaaaaaa1","ggggggggggggggggggggggg1":"group-ref"},)"
        R"("admitted":["aaaaaaaaaaaaaaaaaaaaaaa1"],"failed":[],"publicAdmitted":false,"publicFailed":false,)"
        R"("closure":{"status":"resolved","text":"fine","created":"2026-01-02T04:00:00.000000Z",)"
        R"("tokens":{"aaaaaaaaaaaaaaaaaaaaaaa1":"ccccccccccccccccccccccc1","ggggggggggggggggggggggg1":"ddddddddddddddddddddddd1"},)"
        R"("publicId":"QQQQQQQQQQQQQQQQQQQQQQQ1","admitted":["ggggggggggggggggggggggg1"],"unavailable":[],)"
        R"("publicAdmitted":false,"publicUnavailable":false}})");
    EXPECT_EQ(wendl::json::writeString(value.toJson()), golden);
    // Reading the written form and writing it again must change nothing, or a stored batch would
    // drift with every save.
    EXPECT_EQ(wendl::json::writeString(SosBatch::parse(value.toJson()).toJson()), golden);
    // The text written around the shared jobs is the same, for the batch and for a copy that
    // changed what hand-overs change.
    EXPECT_EQ(value.toText(), golden.toUtf8());
    SosBatch::Changes handedOver;
    handedOver.failed = QStringList{QString::fromStdString(kGroupJob)};
    // An empty list is a change that removes the admitted job, unlike a list left unset, which
    // would keep it.
    handedOver.admitted = QStringList{};
    const SosBatch copied = value.copy(handedOver);
    EXPECT_EQ(copied.toText(), wendl::json::write(copied.toJson()));
    // Catches a copy that hands back the text of the batch it was made from.
    EXPECT_NE(copied.toText(), value.toText());
    // Has no public id, alias, position or closure, so this covers the text with those optional
    // keys left out.
    const SosBatch bare = SosBatch::parse(batch());
    EXPECT_EQ(bare.toText(), wendl::json::write(bare.toJson()));
    // The jobs carry the batch's own fields.
    EXPECT_EQ(value.jobs()[1].text(), QStringLiteral("SOS\nhelp"));
    // The epoch belongs to the job's own target, and the group job is second because jobs keep the
    // order of the input.
    EXPECT_EQ(value.jobs()[1].target().epoch, 3);
}

} // namespace
