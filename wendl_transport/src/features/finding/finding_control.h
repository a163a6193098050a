#pragma once

#include "core/json.h"

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace wendl {

// What a finding control does; the value is its wire index. Append only, never renumber: a peer
// ignores an index it does not know.
enum class FindingMethod : std::uint8_t {
    permission = 0,
    status = 1,
    query = 2,
    search = 3,
    searchAck = 4,
    stop = 5,
    ring = 6,
    ringAck = 7,
    ringStop = 8,
    probe = 9,
    probeReply = 10,
    uwbOffer = 11,
    uwbAnswer = 12,
    uwbStop = 13,
};

struct FindingMethodName {
    FindingMethod method;
    std::string_view name;
};
// Every method with its name, in wire order.
inline constexpr std::array<FindingMethodName, 14> findingMethods{{
    {FindingMethod::permission, "permission"},
    {FindingMethod::status, "status"},
    {FindingMethod::query, "query"},
    {FindingMethod::search, "search"},
    {FindingMethod::searchAck, "searchAck"},
    {FindingMethod::stop, "stop"},
    {FindingMethod::ring, "ring"},
    {FindingMethod::ringAck, "ringAck"},
    {FindingMethod::ringStop, "ringStop"},
    {FindingMethod::probe, "probe"},
    {FindingMethod::probeReply, "probeReply"},
    {FindingMethod::uwbOffer, "uwbOffer"},
    {FindingMethod::uwbAnswer, "uwbAnswer"},
    {FindingMethod::uwbStop, "uwbStop"},
}};

// "FindingMethod.ring".
QString findingMethodText(FindingMethod method);

// The ranging technology of a UWB offer or answer, told on the wire by its name.
enum class FindingUwbFamily : std::uint8_t { fira, appleNearbyInteraction };

// "fira" or "appleNearbyInteraction".
QString findingUwbFamilyName(FindingUwbFamily family);
// None for a name this version does not know.
std::optional<FindingUwbFamily> findingUwbFamilyNamed(QStringView name);

// The named arguments of the FindingControl constructor; absent fields are left unset.
struct FindingControlOptions {
    std::int64_t sequence = 0;
    std::optional<QString> grant = {};
    std::optional<QString> challenge = {};
    std::optional<bool> state = {};
    std::optional<FindingUwbFamily> family = {};
    std::optional<QByteArray> parameters = {};
};

// The one wire message of device finding, immutable and valid once built. Its wire map is
// {"kind": "finding", "version": 1, "method", "revision", "sequence", "packedIds"} followed by
// "state", "text" (the family) and "payload" (the parameters) when they are set, and it encodes
// in at most 8164 bytes of the binary map form.
class FindingControl {
public:
    using Options = FindingControlOptions;

    static constexpr std::int64_t maxCounter = 4294967295;
    static constexpr qsizetype maxEncodedBytes = 8164;
    static constexpr qsizetype maxParameterBytes = 8164;

    // FormatError at the first rule broken: "Oversized finding parameters", "Invalid inventory
    // ID", "Invalid finding counter", "Unexpected finding counter", "Invalid finding method
    // fields", "Oversized finding control".
    FindingControl(QString id, FindingMethod method, std::int64_t revision, Options options = {});

    const QString &id() const { return id_; }
    FindingMethod method() const { return method_; }
    std::int64_t revision() const { return revision_; }
    std::int64_t sequence() const { return sequence_; }
    const std::optional<QString> &grant() const { return grant_; }
    const std::optional<QString> &challenge() const { return challenge_; }
    const std::optional<bool> &state() const { return state_; }
    const std::optional<FindingUwbFamily> &family() const { return family_; }
    const std::optional<QByteArray> &parameters() const { return parameters_; }

    // Probes and their replies travel only over a direct Bluetooth link, never through the mesh.
    bool directOnly() const;

    Json toJson() const;
    // None for a value that is no finding map of this version, of a method index from 14 up, or
    // a UWB offer or answer of a family this version does not know. FormatError "Invalid finding
    // method", "Invalid finding fields", "Unexpected finding family", the unpacking's "Invalid
    // packed inventory" and "Invalid packed inventory length", "Invalid finding purposes", and
    // every error of the constructor.
    static std::optional<FindingControl> parse(const Json &value);

    friend bool operator==(const FindingControl &, const FindingControl &) = default;

private:
    QString id_;
    FindingMethod method_;
    std::int64_t revision_;
    std::int64_t sequence_;
    std::optional<QString> grant_;
    std::optional<QString> challenge_;
    std::optional<bool> state_;
    std::optional<FindingUwbFamily> family_;
    std::optional<QByteArray> parameters_;
    QString packedIds_;
};

} // namespace wendl
