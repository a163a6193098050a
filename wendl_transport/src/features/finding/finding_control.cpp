/*
 * Builds, checks and converts the control messages of kind "finding". The constructor enforces the
 * rules on sizes, counters and fields, and parse() ends in that same constructor, so a received
 * message meets the same checks as one made locally. The ids travel as one packed text in the
 * order id, grant, challenge, and the method together with the number of ids tells parse() which
 * are present. parse() returns none for a message meant for something else or for a later version,
 * and raises FormatError for a malformed one.
 */
#include "features/finding/finding_control.h"

#include "codec/binary_codec.h"
#include "codec/inventory_ids.h"
#include "core/errors.h"

#include <QStringList>

#include <cmath>

namespace wendl {
namespace {

constexpr const char *kKind = "finding";
constexpr std::int64_t kVersion = 1;

// These texts are the wire names: toJson() writes them under "text" and parse() looks them up, so
// changing one breaks the exchange with peers that use the old name.
constexpr std::array<std::pair<FindingUwbFamily, const char *>, 2> kFamilies{{
    {FindingUwbFamily::fira, "fira"},
    {FindingUwbFamily::appleNearbyInteraction, "appleNearbyInteraction"},
}};

// A number that is finite, integral and within 0..4294967295 (7.0 counts as 7); none otherwise.
std::optional<std::int64_t> counter(const Json *value)
{
    if (!value) {
        return std::nullopt;
    }
    // Unsigned comes first because is_number_integer() is true for unsigned values as well.
    // Comparing as 64-bit unsigned before the cast keeps a huge value from turning negative.
    if (value->is_number_unsigned()) {
        const auto number = value->get<std::uint64_t>();
        if (number > std::uint64_t(FindingControl::maxCounter)) {
            return std::nullopt;
        }
        return std::int64_t(number);
    }
    if (value->is_number_integer()) {
        const auto number = value->get<std::int64_t>();
        if (number < 0 || number > FindingControl::maxCounter) {
            return std::nullopt;
        }
        return number;
    }
    if (value->is_number_float()) {
        const double number = value->get<double>();
        // The range is checked before the cast, which would be undefined for a double that does
        // not fit. 7.5 fails because trunc gives 7, and 4294967296.0 is one above the maximum.
        if (!std::isfinite(number) || number < 0 || number > double(FindingControl::maxCounter) ||
            std::trunc(number) != number) {
            return std::nullopt;
        }
        return std::int64_t(number);
    }
    return std::nullopt;
}

// Tells whether the second id is a grant. For status the count decides: one id means no grant, two
// or three mean there is one.
bool carriesGrant(FindingMethod method, qsizetype ids)
{
    switch (method) {
    case FindingMethod::permission:
    case FindingMethod::query:
        return false;
    case FindingMethod::status:
        return ids >= 2;
    default:
        return true;
    }
}

// Tells whether a third id is a challenge. Wherever this is true carriesGrant() is true as well,
// so a challenge has the grant before it.
bool carriesChallenge(FindingMethod method, qsizetype ids)
{
    return method == FindingMethod::probe || method == FindingMethod::probeReply ||
           (method == FindingMethod::status && ids == 3);
}

// Which fields each method carries.
bool methodFieldsFit(const FindingControl &control)
{
    const bool grant = control.grant().has_value();
    const bool challenge = control.challenge().has_value();
    const bool state = control.state().has_value();
    // Either field alone counts as ranging, so a stray family or stray parameters are enough to
    // make the other methods fail.
    const bool ranging = control.family() || control.parameters();
    switch (control.method()) {
    case FindingMethod::permission:
        return !grant && !challenge && state && !ranging;
    case FindingMethod::status:
        if (!state || ranging) {
            return false;
        }
        // A status with state true needs a grant and may add a challenge, which gives two or three
        // ids; with state false the grant is optional and a challenge is refused, which gives one
        // or two.
        return *control.state() ? grant : !challenge;
    case FindingMethod::query:
        return !grant && !challenge && !state && !ranging;
    case FindingMethod::search:
    case FindingMethod::stop:
    case FindingMethod::ring:
    case FindingMethod::ringStop:
    case FindingMethod::uwbStop:
        return grant && !challenge && !state && !ranging;
    case FindingMethod::searchAck:
    case FindingMethod::ringAck:
        return grant && !challenge && state && !ranging;
    case FindingMethod::probe:
    case FindingMethod::probeReply:
        return grant && challenge && !state && !ranging;
    case FindingMethod::uwbOffer:
    case FindingMethod::uwbAnswer:
        return grant && !challenge && !state && control.family() && control.parameters() &&
               !control.parameters()->isEmpty();
    }
    // Reached only by a method value that none of the cases names.
    return false;
}

QStringList idList(const QString &id, const std::optional<QString> &grant, const std::optional<QString> &challenge)
{
    // The list has no placeholder for a missing id, so a challenge without a grant would take the
    // grant's position. methodFieldsFit() refuses that combination for each method.
    QStringList ids{id};
    if (grant) {
        ids.append(*grant);
    }
    if (challenge) {
        ids.append(*challenge);
    }
    return ids;
}

} // namespace

QString findingMethodText(FindingMethod method)
{
    for (const FindingMethodName &entry : findingMethods) {
        if (entry.method == method) {
            return QStringLiteral("FindingMethod.") +
                   QString::fromLatin1(entry.name.data(), qsizetype(entry.name.size()));
        }
    }
    // A value without a name still gives a readable text: 99 becomes "FindingMethod.99".
    return QStringLiteral("FindingMethod.%1").arg(int(method));
}

QString findingUwbFamilyName(FindingUwbFamily family)
{
    for (const auto &[value, name] : kFamilies) {
        if (value == family) {
            return QString::fromLatin1(name);
        }
    }
    return {};
}

std::optional<FindingUwbFamily> findingUwbFamilyNamed(QStringView name)
{
    // The match is exact and case-sensitive, so "Fira" finds nothing.
    for (const auto &[value, text] : kFamilies) {
        if (name == QLatin1String(text)) {
            return value;
        }
    }
    return std::nullopt;
}

FindingControl::FindingControl(QString id, FindingMethod method, std::int64_t revision, Options options)
    : id_(std::move(id)), method_(method), revision_(revision), sequence_(options.sequence),
      grant_(std::move(options.grant)), challenge_(std::move(options.challenge)), state_(options.state),
      family_(options.family)
{
    if (options.parameters) {
        // The size is checked before the copy below, so oversized parameters are refused without
        // being duplicated.
        if (options.parameters->size() > maxParameterBytes) {
            raise<FormatError>("Oversized finding parameters");
        }
        // A copy of its own: the caller's buffer may be raw data it changes later.
        parameters_ = QByteArray(options.parameters->constData(), options.parameters->size());
    }
    // Packed before the remaining checks because toJson(), used for the size check at the end,
    // writes packedIds_.
    packedIds_ = InventoryIds::pack(idList(id_, grant_, challenge_));
    if (revision_ < 0 || revision_ > maxCounter || sequence_ < 0 || sequence_ > maxCounter) {
        raise<FormatError>("Invalid finding counter");
    }
    // A query has to carry revision 0, and permission, status and query have to carry sequence 0;
    // a nonzero value is refused, not ignored.
    if ((method_ == FindingMethod::query && revision_ != 0) ||
        ((method_ == FindingMethod::permission || method_ == FindingMethod::status ||
          method_ == FindingMethod::query) &&
         sequence_ != 0)) {
        raise<FormatError>("Unexpected finding counter");
    }
    if (!methodFieldsFit(*this)) {
        raise<FormatError>("Invalid finding method fields");
    }
    // Comes last because it encodes the finished message. Parameters within their own limit can
    // still fail here once the ids and the other fields are added.
    if (BinaryCodec::encodeMap(toJson()).size() > maxEncodedBytes) {
        raise<FormatError>("Oversized finding control");
    }
}

bool FindingControl::directOnly() const
{
    return method_ == FindingMethod::probe || method_ == FindingMethod::probeReply;
}

Json FindingControl::toJson() const
{
    Json map = Json::object();
    map["kind"] = kKind;
    map["version"] = kVersion;
    // The enumerator's number goes on the wire and parse() casts it back, so reordering the
    // methods would change the meaning of messages between versions.
    map["method"] = int(method_);
    map["revision"] = revision_;
    map["sequence"] = sequence_;
    map["packedIds"] = json::fromString(packedIds_);
    // Optional fields are left out when unset, not written as null, so their absence is what
    // parse() sees.
    if (state_) {
        map["state"] = *state_;
    }
    if (family_) {
        map["text"] = json::fromString(findingUwbFamilyName(*family_));
    }
    if (parameters_) {
        map["payload"] = json::fromBytes(*parameters_);
    }
    return map;
}

std::optional<FindingControl> FindingControl::parse(const Json &value)
{
    if (!value.is_object()) {
        return std::nullopt;
    }
    const std::string *kind = json::rawTextField(value, "kind");
    // A missing or non-integral version yields none from counter(), which differs from 1, so such
    // a message is passed over without an error.
    if (!kind || *kind != kKind || counter(json::field(value, "version")) != kVersion) {
        return std::nullopt;
    }
    const std::optional<std::int64_t> index = counter(json::field(value, "method"));
    if (!index) {
        raise<FormatError>("Invalid finding method");
    }
    // A method of a later revision is not for this one.
    if (*index >= std::int64_t(findingMethods.size())) {
        return std::nullopt;
    }
    // The cast relies on the bound just checked and on the enumerators being numbered from 0 like
    // the entries of findingMethods.
    const auto method = FindingMethod(*index);

    const std::optional<std::int64_t> revision = counter(json::field(value, "revision"));
    const std::optional<std::int64_t> sequence = counter(json::field(value, "sequence"));
    const Json *state = json::field(value, "state");
    const Json *text = json::field(value, "text");
    const Json *payload = json::field(value, "payload");
    // Revision and sequence are required even where they must be 0; state, text and payload may be
    // absent but must have the right type when present.
    if (!revision || !sequence || (state && !state->is_boolean()) || (text && !text->is_string()) ||
        (payload && !payload->is_binary())) {
        raise<FormatError>("Invalid finding fields");
    }

    Options options;
    options.sequence = *sequence;
    // Only the two ranging methods may carry a family. An unknown one elsewhere is an error at
    // once, while a known one elsewhere passes here and is refused by the constructor.
    if (text) {
        options.family = findingUwbFamilyNamed(json::toQString(*text));
        if (!options.family) {
            // A ranging family of a later version is not for this one.
            if (method == FindingMethod::uwbOffer || method == FindingMethod::uwbAnswer) {
                return std::nullopt;
            }
            raise<FormatError>("Unexpected finding family");
        }
    }

    const Json *packed = json::field(value, "packedIds");
    const QStringList ids = InventoryIds::unpack(packed ? *packed : Json());
    const bool grant = carriesGrant(method, ids.size());
    const bool challenge = carriesChallenge(method, ids.size());
    // Keeps ids[1] and ids[2] below within the list. A probe needs 1 + 1 + 1 = 3 ids, so two are
    // refused; a status with four counts as grant without challenge, expects 2 and is refused too.
    if (ids.size() != 1 + int(grant) + int(challenge)) {
        raise<FormatError>("Invalid finding purposes");
    }
    if (grant) {
        options.grant = ids[1];
    }
    if (challenge) {
        options.challenge = ids[2];
    }
    if (state) {
        options.state = state->get<bool>();
    }
    if (payload) {
        options.parameters = json::bytesField(value, "payload");
    }
    // The constructor packs the ids again and applies the rules not tested here, such as which
    // fields the method allows and the size limits.
    return FindingControl(ids[0], method, *revision, std::move(options));
}

} // namespace wendl
