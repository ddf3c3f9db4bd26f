// Writing the channel's debug log and the library-wide trace. Each line is
// formatted (at most 1024 bytes) and written with one file write; nothing is
// buffered. While a log is closed nothing is formatted at all, so the hot
// paths pay only the test of the handle.
#pragma once

#include <atomic>
#include <cstdint>

struct Channel;

// The handle of the log opened last by any channel; 0 = no trace. Changed,
// and written to, only under LibraryLock (see log.cpp); atomic so that the
// test for "no trace" needs no lock.
extern std::atomic<int32_t> TraceFile;

// A formatted line into the channel's LogFile (via LogLine), when it is open.
void LogLine(Channel *channel, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
// A text as it is (up to its zero, at most 8192 bytes), when the log is open.
void LogText(Channel *channel, const char *text);
// Exactly length bytes, when the log is open.
void LogBytes(Channel *channel, const void *data, uint32_t length);

// A formatted trace line into TraceFile, when it is open.
void TraceLine(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
void TraceBytes(const void *data, uint32_t length);

// "ZEB Win32 Version 2.3.0 Build 8\r\n"
void LogVersionLine(Channel *channel);

// Opens the log file for a channel (create or truncate); a log the channel
// had open is closed first. Returns the handle or -1.
int32_t OpenLog(Channel *channel, const char *path);
// Closes the channel's log; TraceFile is cleared too.
void CloseLog(Channel *channel);

// zebSetString codes 20 (open the log) and 21 (write a line into it).
int32_t LogSetString(Channel *channel, int32_t code, const char *text);

// Number of LF characters in text up to its zero.
int32_t CountLines(const char *text);
