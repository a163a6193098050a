#include "safety/arrival_check_in.h"

#include "support/expect_error.h"
#include "support/printers.h"

#include <gtest/gtest.h>

using namespace wendl;

namespace wendl {
void PrintTo(const ArrivalCheckIn &c, std::ostream *os)
{
    *os << json::write(c.toJson()).toStdString();
}
} // namespace wendl

namespace {

const QString kId = QStringLiteral("abcdefghijklmnopqrstuv_-");

std::optional<ArrivalCheckIn> parse(const std::string &text)
{
    return ArrivalCheckIn::tryParse(json::parse(QByteArrayView(text.data(), qsizetype(text.size()))));
}

std::string object(const std::string &fields)
{
    return "{" + fields + "}";
}

} // namespace

TEST(ArrivalCheckIn, ConstructorChecksEveryBound)
{
    const struct {
        const char *name;
        QString id;
        std::int64_t revision;
        ArrivalState state;
        std::int64_t remaining;
        QString note;
        bool valid;
    } cases[] = {
        {"largest revision", kId, 2147483647, ArrivalState::active, 0, {}, true},
        {"revision above 31 bits", kId, 2147483648, ArrivalState::active, 0, {}, false},
        {"negative revision", kId, -1, ArrivalState::active, 0, {}, false},
        {"a whole day", kId, 0, ArrivalState::active, 86400, {}, true},
        {"a day and a second", kId, 0, ArrivalState::active, 86401, {}, false},
        {"negative time", kId, 0, ArrivalState::active, -1, {}, false},
        {"confirmed with time left", kId, 0, ArrivalState::confirmed, 1, {}, false},
        {"cancelled with time left", kId, 0, ArrivalState::cancelled, 1, {}, false},
        {"confirmed", kId, 0, ArrivalState::confirmed, 0, {}, true},
        {"cancelled", kId, 0, ArrivalState::cancelled, 0, {}, true},
        {"2048 ASCII bytes", kId, 0, ArrivalState::active, 0, QString(2048, u'n'), true},
        {"683 three-byte characters", kId, 0, ArrivalState::active, 0, QString(683, QChar(0x20AC)), false},
        {"682 three-byte characters", kId, 0, ArrivalState::active, 0, QString(682, QChar(0x20AC)), true},
        {"23-character id", kId.left(23), 0, ArrivalState::active, 0, {}, false},
        {"25-character id", kId + u'x', 0, ArrivalState::active, 0, {}, false},
        {"id with +", kId.left(23) + u'+', 0, ArrivalState::active, 0, {}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.valid) {
            const ArrivalCheckIn checkIn(c.id, c.revision, c.state, c.remaining, c.note);
            EXPECT_EQ(checkIn.revision(), c.revision);
            EXPECT_EQ(checkIn.note(), c.note);
            EXPECT_EQ(ArrivalCheckIn::tryParse(checkIn.toJson()), checkIn);
        } else {
            test::expectError<ArgumentError>([&] { ArrivalCheckIn(c.id, c.revision, c.state, c.remaining, c.note); },
                                             QStringLiteral("Invalid arrival check-in"));
        }
    }
}

TEST(ArrivalCheckIn, ToJsonWritesFixedKeyOrderAndOmitsAnEmptyNote)
{
    EXPECT_EQ(json::write(ArrivalCheckIn(kId, 0, ArrivalState::active, 900).toJson()),
              QByteArray(R"({"id":"abcdefghijklmnopqrstuv_-","revision":0,"state":"active","remainingSeconds":900})"));
    EXPECT_EQ(json::write(ArrivalCheckIn(kId, 7, ArrivalState::cancelled, 0, QStringLiteral("  ")).toJson()),
              QByteArray(R"({"id":"abcdefghijklmnopqrstuv_-","revision":7,"state":"cancelled","remainingSeconds":0,"note":"  "})"));
}

TEST(ArrivalCheckIn, TryParseReadsTheFiveKeysAndGivesNothingForAnythingElse)
{
    const std::string id = R"("id":"abcdefghijklmnopqrstuv_-")";
    const ArrivalCheckIn plain(kId, 0, ArrivalState::active, 900);
    EXPECT_EQ(parse(object(id + R"(,"revision":0,"state":"active","remainingSeconds":900)")), plain);
    EXPECT_EQ(parse(object(id + R"(,"revision":0,"state":"active","remainingSeconds":900,"note":"")")), plain);
    EXPECT_EQ(parse(object(id + R"(,"revision":0,"state":"active","remainingSeconds":900,"note":null,"x":1)")), plain);
    EXPECT_EQ(parse(object(R"("remainingSeconds":900,"state":"active","revision":0,)" + id)), plain);
    EXPECT_EQ(parse(object(id + R"(,"revision":1,"state":"confirmed","remainingSeconds":0,"note":"\ufeffhome")")),
              ArrivalCheckIn(kId, 1, ArrivalState::confirmed, 0, QString(QChar(0xFEFF)) + QStringLiteral("home")));

    for (const std::string &fields : {
             id + R"(,"revision":2147483648,"state":"active","remainingSeconds":0)",
             id + R"(,"revision":0,"state":"active","remainingSeconds":86401)",
             id + R"(,"revision":0,"state":"confirmed","remainingSeconds":1)",
             id + R"(,"revision":3.0,"state":"active","remainingSeconds":0)",
             id + R"(,"revision":"3","state":"active","remainingSeconds":0)",
             id + R"(,"revision":0,"state":"active","remainingSeconds":1e2)",
             id + R"(,"revision":0,"state":"Active","remainingSeconds":0)",
             id + R"(,"revision":0,"state":0,"remainingSeconds":0)",
             id + R"(,"revision":0,"state":"active","remainingSeconds":0,"note":5)",
             id + R"(,"revision":0,"state":"active")",
             std::string(R"("id":"abcdefghijklmnopqrstuv/=","revision":0,"state":"active","remainingSeconds":0)"),
             std::string(R"("id":1,"revision":0,"state":"active","remainingSeconds":0)"),
             std::string(R"("revision":0,"state":"active","remainingSeconds":0)"),
         }) {
        SCOPED_TRACE(fields);
        EXPECT_EQ(parse(object(fields)), std::nullopt);
    }
    EXPECT_EQ(ArrivalCheckIn::tryParse(Json::array()), std::nullopt);
    EXPECT_EQ(ArrivalCheckIn::tryParse(Json("active")), std::nullopt);

    const std::string longNote = R"(,"revision":0,"state":"active","remainingSeconds":0,"note":")";
    std::string euros;
    for (int i = 0; i < 683; ++i) {
        euros += "\xe2\x82\xac";
    }
    EXPECT_EQ(parse(object(id + longNote + euros + "\"")), std::nullopt);
    EXPECT_TRUE(parse(object(id + longNote + euros.substr(3) + "\"")).has_value());
}
