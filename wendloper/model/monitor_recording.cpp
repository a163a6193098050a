#include "model/monitor_recording.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "core/json.h"

#include <QRegularExpression>

#include <array>
#include <limits>

namespace wendloper {

namespace {

using namespace std::chrono;

constexpr std::array<const char *, 4> kStateNames = {"pending", "ready", "retained", "deleting"};
constexpr std::array<const char *, 12> kKeys = {"version", "id",          "account", "peer",
                                                "createdAt", "state",     "kind",    "reservedBytes",
                                                "closedBytes", "bytes",   "durationMs", "sha256"};

qsizetype characters(const QString &text)
{
    return text.toUcs4().size();
}

bool isDigest(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{64}$"));
    return pattern.match(text).hasMatch();
}

int digits(QStringView text, qsizetype from, qsizetype count)
{
    int value = 0;
    for (qsizetype index = from; index < from + count; ++index) {
        const QChar c = text[index];
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            return -1;
        }
        value = value * 10 + (c.unicode() - '0');
    }
    return value;
}

// An integer member, or none for a missing key or null; throws for anything else.
std::optional<std::int64_t> integerOf(const wendl::Json &object, const char *key)
{
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return std::nullopt;
    }
    if (!found->is_number_integer()) {
        throw wendl::FormatError(QStringLiteral("Invalid recording record"));
    }
    if (found->is_number_unsigned()
        && found->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
        throw wendl::FormatError(QStringLiteral("Invalid recording record"));
    }
    return found->get<std::int64_t>();
}

bool isInteger(const wendl::Json &object, const char *key)
{
    auto found = object.find(key);
    return found != object.end() && found->is_number_integer();
}

QString stringOf(const wendl::Json &object, const char *key)
{
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) {
        throw wendl::FormatError(QStringLiteral("Invalid recording record"));
    }
    return QString::fromStdString(found->get<std::string>());
}

} // namespace

QString formatMonitorRecordingTime(MonitorRecordingTime time)
{
    const sys_days day = floor<days>(time);
    const year_month_day date(day);
    const microseconds inDay = time - day;
    const auto hour = duration_cast<hours>(inDay).count();
    const auto minute = duration_cast<minutes>(inDay).count() % 60;
    const auto second = duration_cast<seconds>(inDay).count() % 60;
    const auto micros = inDay.count() % 1'000'000;
    QString text = QStringLiteral("%1-%2-%3T%4:%5:%6.%7")
                       .arg(int(date.year()), 4, 10, QLatin1Char('0'))
                       .arg(unsigned(date.month()), 2, 10, QLatin1Char('0'))
                       .arg(unsigned(date.day()), 2, 10, QLatin1Char('0'))
                       .arg(hour, 2, 10, QLatin1Char('0'))
                       .arg(minute, 2, 10, QLatin1Char('0'))
                       .arg(second, 2, 10, QLatin1Char('0'))
                       .arg(micros / 1000, 3, 10, QLatin1Char('0'));
    if (micros % 1000 != 0) {
        text += QStringLiteral("%1").arg(micros % 1000, 3, 10, QLatin1Char('0'));
    }
    return text + QLatin1Char('Z');
}

std::optional<MonitorRecordingTime> parseMonitorRecordingTime(QStringView text)
{
    // YYYY-MM-DDTHH:MM:SS.mmm[uuu]Z
    if (text.size() != 24 && text.size() != 27) {
        return std::nullopt;
    }
    const auto at = [&](qsizetype index, char c) { return text[index] == QLatin1Char(c); };
    if (!at(4, '-') || !at(7, '-') || !at(10, 'T') || !at(13, ':') || !at(16, ':') || !at(19, '.')
        || !at(text.size() - 1, 'Z')) {
        return std::nullopt;
    }
    const int y = digits(text, 0, 4);
    const int mo = digits(text, 5, 2);
    const int d = digits(text, 8, 2);
    const int h = digits(text, 11, 2);
    const int mi = digits(text, 14, 2);
    const int s = digits(text, 17, 2);
    const int fraction = digits(text, 20, text.size() - 21);
    if (y < 0 || mo < 0 || d < 0 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59 || fraction < 0) {
        return std::nullopt;
    }
    const year_month_day date{year(y), month(unsigned(mo)), day(unsigned(d))};
    if (!date.ok()) {
        return std::nullopt;
    }
    const microseconds micros = text.size() == 24 ? microseconds(fraction * 1000) : microseconds(fraction);
    const MonitorRecordingTime time =
        sys_days(date) + hours(h) + minutes(mi) + seconds(s) + micros;
    if (formatMonitorRecordingTime(time) != text) {
        return std::nullopt;
    }
    return time;
}

std::int64_t monitorRecordingMillis(MonitorRecordingTime time)
{
    return floor<milliseconds>(time.time_since_epoch()).count();
}

QString monitorRecordingStateName(MonitorRecordingState state)
{
    return QString::fromLatin1(kStateNames[std::size_t(state)]);
}

MonitorRecording::MonitorRecording(MonitorRecordingFields fields) : f_(std::move(fields))
{
    if (!wendl::isToken(f_.id)) {
        wendl::raise<wendl::FormatError>("Invalid inventory ID");
    }
    const auto bound = [](const QString &text) { return characters(text) >= 1 && characters(text) <= 256; };
    if (!bound(f_.account) || !bound(f_.peer)) {
        wendl::raise<wendl::ArgumentError>("Invalid local recording binding");
    }
    if (f_.kind == MonitorRecordingKind::audioVideo && !f_.reservedBytes) {
        wendl::raise<wendl::ArgumentError>("Video recording requires a fresh reservation");
    }
    if (f_.reservedBytes && (*f_.reservedBytes < 1 || *f_.reservedBytes > kMonitorRecordingBudget)) {
        wendl::raise<wendl::ArgumentError>("Invalid recording byte reservation");
    }
    if (f_.closedBytes
        && (*f_.closedBytes < 0 || (f_.reservedBytes && *f_.closedBytes > *f_.reservedBytes)
            || (f_.bytes && *f_.closedBytes != *f_.bytes))) {
        wendl::raise<wendl::ArgumentError>("Invalid closed partial size");
    }
    if (f_.bytes || f_.durationMs || f_.sha256) {
        const bool whole = f_.bytes && f_.durationMs && f_.sha256;
        if (!whole || *f_.bytes < 1 || (f_.reservedBytes && *f_.bytes > *f_.reservedBytes) || *f_.durationMs < 1
            || !isDigest(*f_.sha256)) {
            wendl::raise<wendl::ArgumentError>("Invalid closed recording metadata");
        }
    }
    const bool closed = f_.state == MonitorRecordingState::ready || f_.state == MonitorRecordingState::retained;
    if (closed && !f_.bytes) {
        wendl::raise<wendl::ArgumentError>("Closed recording metadata required");
    }
    if (f_.state == MonitorRecordingState::pending && f_.bytes) {
        wendl::raise<wendl::ArgumentError>("Pending recording has no closed-file proof");
    }
}

QString MonitorRecording::encode() const
{
    int version = 1;
    if (f_.kind == MonitorRecordingKind::audioVideo) {
        version = 4;
    } else if (f_.closedBytes) {
        version = 3;
    } else if (f_.reservedBytes) {
        version = 2;
    }
    wendl::Json json = wendl::Json::object();
    json["version"] = version;
    json["id"] = f_.id.toStdString();
    json["account"] = f_.account.toStdString();
    json["peer"] = f_.peer.toStdString();
    json["createdAt"] = formatMonitorRecordingTime(f_.createdAt).toStdString();
    json["state"] = std::string(kStateNames[std::size_t(f_.state)]);
    if (f_.kind == MonitorRecordingKind::audioVideo) {
        json["kind"] = "audioVideo";
    }
    const auto optional = [&](const char *key, const std::optional<std::int64_t> &value) {
        if (value) {
            json[key] = *value;
        }
    };
    optional("reservedBytes", f_.reservedBytes);
    optional("closedBytes", f_.closedBytes);
    optional("bytes", f_.bytes);
    optional("durationMs", f_.durationMs);
    if (f_.sha256) {
        json["sha256"] = f_.sha256->toStdString();
    }
    return QString::fromStdString(json.dump());
}

std::optional<MonitorRecording> MonitorRecording::decode(const QString &text)
{
    try {
        const wendl::Json json = wendl::Json::parse(text.toStdString());
        if (!json.is_object() || !isInteger(json, "version")) {
            return std::nullopt;
        }
        const std::optional<std::int64_t> version = integerOf(json, "version");
        if (*version < 1 || *version > 4) {
            return std::nullopt;
        }
        const bool hasReserved = json.contains("reservedBytes");
        const bool hasClosed = json.contains("closedBytes");
        const bool hasKind = json.contains("kind");
        switch (*version) {
        case 1:
            if (hasReserved || hasClosed || hasKind) {
                return std::nullopt;
            }
            break;
        case 2:
            if (!isInteger(json, "reservedBytes") || hasClosed || hasKind) {
                return std::nullopt;
            }
            break;
        case 3:
            if (!isInteger(json, "closedBytes") || (hasReserved && !isInteger(json, "reservedBytes")) || hasKind) {
                return std::nullopt;
            }
            break;
        default: {
            const auto kind = json.find("kind");
            if (!isInteger(json, "reservedBytes") || kind == json.end() || !kind->is_string()
                || (*kind != "audio" && *kind != "audioVideo") || (hasClosed && !isInteger(json, "closedBytes"))) {
                return std::nullopt;
            }
        }
        }
        for (auto item = json.begin(); item != json.end(); ++item) {
            if (std::find(kKeys.begin(), kKeys.end(), item.key()) == kKeys.end()) {
                return std::nullopt;
            }
        }
        const auto created = json.find("createdAt");
        if (created == json.end() || !created->is_string()) {
            return std::nullopt;
        }
        const std::optional<MonitorRecordingTime> createdAt =
            parseMonitorRecordingTime(QString::fromStdString(created->get<std::string>()));
        if (!createdAt) {
            return std::nullopt;
        }
        MonitorRecordingFields fields;
        fields.id = stringOf(json, "id");
        fields.account = stringOf(json, "account");
        fields.peer = stringOf(json, "peer");
        fields.createdAt = *createdAt;
        const QString state = stringOf(json, "state");
        const auto named = std::find(kStateNames.begin(), kStateNames.end(), state.toStdString());
        if (named == kStateNames.end()) {
            return std::nullopt;
        }
        fields.state = MonitorRecordingState(named - kStateNames.begin());
        fields.kind = *version == 4 && json["kind"] == "audioVideo" ? MonitorRecordingKind::audioVideo
                                                                    : MonitorRecordingKind::audio;
        fields.bytes = integerOf(json, "bytes");
        fields.durationMs = integerOf(json, "durationMs");
        fields.reservedBytes = integerOf(json, "reservedBytes");
        fields.closedBytes = integerOf(json, "closedBytes");
        const auto digest = json.find("sha256");
        if (digest != json.end() && !digest->is_null()) {
            if (!digest->is_string()) {
                return std::nullopt;
            }
            fields.sha256 = QString::fromStdString(digest->get<std::string>());
        }
        return MonitorRecording(std::move(fields));
    } catch (...) {
        return std::nullopt;
    }
}

bool MonitorRecording::samePurpose(const MonitorRecording &other) const
{
    return f_.id == other.f_.id && f_.account == other.f_.account && f_.peer == other.f_.peer
        && f_.createdAt == other.f_.createdAt && f_.reservedBytes == other.f_.reservedBytes
        && f_.kind == other.f_.kind;
}

MonitorRecording MonitorRecording::withState(MonitorRecordingState state, MonitorRecordingSizes sizes) const
{
    MonitorRecordingFields fields = f_;
    fields.state = state;
    if (sizes.bytes) {
        fields.bytes = sizes.bytes;
    }
    if (sizes.closedBytes) {
        fields.closedBytes = sizes.closedBytes;
    }
    if (sizes.durationMs) {
        fields.durationMs = sizes.durationMs;
    }
    if (sizes.sha256) {
        fields.sha256 = sizes.sha256;
    }
    return MonitorRecording(std::move(fields));
}

bool MonitorRecording::operator==(const MonitorRecording &other) const
{
    return samePurpose(other) && f_.state == other.f_.state && f_.closedBytes == other.f_.closedBytes
        && f_.bytes == other.f_.bytes && f_.durationMs == other.f_.durationMs && f_.sha256 == other.f_.sha256;
}

} // namespace wendloper
