#pragma once
// The name the service is registered under. Windows calls take it as a NUL-terminated UTF-16
// string, built for each call and released after it.
#include <string>
#include <string_view>

namespace zerlo {

inline constexpr std::string_view SERVICE_NAME = "ZerloHelperService";

// The name is ASCII, so widening each character is the UTF-16 conversion.
inline std::wstring service_name_utf16() { return std::wstring(SERVICE_NAME.begin(), SERVICE_NAME.end()); }

}  // namespace zerlo
