#pragma once

#include <QObject>

namespace wendloper {

// Stores `value` in a property's `field` and emits the object's `changed` signal when it differs.
template<typename T, typename Object, typename Signal>
void updateProperty(Object *object, T &field, const T &value, Signal changed)
{
    if (field == value) {
        return;
    }
    field = value;
    Q_EMIT(object->*changed)();
}

} // namespace wendloper
