/*
 * Turns the radio's values into JSON and back through small matching functions: what text, hex,
 * list and gattService write, textOf, bytesOf, listOf and gattServiceOf read. The larger ones are
 * built from the smaller, and line makes a finished value into bytes for the socket. A text, flag
 * or number that cannot be had from its field reads as empty, false or zero, so the caller cannot
 * tell it from a real one. Field names are spelled out in writer and reader alike and must change
 * together.
 */
#pragma once

// The lines of the radio shared between processes over a Unix socket, as both of its sides write
// and read them: JSON, bytes as hex.
//
//   call:   {"id": n, "call": "connectDevice", "args": {...}}
//   answer: {"id": n, "result": ...} or {"id": n, "error": {"code": text, "message": text}}
//   signal: {"event": "characteristicValue", ...}; "write" is a remote central's write, which the
//           host accepts and the program's write handler then reads.

#include "platform/ble_plugin.h"

#include "core/json.h"

namespace wendloper::platform::ble_wire {

using wendl::Json;

using wendl::Json;

inline Json text(const QString &value)
{
    return wendl::json::fromString(value);
}
inline QString textOf(const Json &map, const char *key)
{
    return wendl::json::textField(map, key).value_or(QString());
}
inline Json hex(const QByteArray &bytes)
{
    return text(QString::fromLatin1(bytes.toHex()));
}
// fromHex skips characters that are not hex digits, so damaged text gives different bytes and no
// error. A field holding "01ff" gives the two bytes 0x01 and 0xFF.
inline QByteArray bytesOf(const Json &map, const char *key)
{
    return QByteArray::fromHex(textOf(map, key).toLatin1());
}
inline Json list(const QStringList &values)
{
    Json out = Json::array();
    for (const QString &value : values) {
        out.push_back(text(value));
    }
    return out;
}
// Takes the value itself, not a map and a key. Anything but an array, null included, gives an
// empty list.
inline QStringList listOf(const Json &value)
{
    QStringList out;
    if (value.is_array()) {
        for (const Json &item : value) {
            out.append(wendl::json::toQString(item));
        }
    }
    return out;
}
inline bool flag(const Json &map, const char *key)
{
    return wendl::json::boolField(map, key).value_or(false);
}
// Narrows to int, so the field must fit one.
inline int number(const Json &map, const char *key)
{
    return int(wendl::json::intField(map, key).value_or(0));
}
// No value is written as null, which optionalIntOf reads back as no value; 0 stays a value of its
// own.
inline Json optionalInt(const std::optional<int> &value)
{
    return value ? Json(*value) : Json();
}
// A number written with a fraction, such as 23.0, is not an integer here and reads as no value.
inline std::optional<int> optionalIntOf(const Json &value)
{
    return value.is_number_integer() ? std::optional<int>(value.get<int>()) : std::nullopt;
}

inline Json characteristic(const BleGattCharacteristic &c)
{
    return Json{{"uuid", text(c.uuid)},     {"write", c.write},          {"writeWithoutResponse", c.writeWithoutResponse},
                {"notify", c.notify},       {"writeable", c.writeable}};
}
inline Json gattService(const BleGattService &service)
{
    Json characteristics = Json::array();
    for (const BleGattCharacteristic &c : service.characteristics) {
        characteristics.push_back(characteristic(c));
    }
    return Json{{"uuid", text(service.uuid)}, {"primary", service.primary}, {"characteristics", characteristics}};
}
inline BleGattService gattServiceOf(const Json &json)
{
    BleGattService service{textOf(json, "uuid"), flag(json, "primary"), {}};
    // Without this field the service comes back with no characteristics.
    for (const Json &c : json.value("characteristics", Json::array())) {
        // Filled by position: the order must match the struct's members, and two swapped flags
        // would still compile.
        service.characteristics.push_back(BleGattCharacteristic{textOf(c, "uuid"), flag(c, "write"),
                                                                flag(c, "writeWithoutResponse"), flag(c, "notify"),
                                                                flag(c, "writeable")});
    }
    return service;
}
// Unlike gattService, this form carries neither "primary" nor "writeable".
inline Json serviceInfo(const BleServiceInfo &service)
{
    Json characteristics = Json::array();
    for (const BleCharacteristicInfo &c : service.characteristics) {
        characteristics.push_back(Json{{"uuid", text(c.uuid)},
                                       {"write", c.write},
                                       {"writeWithoutResponse", c.writeWithoutResponse},
                                       {"notify", c.notify}});
    }
    return Json{{"uuid", text(service.uuid)}, {"characteristics", characteristics}};
}
inline BleServiceInfo serviceInfoOf(const Json &json)
{
    BleServiceInfo service{textOf(json, "uuid"), {}};
    for (const Json &c : json.value("characteristics", Json::array())) {
        service.characteristics.push_back(BleCharacteristicInfo{textOf(c, "uuid"), flag(c, "write"),
                                                                flag(c, "writeWithoutResponse"), flag(c, "notify")});
    }
    return service;
}

// A line's bytes: the JSON text and its newline.
inline QByteArray line(const Json &value)
{
    // The newline is what ends a message, so the JSON text must not contain a raw one.
    QByteArray out = wendl::json::write(value);
    out.append('\n');
    return out;
}


} // namespace wendloper::platform::ble_wire
