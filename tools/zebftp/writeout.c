/* -w, --write-out: curl's variables for a script to read after the run. The
 * format is curl's: %{name} for a value, %% for a percent sign, \n, \r and
 * \t for the control characters, "@FILE" to read the format from a file. */
#include <stdio.h>
#include <string.h>

#include "zebftp.h"

/* A format read from a file or standard input is at most this long. */
#define FORMAT_MAX 16384

static void WriteVariable(const char *name, size_t length, const WriteOutValues *values) {
#define IS(text) (length == strlen(text) && strncmp(name, text, length) == 0)
    double seconds = values->Seconds > 0 ? values->Seconds : 0;
    if (IS("response_code") || IS("http_code")) printf("%03d", (int)values->ResponseCode);
    else if (IS("size_download")) printf("%lld", (long long)values->BytesDown);
    else if (IS("size_upload")) printf("%lld", (long long)values->BytesUp);
    else if (IS("speed_download"))
        printf("%lld", seconds > 0 ? (long long)((double)values->BytesDown / seconds) : 0LL);
    else if (IS("speed_upload")) printf("%lld", seconds > 0 ? (long long)((double)values->BytesUp / seconds) : 0LL);
    else if (IS("time_total")) printf("%.6f", seconds);
    else if (IS("exitcode")) printf("%d", values->ExitCode);
    else Message("-w: unknown variable '%%{%.*s}'", (int)length, name);
#undef IS
}

static void WriteFormat(const char *format, const WriteOutValues *values) {
    for (const char *p = format; *p; ++p) {
        if (p[0] == '%' && p[1] == '%') {
            putchar('%');
            ++p;
        } else if (p[0] == '%' && p[1] == '{' && strchr(p + 2, '}')) {
            const char *end = strchr(p + 2, '}');
            WriteVariable(p + 2, (size_t)(end - p - 2), values);
            p = end;
        } else if (p[0] == '\\' && (p[1] == 'n' || p[1] == 'r' || p[1] == 't')) {
            putchar(p[1] == 'n' ? '\n' : p[1] == 'r' ? '\r' : '\t');
            ++p;
        } else if (p[0] == '\\' && p[1]) {
            /* Any other escape stays as written, both characters, as curl
             * prints it: "\\n" is a backslash pair and an n, never a line end. */
            putchar(p[0]);
            putchar(p[1]);
            ++p;
        } else {
            putchar(*p);
        }
    }
}

void WriteOut(const char *format, const WriteOutValues *values) {
    if (format[0] == '@') {
        static char text[FORMAT_MAX + 1];
        FILE *file = strcmp(format + 1, "-") == 0 ? stdin : OpenLocalStream(format + 1, "rb");
        if (!file) {
            Message("-w: cannot read the format file '%s'", format + 1);
            return;
        }
        size_t n = fread(text, 1, FORMAT_MAX, file);
        text[n] = 0;
        if (file != stdin) fclose(file);
        WriteFormat(text, values);
    } else {
        WriteFormat(format, values);
    }
    fflush(stdout);
}
