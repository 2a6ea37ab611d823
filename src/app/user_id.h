#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace velkin::app {

// A new user ID for the App prefix `prefix` at time `t`: the prefix, the last
// digit of the year, month and day (two digits each) in the fixed +08:00 zone
// of Asia/Shanghai, then six random digits. "ab61213042817" is 2026-12-13.
// Throws base::Error "App prefix requires 2 or 3 lowercase letters" for a
// prefix outside ^[a-z]{2,3}$, and the random source's base::Error when it
// fails. Thread-safe.
std::string NewUserID(std::string_view prefix, std::chrono::system_clock::time_point t);

// The shape of NewUserID, so that tests can substitute the generator.
using UserIDGenerator =
    std::function<std::string(std::string_view prefix, std::chrono::system_clock::time_point t)>;

}  // namespace velkin::app
