/*
 * Converts JSON values into typed record fields and back. The require functions look up a key,
 * check the value's type and pass the caller's own message to fail, which throws, so a caller
 * receives either a complete field or an exception. The write functions mirror them, and the set
 * helpers at the end filter and compare id lists through hash lookups. No state is shared between
 * calls.
 */
#include "model/sos_record_fields.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "core/utf8.h"

#include <QSet>

namespace wendloper::sosfields {

void fail(const char *message)
{
    wendl::raise<wendl::FormatError>(message);
}

bool isBlank(const QString &text)
{
    // Trimming strips whitespace from both ends, so a text of spaces alone is as blank as an empty
    // one.
    return text.trimmed().isEmpty();
}

qsizetype utf8Bytes(const QString &text)
{
    return wendl::utf8Length(text);
}

std::optional<QString> text(const wendl::Json *value)
{
    // A null pointer stands for an absent field, so the result of a field lookup can be passed in
    // unchecked.
    if (!value || !value->is_string()) {
        return std::nullopt;
    }
    return wendl::utf8::decode(value->get_ref<const std::string &>());
}

QString requireText(const wendl::Json &map, const char *key, const char *error)
{
    std::optional<QString> value = text(wendl::json::field(map, key));
    if (!value) {
        fail(error);
    }
    // Dereferencing is valid here because fail never returns.
    return *value;
}

std::optional<wendl::Timestamp> readTime(const QString &text)
{
    // For example, 9999-12-31T23:30:00-01:00 falls in the year 10000 in UTC, so it gives none.
    const std::optional<wendl::Timestamp> time = wendl::Timestamp::parseIso(text);
    // A time whose UTC form leaves the four-digit years could not be read back once written.
    if (!time || !wendl::Timestamp::parseIso(time->toIsoUtc())) {
        return std::nullopt;
    }
    return time;
}

wendl::Timestamp requireTime(const wendl::Json &map, const char *key, const char *error)
{
    const std::optional<wendl::Timestamp> time = readTime(requireText(map, key, error));
    if (!time) {
        fail(error);
    }
    return *time;
}

IdSet requireSet(const wendl::Json &map, const char *key, const char *error)
{
    const wendl::Json *value = wendl::json::field(map, key);
    if (!value || !value->is_array()) {
        fail(error);
    }
    IdSet set;
    // The list keeps the order while this hash set finds repeats without rescanning it. A repeat
    // is an error, not merged: a, b, a fails at the third entry.
    QSet<QString> seen;
    set.reserve(qsizetype(value->size()));
    for (const wendl::Json &entry : *value) {
        std::optional<QString> member = text(&entry);
        if (!member || seen.contains(*member)) {
            fail(error);
        }
        seen.insert(*member);
        set.append(*member);
    }
    return set;
}

TextMap requireTextMap(const wendl::Json &map, const char *key, const char *error)
{
    const wendl::Json *value = wendl::json::field(map, key);
    if (!value || !value->is_object()) {
        fail(error);
    }
    TextMap out;
    out.reserve(value->size());
    for (auto it = value->begin(); it != value->end(); ++it) {
        std::optional<QString> entry = text(&it.value());
        if (!entry) {
            fail(error);
        }
        out.insert_or_assign(wendl::utf8::decode(it.key()), *entry);
    }
    return out;
}

bool requireBool(const wendl::Json &map, const char *key, const char *error)
{
    const std::optional<bool> value = wendl::json::boolField(map, key);
    if (!value) {
        fail(error);
    }
    return *value;
}

wendl::Json textJson(const QString &text)
{
    return wendl::utf8::encodeStd(text);
}

wendl::Json setJson(const IdSet &set)
{
    wendl::Json list = wendl::Json::array();
    for (const QString &member : set) {
        list.push_back(textJson(member));
    }
    return list;
}

wendl::Json mapJson(const TextMap &map)
{
    // The map's keys are distinct, so each entry is appended without the object's linear search
    // for an equal key, which made a large map quadratic to write.
    wendl::Json out = wendl::Json::object();
    // Refers to the storage inside `out`, so the appended entries become part of the returned
    // object.
    auto &entries = static_cast<wendl::Json::object_t::Container &>(out.get_ref<wendl::Json::object_t &>());
    entries.reserve(map.size());
    for (const auto &[key, value] : map) {
        entries.emplace_back(wendl::utf8::encodeStd(key), textJson(value));
    }
    return out;
}

bool within(const IdSet &set, const QSet<QString> &keys)
{
    // An empty `set` is within any `keys`.
    for (const QString &member : set) {
        if (!keys.contains(member)) {
            return false;
        }
    }
    return true;
}

bool disjoint(const IdSet &a, const IdSet &b)
{
    const QSet<QString> first(a.begin(), a.end());
    for (const QString &member : b) {
        if (first.contains(member)) {
            return false;
        }
    }
    return true;
}

IdSet limited(const IdSet &set, const QSet<QString> &kept)
{
    // The result follows the order of `set`: c, a, b limited to b and c gives c, b. Members found
    // only in `kept` are not added.
    IdSet out;
    for (const QString &member : set) {
        if (kept.contains(member)) {
            out.append(member);
        }
    }
    return out;
}

TextMap limited(const TextMap &map, const QSet<QString> &kept)
{
    TextMap out;
    for (const auto &[key, value] : map) {
        if (kept.contains(key)) {
            out.insert_or_assign(key, value);
        }
    }
    return out;
}

} // namespace wendloper::sosfields
