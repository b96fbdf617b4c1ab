/*
 * Writes the current UTC time as the fixed-width text of an HTTP date, without locale or heap use.
 * Each thread keeps its own text and the second it was made for, so no lock is needed and the
 * formatting runs again only when the second changes. That next run overwrites the same buffer,
 * which earlier views still point to.
 */
#include "service/hub/routes/http_date.h"

#include <chrono>
#include <cstdint>

namespace zerlo {
namespace {

// Writes exactly two digits, with a leading zero; a value above 99 would give a character that is
// not a digit.
void put2(char* out, unsigned value) noexcept {
    out[0] = static_cast<char>('0' + value / 10);
    out[1] = static_cast<char>('0' + value % 10);
}

void format_date(std::int64_t seconds, char* out) noexcept {
    static constexpr char days[] = "ThuFriSatSunMonTueWed";  // 1970-01-01 was a Thursday
    static constexpr char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    std::int64_t day_count = seconds / 86400;
    auto second_of_day = static_cast<unsigned>(seconds % 86400);
    const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{day_count}}};
    // Day 0 is a Thursday, the first name in the table: day 3, 4 January 1970, gives index 3 and
    // the letters from offset 9, Sun.
    const auto weekday = static_cast<unsigned>(day_count % 7);
    const auto year = static_cast<unsigned>(static_cast<int>(date.year()));
    const unsigned month = static_cast<unsigned>(date.month());
    const unsigned day = static_cast<unsigned>(date.day());
    out[0] = days[weekday * 3];
    out[1] = days[weekday * 3 + 1];
    out[2] = days[weekday * 3 + 2];
    out[3] = ',';
    out[4] = ' ';
    put2(out + 5, day);
    out[7] = ' ';
    out[8] = months[(month - 1) * 3];
    out[9] = months[(month - 1) * 3 + 1];
    out[10] = months[(month - 1) * 3 + 2];
    out[11] = ' ';
    // The year goes out in two halves, 2024 as 20 and 24.
    put2(out + 12, year / 100 % 100);
    put2(out + 14, year % 100);
    out[16] = ' ';
    put2(out + 17, second_of_day / 3600);
    out[19] = ':';
    put2(out + 20, second_of_day / 60 % 60);
    out[22] = ':';
    put2(out + 23, second_of_day % 60);
    out[25] = ' ';
    out[26] = 'G';
    out[27] = 'M';
    out[28] = 'T';
}

}  // namespace

std::string_view http_date_now() noexcept {
    thread_local std::int64_t cached_second = -1;
    thread_local char text[HTTP_DATE_LENGTH];
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (now != cached_second) {
        format_date(now, text);
        cached_second = now;
    }
    return {text, HTTP_DATE_LENGTH};
}

}  // namespace zerlo
