// output.h -- standard output written in batches when no one watches it on a terminal
//
// Every tool prints a line or two per file and flushes them at once, so that a terminal shows
// where the run stands. Into a file or a pipe, that costs one write per file: with many small
// files, more than the work itself. Held back here, the lines go out when 64 KiB are together
// or 0.1 s after the previous write, whichever comes first, at every prompt, before anything
// goes to standard error (so that the two streams keep their order where they meet), and at
// the end. A terminal still gets every line as it is printed.

#ifndef VUQ_ENGINE_OUTPUT_H
#define VUQ_ENGINE_OUTPUT_H

// When standard output is no terminal, replaces stdout and stderr by streams that work as above
// (stderr unbuffered, written to descriptor 2 as before, after what stdout holds). Call it before
// anything is printed; a second call, or one on a terminal, changes nothing. Without the memory
// for the streams, the output stays as it was.
void vuq_out_holdStandardOutput();

// Writes whatever standard output holds. 0 when everything given to it so far was written, -1
// when some of it could not be (the bytes that failed are dropped; the failure stays reported).
int vuq_out_flush();

#endif
