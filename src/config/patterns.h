#pragma once

#include <string_view>

namespace velkin::config {

// Hand-written forms of the configuration's name patterns.
bool is_app_id(std::string_view s);                   // ^[a-z0-9][a-z0-9_-]{0,63}$
bool is_prefix(std::string_view s);                   // ^[a-z]{2,3}$
bool is_feature_name(std::string_view s);             // ^[a-z][a-z0-9_]{0,63}$
bool is_miniapp_id(std::string_view s);               // ^[A-Za-z0-9_-]{1,128}$
bool is_wechat_app_id(std::string_view s);            // ^wx[A-Za-z0-9]{8,64}$
bool is_login_name(std::string_view s);               // ^[A-Za-z0-9_]{4,32}$
bool is_operation_id(std::string_view s);             // ^[a-zA-Z0-9:_-]{1,128}$
bool is_digits(std::string_view s, std::size_t max);  // ^[0-9]{1,max}$
// Whether `s` starts or ends with Unicode white space.
bool has_outer_space(std::string_view s);
// Whether `s` is empty or only Unicode white space.
bool is_blank(std::string_view s);

}  // namespace velkin::config
