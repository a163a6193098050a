#pragma once

// Reading helpers shared by the SOS records: every failure throws the record's own FormatError.

#include "core/json.h"
#include "core/ordered_map.h"
#include "core/timestamp.h"

#include <QString>
#include <QSet>
#include <QStringList>

#include <optional>

namespace wendloper::sosfields {

// A set kept in the order its members were added.
using IdSet = QStringList;
using TextMap = wendl::OrderedMap<QString, QString>;

[[noreturn]] void fail(const char *message);

bool isBlank(const QString &text);
qsizetype utf8Bytes(const QString &text);

// The text of a string value, or none.
std::optional<QString> text(const wendl::Json *value);
// The text field, or the error.
QString requireText(const wendl::Json &map, const char *key, const char *error);
// An ISO-8601 time whose UTC form reads back; none otherwise.
std::optional<wendl::Timestamp> readTime(const QString &text);
// An ISO-8601 text field, or the error.
wendl::Timestamp requireTime(const wendl::Json &map, const char *key, const char *error);
// A list of distinct texts, or the error.
IdSet requireSet(const wendl::Json &map, const char *key, const char *error);
// A map of texts to texts, or the error.
TextMap requireTextMap(const wendl::Json &map, const char *key, const char *error);
// A boolean field, or the error.
bool requireBool(const wendl::Json &map, const char *key, const char *error);

wendl::Json setJson(const IdSet &set);
wendl::Json mapJson(const TextMap &map);
wendl::Json textJson(const QString &text);

// Whether every member of `set` is a key of `keys`.
bool within(const IdSet &set, const QSet<QString> &keys);
bool disjoint(const IdSet &a, const IdSet &b);
// `set` without the members that are not in `kept`.
IdSet limited(const IdSet &set, const QSet<QString> &kept);
TextMap limited(const TextMap &map, const QSet<QString> &kept);

} // namespace wendloper::sosfields
