#pragma once
// Thai texts of dates, times and numbers: the day, the full Thai month name and the
// Buddhist-era year; times of day with the Thai "o'clock" abbreviation; prices with two
// decimals and thousands separators. formatNumber and add are also the two functions
// every page template can call.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zarvo::pages {

// Indexed by month number minus one (January first).
inline constexpr std::array<std::string_view, 12> thaiMonthNames = {
    "มกราคม",  "กุมภาพันธ์", "มีนาคม",  "เมษายน", "พฤษภาคม",  "มิถุนายน",
    "กรกฎาคม", "สิงหาคม",  "กันยายน", "ตุลาคม",  "พฤศจิกายน", "ธันวาคม",
};

// The Buddhist era counts from 543 years before the Gregorian one.
inline constexpr int kBuddhistEraOffset = 543;

// "7 มีนาคม 2568" for 7 March 2025: day without a leading zero, month name, year + 543.
// A month outside 1..12 has no name; it is written as its number instead.
std::string formatThaiDate(int year, int month, int day);

// "09:05:03 น.": 24-hour clock, two digits each.
std::string formatThaiTime(int hour, int minute, int second);

// Two decimals, correctly rounded from the double's exact value (ties to even); values of
// 1000 and more get "," between groups of three integer digits. The test is on x itself,
// so 999.995 (which rounds to 1000.00) and every negative value stay ungrouped.
// Infinities and NaN are written "+Inf", "-Inf" and "NaN".
std::string formatNumber(double x);

// a + b, wrapping around on overflow (two's complement).
std::int64_t add(std::int64_t a, std::int64_t b);

}  // namespace zarvo::pages
