#include "ui/panes/RelativeDate.hpp"

#include <QLocale>

#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/unistr.h>

#include <array>
#include <chrono>
#include <cmath>

namespace brivel::ui {
namespace {

struct Step {
    double seconds;
    URelativeDateTimeUnit unit;
};

// Calendar months and years on average (the Gregorian 400-year cycle), so that 30 days are
// still weeks and 364 days still months.
constexpr double day = 86400;
constexpr double year = 365.2425 * day;
constexpr std::array<Step, 7> ladder{{
    {year, UDAT_REL_UNIT_YEAR},
    {year / 12, UDAT_REL_UNIT_MONTH},
    {7 * day, UDAT_REL_UNIT_WEEK},
    {day, UDAT_REL_UNIT_DAY},
    {3600, UDAT_REL_UNIT_HOUR},
    {60, UDAT_REL_UNIT_MINUTE},
    {1, UDAT_REL_UNIT_SECOND},
}};

}  // namespace

std::string relativeDatePhrase(double dateSeconds, double nowSeconds, const std::string& locale) {
    const double distance = dateSeconds - nowSeconds;
    if (!std::isfinite(distance)) return {};
    Step step = ladder.back();
    for (const auto& candidate : ladder) {
        if (std::fabs(distance) >= candidate.seconds) {
            step = candidate;
            break;
        }
    }
    // Whole units towards zero; + 0.0 turns a negative zero into "now" rather than "0 seconds ago".
    const double count = std::trunc(distance / step.seconds) + 0.0;

    UErrorCode status = U_ZERO_ERROR;
    icu::RelativeDateTimeFormatter formatter(icu::Locale(locale.c_str()), nullptr, UDAT_STYLE_LONG,
                                             UDISPCTX_CAPITALIZATION_NONE, status);
    if (U_FAILURE(status)) return {};
    icu::UnicodeString phrase;
    formatter.format(count, step.unit, phrase, status);
    if (U_FAILURE(status)) return {};
    std::string out;
    phrase.toUTF8String(out);
    return out;
}

std::string relativeDatePhrase(double dateSeconds) {
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    return relativeDatePhrase(dateSeconds, now, QLocale().name().toStdString());
}

}  // namespace brivel::ui
