#pragma once
// The rules of MS-DOS date and time words that both backends share.

#include <cstdint>

namespace zav::platform::detail {

// True when the date word (day 1-31, month 1-12, year 1980 + bits 9-15) and the time word
// (seconds / 2 in bits 0-4, minute, hour) name a real moment: the day exists in its month (29
// February only in leap years), the hour is below 24, the minute and second below 60.
constexpr bool IsValidDosDateTime(uint16_t dosDate, uint16_t dosTime) {
    const int day = dosDate & 0x1F;
    const int month = (dosDate >> 5) & 0x0F;
    const int year = 1980 + (dosDate >> 9);
    const int seconds = (dosTime & 0x1F) * 2;
    const int minute = (dosTime >> 5) & 0x3F;
    const int hour = dosTime >> 11;
    constexpr int kDaysInMonth[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1 || day > kDaysInMonth[month - 1]) return false;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month == 2 && day == 29 && !leap) return false;
    return hour <= 23 && minute <= 59 && seconds <= 59;
}

}  // namespace zav::platform::detail
