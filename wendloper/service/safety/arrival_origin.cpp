/*
 * Converts an origin from and to its JSON form. parse() reads each key through textField() and
 * gives none as soon as one field breaks its rule, while toJson() leaves out absent optional keys,
 * which parse() reads back as absent.
 */
#include "service/safety/arrival_origin.h"

#include "core/utf8.h"

namespace wendloper {

namespace {

// A text field within `max` units (at least `min`); present is false when the key is absent or
// null, ok false when it holds anything else or leaves its bounds.
struct Field {
    bool ok = true;
    std::optional<QString> value;
};

Field textField(const wendl::Json &map, const char *key, qsizetype min, qsizetype max, bool required)
{
    const wendl::Json *value = wendl::json::field(map, key);
    // For a required field, null passes this test and fails as a non-string below; for an optional
    // one, absent and null both count as fine, without a value.
    if (!value || (!required && value->is_null())) {
        return Field{!required, std::nullopt};
    }
    if (!value->is_string()) {
        return Field{false, std::nullopt};
    }
    QString text = wendl::utf8::decode(value->get_ref<const std::string &>());
    // Measured after decoding, in UTF-16 units and not in bytes: "ä" counts 1, an emoji outside
    // the basic plane 2. A `min` of 1 refuses an empty author or group id, while empty names pass.
    if (text.size() < min || text.size() > max) {
        return Field{false, std::nullopt};
    }
    return Field{true, std::move(text)};
}

} // namespace

std::optional<ArrivalOrigin> ArrivalOrigin::parse(const wendl::Json &value)
{
    if (!value.is_object()) {
        return std::nullopt;
    }
    Field author = textField(value, "author", 1, kMaxAuthor, true);
    Field authorName = textField(value, "authorName", 0, kMaxName, true);
    Field groupId = textField(value, "groupId", 1, kMaxGroupId, false);
    Field groupName = textField(value, "groupName", 0, kMaxName, false);
    Field contentId = textField(value, "contentId", 0, kMaxContentId, false);
    if (!author.ok || !authorName.ok || !groupId.ok || !groupName.ok || !contentId.ok) {
        return std::nullopt;
    }
    // Dereferencing author and authorName is valid because a required field is ok only when it
    // holds a value; the optional fields move over as they are.
    return ArrivalOrigin{std::move(*author.value), std::move(*authorName.value), std::move(groupId.value),
                         std::move(groupName.value), std::move(contentId.value)};
}

wendl::Json ArrivalOrigin::toJson() const
{
    wendl::Json map = wendl::Json::object();
    map["author"] = wendl::utf8::encodeStd(author);
    map["authorName"] = wendl::utf8::encodeStd(authorName);
    if (groupId) {
        map["groupId"] = wendl::utf8::encodeStd(*groupId);
    }
    if (groupName) {
        map["groupName"] = wendl::utf8::encodeStd(*groupName);
    }
    if (contentId) {
        map["contentId"] = wendl::utf8::encodeStd(*contentId);
    }
    return map;
}

} // namespace wendloper
