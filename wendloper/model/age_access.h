#pragma once

namespace wendloper {

// What the age gate currently allows: still checking, a birth date is required, the user may
// use the application, the user is too young, or the age cannot be established.
enum class AgeAccess { checking, required, allowed, blocked, unavailable };

} // namespace wendloper
