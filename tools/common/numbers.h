// numbers.h -- decimal numbers in option words: digits and nothing else (header-only)
//
// A value such as -cx or -c1x is a typing error, not chapter 0 or chapter 1: atoi would take
// it silently and the run would work on something the user did not ask for. These read only
// decimal digits and say what was wrong otherwise, so that the tool can refuse the word.

#ifndef VUQ_TOOLS_COMMON_NUMBERS_H
#define VUQ_TOOLS_COMMON_NUMBERS_H

#include <cstdint>

inline constexpr int VUQ_NUMBER_OK = 0;
inline constexpr int VUQ_NUMBER_NONE = -1;     // no decimal digit where the number should start
inline constexpr int VUQ_NUMBER_TRAILING = -2; // digits, then something that is no digit
inline constexpr int VUQ_NUMBER_TOOLARGE = -3; // more than the limit

// Reads the decimal digits at p into *value and moves p past all of them.
// VUQ_NUMBER_OK; VUQ_NUMBER_NONE when no digit is at p (p and *value unchanged);
// VUQ_NUMBER_TOOLARGE when the number is above limit (*value unchanged).
inline int vuq_number_read(const char *&p, uint64_t limit, uint64_t *value)
{
    if (*p < '0' || *p > '9')
        return VUQ_NUMBER_NONE;
    uint64_t v = 0;
    bool tooLarge = false;
    for (; *p >= '0' && *p <= '9'; p++) {
        if (!tooLarge)
            v = v * 10 + uint64_t(*p - '0');
        if (v > limit)
            tooLarge = true; // keep walking so that p ends behind the digits
    }
    if (tooLarge)
        return VUQ_NUMBER_TOOLARGE;
    *value = v;
    return VUQ_NUMBER_OK;
}

// The whole text is one decimal number: digits only, no sign, no blanks, nothing behind them.
// VUQ_NUMBER_OK with *value set; VUQ_NUMBER_NONE (empty, or no digit first),
// VUQ_NUMBER_TRAILING (something after the digits) or VUQ_NUMBER_TOOLARGE (above limit).
inline int vuq_number_parse(const char *text, uint64_t limit, uint64_t *value)
{
    const char *p = text;
    uint64_t v = 0;
    int rc = vuq_number_read(p, limit, &v);
    if (rc == VUQ_NUMBER_OK && *p != '\0')
        return VUQ_NUMBER_TRAILING;
    if (rc == VUQ_NUMBER_OK)
        *value = v;
    return rc;
}

// The chapter of a -c word after the letter: decimal digits, or '-' and digits counting back
// from the last chapter ("-" alone is the last one). *countBack tells which; the results are
// those of vuq_number_parse.
inline int vuq_number_parseChapter(const char *text, uint64_t limit, bool *countBack, uint64_t *value)
{
    *countBack = *text == '-';
    if (*countBack)
        text++;
    if (*countBack && *text == '\0') {
        *value = 0;
        return VUQ_NUMBER_OK;
    }
    return vuq_number_parse(text, limit, value);
}

// The end of an error line for a result other than VUQ_NUMBER_OK, after the quoted value.
inline const char *vuq_number_problem(int result)
{
    switch (result) {
    case VUQ_NUMBER_NONE: return "is no decimal number";
    case VUQ_NUMBER_TRAILING: return "has something other than decimal digits in it";
    case VUQ_NUMBER_TOOLARGE: return "is too large";
    default: return "is not understood";
    }
}

#endif
