/*
 * Writes action contexts as JSON and reads contexts and gesture commands back, refusing the whole
 * record when one field breaks a rule. NotificationCommand::parse checks its token, input and time
 * fields, parses the nested context and asks permits() whether that context allows the kind of
 * gesture. It then checks the input against the kind, so express() and extensionSeconds() can
 * simply look it up among the context's labels. Parsing knows neither the current time nor the
 * current user; isCurrent() tests those separately.
 */
#include "service/notifications/notification_action_model.h"

#include "safety/express_message.h"

#include <QRegularExpression>

#include <algorithm>
#include <array>

namespace wendloper {
namespace {

// Both name tables are indexed by the enum's numeric value, and the reverse lookups cast the index
// back. Their order must therefore follow the enumerators: extend has the value 5 and takes the
// sixth kind name. The names are also the JSON form, so renaming one makes records written earlier
// unreadable.
constexpr std::array<const char *, 3> kScopeNames{"contact", "group", "journey"};
constexpr std::array<const char *, 6> kKindNames{"reply", "read", "coming", "where", "confirm", "extend"};
constexpr std::int64_t kDayMillis = 24LL * 60 * 60 * 1000;

bool isControl(char32_t c)
{
    return c <= 0x1F || c == 0x7F;
}

// A string of 1 to `maxLength` characters without control characters.
std::optional<QString> identifier(const wendl::Json &value, qsizetype maxLength)
{
    if (!value.is_string()) {
        return std::nullopt;
    }
    const QString text = wendl::json::toQString(value);
    // Counts code points, not UTF-16 units: an emoji stored as two QChars uses up one character of
    // the limit.
    const QList<uint> characters = text.toUcs4();
    if (characters.isEmpty() || characters.size() > maxLength ||
        std::any_of(characters.begin(), characters.end(), [](uint c) { return isControl(char32_t(c)); })) {
        return std::nullopt;
    }
    return text;
}

bool isExpressCode(std::int64_t code)
{
    return std::any_of(wendl::expressMessages.begin(), wendl::expressMessages.end(),
                       [code](wendl::ExpressMessage m) { return std::int64_t(m) == code; });
}

// Seconds, not minutes: 900 is 15 minutes, and a value of 15 is refused.
bool isExtension(std::int64_t seconds)
{
    return seconds == 900 || seconds == 1800 || seconds == 3600;
}

// Reads an object of labels and numbers; `extensions` chooses which numbers are allowed. An empty
// object is valid, but a missing one reaches this as null and is refused. One bad entry rejects
// the whole map: {"Later": 1000} fails as extensions because 1000 is not an allowed step.
std::optional<NotificationOptions> options(const wendl::Json &value, bool extensions)
{
    if (!value.is_object() || value.size() > std::size_t(NotificationActionContext::kMaxOptions)) {
        return std::nullopt;
    }
    NotificationOptions out;
    for (auto it = value.begin(); it != value.end(); ++it) {
        // The key is wrapped as JSON to pass through identifier(), so no label is empty.
        // extensionSeconds() relies on that.
        const std::optional<QString> label = identifier(wendl::Json(it.key()), 256);
        const std::optional<std::int64_t> number = wendl::json::integer(it.value());
        if (!label || !number || (extensions ? !isExtension(*number) : !isExpressCode(*number))) {
            return std::nullopt;
        }
        out.emplace_back(*label, *number);
    }
    return out;
}

wendl::Json optionsJson(const NotificationOptions &values)
{
    // Created as an object so that an empty list is written as {} and not as null, which options()
    // refuses. If a label occurs twice, the later value remains.
    wendl::Json out = wendl::Json::object();
    for (const auto &[label, number] : values) {
        out[label.toStdString()] = number;
    }
    return out;
}

// The result points into `object` and is valid only as long as that is. A null pointer means the
// key is absent; a key holding JSON null gives a pointer to that value.
const wendl::Json *member(const wendl::Json &object, const char *key)
{
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::int64_t> integerMember(const wendl::Json &object, const char *key)
{
    const wendl::Json *value = member(object, key);
    return value ? wendl::json::integer(*value) : std::nullopt;
}

std::optional<QString> stringMember(const wendl::Json &object, const char *key)
{
    const wendl::Json *value = member(object, key);
    if (!value || !value->is_string()) {
        return std::nullopt;
    }
    return wendl::json::toQString(*value);
}

const QRegularExpression &tokenPattern()
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]{24}$"));
    return pattern;
}

} // namespace

QString notificationScopeName(NotificationScope scope)
{
    return QString::fromLatin1(kScopeNames[std::size_t(scope)]);
}

// The comparison is exact and case-sensitive: "journey" is found, "Journey" is not.
std::optional<NotificationScope> notificationScopeNamed(const QString &name)
{
    for (std::size_t i = 0; i < kScopeNames.size(); ++i) {
        if (name == QLatin1String(kScopeNames[i])) {
            return NotificationScope(i);
        }
    }
    return std::nullopt;
}

QString notificationActionKindName(NotificationActionKind kind)
{
    return QString::fromLatin1(kKindNames[std::size_t(kind)]);
}

std::optional<NotificationActionKind> notificationActionKindNamed(const QString &name)
{
    for (std::size_t i = 0; i < kKindNames.size(); ++i) {
        if (name == QLatin1String(kKindNames[i])) {
            return NotificationActionKind(i);
        }
    }
    return std::nullopt;
}

wendl::Json NotificationActionContext::toJson() const
{
    wendl::Json out = wendl::Json::object();
    out["version"] = 1;
    out["scope"] = notificationScopeName(f_.scope).toStdString();
    out["owner"] = f_.owner.toStdString();
    out["target"] = f_.target.toStdString();
    out["reference"] = f_.reference.toStdString();
    out["revision"] = f_.revision;
    out["issuedAt"] = f_.issuedAt.millis();
    // Left out when there is none; parse treats a missing key and a null alike.
    if (f_.targetFingerprint) {
        out["targetFingerprint"] = f_.targetFingerprint->toStdString();
    }
    out["sos"] = f_.sos;
    out["choices"] = optionsJson(f_.choices);
    out["extensions"] = optionsJson(f_.extensions);
    return out;
}

std::optional<NotificationActionContext> NotificationActionContext::parse(const wendl::Json &value)
{
    // A missing or non-integer version gives an empty optional, which also differs from 1 and is
    // refused.
    if (!value.is_object() || integerMember(value, "version") != 1) {
        return std::nullopt;
    }
    // Stands in for absent keys and must outlive the references field() returns. Being null, it
    // fails the type checks below, except for the fingerprint, where null means none.
    const wendl::Json missing;
    const auto field = [&](const char *key) -> const wendl::Json & {
        const wendl::Json *found = member(value, key);
        return found ? *found : missing;
    };
    Fields f;
    const std::optional<QString> owner = identifier(field("owner"), 128);
    const std::optional<QString> target = identifier(field("target"), 128);
    const std::optional<QString> reference = identifier(field("reference"), 256);
    const std::optional<std::int64_t> revision = integerMember(value, "revision");
    const std::optional<std::int64_t> issuedAt = integerMember(value, "issuedAt");
    // Zero passes for revision and issuedAt, a negative number does not.
    if (!owner || !target || !reference || !revision || *revision < 0 || !issuedAt || *issuedAt < 0 ||
        *issuedAt > kLatestMillis) {
        return std::nullopt;
    }
    const wendl::Json &fingerprint = field("targetFingerprint");
    if (!fingerprint.is_null()) {
        f.targetFingerprint = identifier(fingerprint, 128);
        // A fingerprint that is present but invalid, such as an empty string, refuses the context;
        // it is not treated as absent.
        if (!f.targetFingerprint) {
            return std::nullopt;
        }
    }
    const wendl::Json &sos = field("sos");
    const std::optional<QString> scopeName = stringMember(value, "scope");
    const std::optional<NotificationScope> scope = scopeName ? notificationScopeNamed(*scopeName) : std::nullopt;
    if (!sos.is_boolean() || !scope) {
        return std::nullopt;
    }
    std::optional<NotificationOptions> choices = options(field("choices"), false);
    std::optional<NotificationOptions> extensions = options(field("extensions"), true);
    if (!choices || !extensions) {
        return std::nullopt;
    }
    // Each scope may carry only its own extras. A contact context with extensions {"15 min": 900}
    // is refused, as is a journey with sos true or with a choice.
    if (*scope == NotificationScope::journey ? (sos.get<bool>() || !choices->empty()) : !extensions->empty()) {
        return std::nullopt;
    }
    f.scope = *scope;
    f.owner = *owner;
    f.target = *target;
    f.reference = *reference;
    f.revision = *revision;
    f.issuedAt = wendl::Timestamp::fromMillis(*issuedAt);
    f.sos = sos.get<bool>();
    f.choices = std::move(*choices);
    f.extensions = std::move(*extensions);
    return NotificationActionContext(std::move(f));
}

bool NotificationActionContext::permits(NotificationActionKind kind) const
{
    switch (f_.scope) {
    case NotificationScope::contact:
    case NotificationScope::group:
        return kind == NotificationActionKind::reply || kind == NotificationActionKind::read ||
               (f_.sos && (kind == NotificationActionKind::coming || kind == NotificationActionKind::where));
    case NotificationScope::journey:
        return kind == NotificationActionKind::confirm || kind == NotificationActionKind::extend;
    }
    // Reached only by a scope value outside the enumerators; nothing is permitted then.
    return false;
}

bool NotificationActionContext::isCurrent(const QString &owner, wendl::Timestamp now) const
{
    // The limit is 86,400,000 ms and exclusive: issued at 1,000, a context is current at
    // 86,400,999 and no longer at 86,401,000. A `now` before the issue gives a negative age, which
    // the separate comparison refuses.
    const std::int64_t age = now.millis() - f_.issuedAt.millis();
    return owner == f_.owner && now >= f_.issuedAt && age < kDayMillis;
}

std::optional<NotificationCommand> NotificationCommand::parse(const wendl::Json &value)
{
    if (!value.is_object()) {
        return std::nullopt;
    }
    const std::optional<QString> token = stringMember(value, "token");
    // Must be present as a string even for kinds that take no text; those send an empty one.
    const std::optional<QString> input = stringMember(value, "input");
    const std::optional<std::int64_t> gestureAt = integerMember(value, "gestureAt");
    if (!token || !tokenPattern().match(*token).hasMatch() || !input || !gestureAt) {
        return std::nullopt;
    }
    const wendl::Json *contextJson = member(value, "context");
    std::optional<NotificationActionContext> context =
        contextJson ? NotificationActionContext::parse(*contextJson) : std::nullopt;
    const std::optional<QString> kindName = stringMember(value, "kind");
    const std::optional<NotificationActionKind> kind = kindName ? notificationActionKindNamed(*kindName) : std::nullopt;
    // The context is tested first because permits() is called on it. This is where an "extend" on
    // a group, or a "coming" without sos, is refused.
    if (!context || !kind || !context->permits(*kind)) {
        return std::nullopt;
    }
    // A gesture may carry the same time as its notification but not an earlier one: issued at
    // 5,000, a gesture at 4,999 is refused.
    if (*gestureAt < context->issuedAt().millis() || *gestureAt > NotificationActionContext::kLatestMillis) {
        return std::nullopt;
    }
    const QString trimmed = input->trimmed();
    // The limit applies after trimming and to UTF-8 bytes, not characters: 6,000 times "é" takes
    // 12,000 bytes and passes, one more does not.
    if (trimmed.toUtf8().size() > kMaxInputBytes) {
        return std::nullopt;
    }
    switch (*kind) {
    case NotificationActionKind::reply:
        if (trimmed.isEmpty()) {
            return std::nullopt;
        }
        break;
    case NotificationActionKind::extend: {
        const NotificationOptions &extensions = context->extensions();
        // The trimmed input must equal one of the offered labels, so extensionSeconds() later
        // finds its value.
        if (std::none_of(extensions.begin(), extensions.end(), [&](const auto &e) { return e.first == trimmed; })) {
            return std::nullopt;
        }
        break;
    }
    // Read, coming, where and confirm carry no text. Input of spaces alone passes, since it was
    // trimmed to nothing.
    default:
        if (!trimmed.isEmpty()) {
            return std::nullopt;
        }
    }
    return NotificationCommand(*token, trimmed, std::move(*context), *kind, wendl::Timestamp::fromMillis(*gestureAt));
}

std::optional<std::int64_t> NotificationCommand::express() const
{
    switch (kind_) {
    case NotificationActionKind::coming:
        return std::int64_t(wendl::ExpressMessage::coming);
    case NotificationActionKind::where:
        return std::int64_t(wendl::ExpressMessage::where);
    // A reply equal to a choice label yields that label's code. Any other text yields none, and
    // the caller still has it in input().
    case NotificationActionKind::reply:
        for (const auto &[label, code] : context_.choices()) {
            if (label == input_) {
                return code;
            }
        }
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

// Needs no test of the kind. Parsed contact and group contexts have no extensions, and a confirm
// has empty input, which matches no label. With {"30 min": 1800} and the input "30 min" the result
// is 1800.
std::optional<std::int64_t> NotificationCommand::extensionSeconds() const
{
    for (const auto &[label, seconds] : context_.extensions()) {
        if (label == input_) {
            return seconds;
        }
    }
    return std::nullopt;
}

} // namespace wendloper
