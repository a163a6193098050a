#pragma once

// Values and replies of the method channels between the runner and the app library, in standard
// C++ so that both sides (and the runner's Qt-free core) share one declaration.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace wendloper::host {

struct ChannelValue;
// A byte string, apart from UTF-8 text.
struct ChannelBytes {
    std::vector<std::uint8_t> data;
    friend bool operator==(const ChannelBytes &, const ChannelBytes &) = default;
};
using ChannelList = std::vector<ChannelValue>;
using ChannelMap = std::map<std::string, ChannelValue>;

// null, bool, 64-bit integer, double, UTF-8 text, list, string-keyed map, bytes.
struct ChannelValue {
    using Storage =
        std::variant<std::monostate, bool, std::int64_t, double, std::string, ChannelList, ChannelMap, ChannelBytes>;
    Storage storage;

    ChannelValue() = default;
    ChannelValue(std::nullptr_t) {}
    ChannelValue(bool value) : storage(value) {}
    ChannelValue(int value) : storage(std::int64_t{value}) {}
    ChannelValue(std::int64_t value) : storage(value) {}
    ChannelValue(double value) : storage(value) {}
    ChannelValue(const char *value) : storage(std::string(value)) {}
    ChannelValue(std::string value) : storage(std::move(value)) {}
    ChannelValue(ChannelList value) : storage(std::move(value)) {}
    ChannelValue(ChannelMap value) : storage(std::move(value)) {}
    ChannelValue(ChannelBytes value) : storage(std::move(value)) {}

    bool isNull() const { return std::holds_alternative<std::monostate>(storage); }
    template <typename T> const T *as() const { return std::get_if<T>(&storage); }
    // The entry `key` of a map value; null when this is no map or has no such key.
    const ChannelValue *find(const std::string &key) const
    {
        const auto *map = as<ChannelMap>();
        if (!map) {
            return nullptr;
        }
        const auto it = map->find(key);
        return it == map->end() ? nullptr : &it->second;
    }
    friend bool operator==(const ChannelValue &, const ChannelValue &) = default;
};

// One answer to a call: a value, an error (code and message) or "not implemented".
struct ChannelReply {
    enum class Kind { Success, Error, NotImplemented };
    Kind kind = Kind::NotImplemented;
    ChannelValue value;
    std::string code;
    std::string message;

    static ChannelReply success(ChannelValue value) { return {Kind::Success, std::move(value), {}, {}}; }
    static ChannelReply error(std::string code, std::string message)
    {
        return {Kind::Error, {}, std::move(code), std::move(message)};
    }
    static ChannelReply notImplemented() { return {}; }
    friend bool operator==(const ChannelReply &, const ChannelReply &) = default;
};

} // namespace wendloper::host

#include <functional>

namespace wendloper::host {

// The runner's end of the channels, handed to the app library: calls to the channels the runner
// answers, and the way the runner's own calls reach the application.
class HostMessenger {
public:
    using Reply = std::function<void(ChannelReply)>;
    using ApplicationSink =
        std::function<void(const std::string &channel, const std::string &method, const ChannelValue &arguments)>;

    virtual ~HostMessenger() = default;
    // The channels the runner answers.
    virtual std::vector<std::string> nativeChannels() const = 0;
    // Calls the runner; it answers through `reply`, once, before returning (a call that gets no
    // answer, as one from another thread, never calls it).
    virtual void callNative(const std::string &channel, const std::string &method, const ChannelValue &arguments,
                            const Reply &reply) = 0;
    // Where the runner's calls to the application go; an empty sink drops them.
    virtual void setApplicationSink(ApplicationSink sink) = 0;
};

} // namespace wendloper::host
