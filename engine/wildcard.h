// wildcard.h -- wildcard matching of a text against a file-name pattern ('*', '?', '[' sets)
//
// The one matcher of the system; it knows nothing of paths or case ('/' is an ordinary character,
// '*' runs over it). vuq_osdep_matchFilename lower-cases and unifies separators before calling it.

#ifndef VUQ_ENGINE_WILDCARD_H
#define VUQ_ENGINE_WILDCARD_H

// 1 when the whole text matches the whole pattern, else 0. Pattern elements: '*' any run (also
// empty), '?' one character, "[set]" / "[!set]" one character of (not of) the set, any other byte
// itself. In a set the first character (after '!') is always a member, even ']' or '-'; "x-y" is a
// range when x < y as signed bytes, otherwise its three characters are members. A set without its
// closing ']' matches nothing. Neither string is changed.
int wildcardfit(const char *pattern, const char *text);

#endif
