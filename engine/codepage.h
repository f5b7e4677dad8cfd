// codepage.h -- conversion of file names between the OS code page and UTF-8
//
// One byte-to-Unicode table per supported code page (ISO-8859-1, ISO-8859-15, US-ASCII, CP437,
// CP850, CP1252 (also for CP1004), UTF-8); vuq_utf8_inittables selects the table of the running
// system once at start-up. With the UTF-8 table each name byte is one character of the same value,
// so every name, invalid UTF-8 included, comes back byte for byte. A character the OS code page
// cannot hold is written as a name escape: a run of such characters becomes "_" followed by
// "%<hex code point>" for each, and the next normal character gets a leading "_".

#ifndef VUQ_ENGINE_CODEPAGE_H
#define VUQ_ENGINE_CODEPAGE_H

// Select the table for the OS code page text. The text is changed in place: ASCII letters are
// upper-cased and it is ended at its first '@'. The code set is the part after the first '.'
// ("de_DE.ISO-8859-15@euro" gives "ISO-8859-15"). An unknown code set prints the two warning lines
// and leaves no table active. A null text ends the program with exit status -7.
void vuq_utf8_inittables(char *codepage);

// The code page of the names in the archive: "UTF-8" when a table is active, else the code set
// (the module's own text, not a copy).
char *vuq_utf8_getConvertedCP();

// A new UTF-8 string (release with vuq_free) for a name in the OS code page, or null when no table
// is active. A byte without a character in the table stands for the code point of its own value.
char *vuq_utf8_createStringUTF8(const char *name);

// A new string in the OS code page (release with vuq_free) for a UTF-8 name, with name escapes for
// missing characters, or null when no table is active. Decoding never reads past the terminator:
// an incomplete multi-byte sequence at the end is taken byte by byte.
char *vuq_utf8_createStringCP(const char *utf8);

#endif
