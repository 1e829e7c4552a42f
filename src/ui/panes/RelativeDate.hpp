#pragma once

#include <string>

namespace brivel::ui {

// How far `dateSeconds` lies from `nowSeconds` (both seconds since 1970), in the words of
// `locale` (an ICU locale name such as "en_US"): "now", "3 hours ago", "yesterday", "in 2 days".
// The unit is the largest of seconds, minutes, hours, days, weeks, months and years that the
// distance reaches, counted in whole units; names replace numbers where the language has them.
// Empty when the locale has no data or a time is not a finite number.
std::string relativeDatePhrase(double dateSeconds, double nowSeconds, const std::string& locale);

// The same for the user's locale and the current time.
std::string relativeDatePhrase(double dateSeconds);

}  // namespace brivel::ui
