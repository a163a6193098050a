/*
 * Converts a PeerProfile to and from its JSON map. Reading is strict about the id, the name and
 * the container types of recognition and identity, where a bad value throws FormatError and no
 * profile comes out; the other fields fall back to defaults. Writing applies its own publication
 * rules, so a profile that is read and written again can lose fields, its age among them.
 */
#include "identity/peer_profile.h"

#include "core/errors.h"

namespace wendl {
namespace {

using json::field;

// A text field of 1..maxLength UTF-16 code units, else the profile is refused.
QString requiredText(const Json &map, const char *key, qsizetype maxLength)
{
    std::optional<QString> text = json::textField(map, key);
    if (!text || text->isEmpty() || text->size() > maxLength) {
        raise<FormatError>("Invalid peer profile");
    }
    return std::move(*text);
}

bool isExactly(const Json *value, bool expected)
{
    return value && value->is_boolean() && value->get<bool>() == expected;
}

} // namespace

PeerProfile PeerProfile::fromJson(const Json &map)
{
    if (!map.is_object()) {
        throw FormatError(QStringLiteral("Invalid peer profile"));
    }
    PeerProfile profile;
    profile.id = requiredText(map, "id", maxIdLength);
    profile.name = requiredText(map, "name", maxNameLength);

    if (const Json *age = field(map, "age"); age && age->is_number_integer()) {
        // The JSON library keeps unsigned integers apart from signed ones. An unsigned value above
        // INT64_MAX would turn negative in the signed field, so it becomes 0 instead.
        if (age->is_number_unsigned()) {
            const auto value = age->get<std::uint64_t>();
            profile.age = value > std::uint64_t(INT64_MAX) ? 0 : std::int64_t(value);
        } else {
            profile.age = age->get<std::int64_t>();
        }
    }
    // A parsed age stays readable in the struct, but toJson omits it for as long as this flag is
    // false.
    profile.hasAge = false;

    if (auto gender = json::textField(map, "gender")) {
        profile.gender = std::move(*gender);
    }
    // The two flags default in opposite directions: a missing or non-boolean value, such as the
    // string "false", leaves visible true and supportsSocialProfile false.
    profile.visible = !isExactly(field(map, "visible"), false);
    profile.supportsSocialProfile = isExactly(field(map, "supportsSocialProfile"), true);

    if (profile.visible) {
        if (const Json *social = field(map, "socialProfile")) {
            profile.socialProfile = SocialProfileAnnouncement::read(*social);
        }
    }

    if (const Json *recognition = field(map, "recognition"); recognition && !recognition->is_null()) {
        if (!recognition->is_array()) {
            throw FormatError(QStringLiteral("Invalid peer profile recognition"));
        }
        for (const Json &item : *recognition) {
            // The cap counts kept tags, not items looked at, so entries of the wrong type or
            // length use up no room. A longer list is cut here, not refused.
            if (profile.recognition.size() == maxRecognitionTags) {
                break;
            }
            if (!item.is_string()) {
                continue;
            }
            QString tag = json::toQString(item);
            if (tag.size() == recognitionTagLength) {
                profile.recognition.append(std::move(tag));
            }
        }
    }

    if (const Json *identity = field(map, "identity"); identity && !identity->is_null()) {
        if (!identity->is_object()) {
            throw FormatError(QStringLiteral("Invalid peer profile identity"));
        }
        profile.identity = *identity;
    }
    return profile;
}

Json PeerProfile::toJson() const
{
    Json map = Json::object();
    map["id"] = id.toStdString();
    map["name"] = name.toStdString();
    // With hasAge set, an age of 17 is left out and 18 is written.
    if (visible && hasAge && age >= minPublishedAge) {
        map["age"] = age;
    }
    map["gender"] = gender.toStdString();
    // The key is written even without an identity; fromJson reads the null back as absent.
    map["identity"] = identity ? *identity : Json(nullptr);
    Json tags = Json::array();
    for (const QString &tag : recognition) {
        tags.push_back(tag.toStdString());
    }
    map["recognition"] = std::move(tags);
    map["visible"] = visible;
    if (supportsSocialProfile) {
        map["supportsSocialProfile"] = true;
    }
    if (visible && socialProfile) {
        map["socialProfile"] = socialProfile->socialProfile();
    }
    return map;
}

} // namespace wendl
