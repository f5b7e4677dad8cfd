// wildcard.cpp -- wildcardfit and its two steps for sets and asterisks

#include "engine/wildcard.h"

namespace {

// The two steps of wildcardfit; each moves both positions.
// set: pattern just behind '[', text on a character; leaves the pattern on the closing ']' (or on
// the terminator when there is none: result 0).
int set(const char *&pattern, const char *&text);
// asterisk: pattern on the '*'; leaves both where the last attempt started.
int asterisk(const char *&pattern, const char *&text);

} // namespace

int wildcardfit(const char *pattern, const char *text)
{
    int fit = 1;
    while (*pattern != '\0' && fit == 1 && *text != '\0') {
        switch (*pattern) {
        case '[':
            ++pattern;
            fit = set(pattern, text);
            // An unterminated set leaves the pattern on its terminator: nothing more to match.
            if (*pattern == '\0')
                return 0;
            break;
        case '?':
            ++text;
            break;
        case '*':
            fit = asterisk(pattern, text);
            // asterisk leaves the pattern on the element after the stars; compensate the step below.
            --pattern;
            break;
        default:
            fit = (*pattern == *text) ? 1 : 0;
            ++text;
        }
        ++pattern;
    }
    // The text is used up here (or fit is 0): trailing stars match the empty rest.
    while (*pattern == '*' && fit == 1)
        ++pattern;
    return (fit == 1 && *text == '\0' && *pattern == '\0') ? 1 : 0;
}

namespace {

int set(const char *&pattern, const char *&text)
{
    int fit = 0;
    int negation = 0;
    int atBeginning = 1;
    if (*pattern == '!') {
        negation = 1;
        ++pattern;
    }
    while (*pattern != ']' || atBeginning == 1) {
        if (*pattern == '\0')
            return 0; // no closing ']'
        if (fit == 0) {
            // Ranges compare as signed bytes, as the matcher always did.
            signed char cur = (signed char)*pattern;
            // A '-' just before the terminator is no range: its end would be the terminator,
            // which a byte from 0x80 up would take as a member (and step past it).
            if (cur == '-' && atBeginning == 0 && pattern[1] != ']' && pattern[1] != '\0' &&
                (signed char)pattern[-1] < (signed char)pattern[1]) {
                signed char t = (signed char)*text;
                if (t >= (signed char)pattern[-1] && t <= (signed char)pattern[1]) {
                    fit = 1;
                    ++pattern; // step over the range's end
                }
            } else if (*pattern == *text) {
                fit = 1;
            }
        }
        ++pattern;
        atBeginning = 0;
    }
    if (negation == 1)
        fit = 1 - fit;
    if (fit == 1)
        ++text;
    return fit;
}

int asterisk(const char *&pattern, const char *&text)
{
    int fit = 1;
    ++pattern;
    while (*text != '\0' && (*pattern == '?' || *pattern == '*')) {
        if (*pattern == '?')
            ++text;
        ++pattern;
    }
    while (*pattern == '*')
        ++pattern;
    if (*text == '\0')
        return *pattern == '\0' ? 1 : 0;
    if (wildcardfit(pattern, text) == 0) {
        do {
            ++text;
            // Skip to the next text character that can start the rest of the pattern.
            while (*pattern != *text && *pattern != '[' && *text != '\0')
                ++text;
            if (*text == '\0') {
                fit = 0;
                break;
            }
        } while (wildcardfit(pattern, text) == 0);
    }
    if (*text == '\0' && *pattern == '\0')
        fit = 1;
    return fit;
}

} // namespace
