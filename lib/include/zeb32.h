/*
 * zeb32 — FTP client library with a plain C interface.
 *
 * Every function takes 32-bit arguments and returns a signed 32-bit result:
 * 0 or a positive count or handle on success, a negative error code on
 * failure (ZEB_... below, or a negated Windows Sockets error number such as
 * -10061 for a refused connection). zebErrorText gives the text of any code.
 *
 * On Win32 the functions use the __stdcall convention and are exported from
 * ZEB32.DLL under their plain names; on POSIX they are ordinary C functions
 * of libzeb32.so.
 */
#ifndef ZEB32_H
#define ZEB32_H

#include <stdint.h>

#if defined(_WIN32)
#define ZEBAPI __stdcall
#else
#define ZEBAPI
#endif

#if defined(ZEB_BUILDING_LIBRARY) && !defined(_WIN32)
#define ZEBEXPORT __attribute__((visibility("default")))
#else
#define ZEBEXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Error codes ------------------------------------------------------ */
#define ZEB_SOCKET_CLOSED (-1)        /* "Socket has been closed." */
#define ZEB_ALREADY_ATTACHED (-3)     /* "Already attached." */
#define ZEB_BAD_STATUS_FLAG (-4)      /* "Bad status flag passed to zebStatus." */
#define ZEB_NO_MEMORY (-5)            /* "Cannot allocate memory." */
#define ZEB_CANNOT_COMPLY (-6)        /* "Cannot comply" */
#define ZEB_NO_SOCKET (-7)            /* "Cannot create socket." */
#define ZEB_BAD_CHANNEL (-8)          /* "Channel out of range." */
#define ZEB_CONNECT_ERROR (-9)        /* "Error attempting to connect." */
#define ZEB_INVALID_SOCKET (-10)      /* "Invalid socket." */
#define ZEB_WINSOCK_BLOCKING (-11)    /* "WINSOCK is currently blocking." */
#define ZEB_NO_HOST_NAME (-12)        /* "No host name." */
#define ZEB_NO_SERVER (-13)           /* "Cannot find FTP server." */
#define ZEB_NO_SOCKADDR (-14)         /* "No available sockaddr structures." */
#define ZEB_NOT_ATTACHED (-15)        /* "Must call zebAttach first." */
#define ZEB_BAD_SERVER_NAME (-16)     /* "Illegal chars in server name." */
#define ZEB_NO_PASSWORD (-17)         /* "PASSWORD not specified." */
#define ZEB_SERVER_ERROR (-18)        /* "FTP server returned error." */
#define ZEB_NO_SERVER_NAME (-19)      /* "SERVER not specified." */
#define ZEB_READ_ERROR (-20)          /* "Socket read error." */
#define ZEB_WRITE_ERROR (-21)         /* "Socket write error." */
#define ZEB_TIMEOUT (-22)             /* "Socket timed out." */
#define ZEB_NO_USER (-23)             /* "USER name not specified." */
#define ZEB_BAD_MODE (-24)            /* "Must specify 'A' or 'B' for mode." */
#define ZEB_LISTEN_ERROR (-25)        /* "Listen error." */
#define ZEB_NO_LISTEN_RESPONSE (-26)  /* "No response on listener socket." */
#define ZEB_ACCEPT_TIMEOUT (-27)      /* "Timed out waiting for accept." */
#define ZEB_FILE_OPEN_ERROR (-28)     /* "Cannot open file." */
#define ZEB_FILE_WRITE_ERROR (-29)    /* a local file could not be written (no text) */
#define ZEB_NO_PASV_PORT (-30)        /* "Cannot find PASV port." */
#define ZEB_NOT_COMPLETED (-31)       /* "LIST/GET/PUT not completed." */
#define ZEB_LIST_OVERFLOW (-32)       /* "List buffer has overflowed." */
#define ZEB_REPLY_TOO_LONG (-33)      /* "Reply from FTP server too long." */
#define ZEB_BAD_REPLY (-34)           /* "Bad reply from FTP server." */
/* A text argument was refused and nothing was sent: longer than its limit
 * (64 characters for server, user and password; 255 for names and
 * directories; 253 for a raw command), or more text after a CR or LF. One
 * line end at the very end (CR LF, CR or LF) is accepted and cut off. */
#define ZEB_BAD_TEXT (-35)            /* "Text too long, or more after a line end." */
#define ZEB_LIBRARY_BUSY (-36)        /* "Library in use by another call." zebRelease while a call
                                         of another thread runs; zebAttach/zebRelease while the
                                         other of them runs on another thread */
/* TLS (our own codes; see ZEB_SET_TLS_MODE). */
#define ZEB_TLS_REFUSED (-40) /* "TLS required, but the server refused AUTH TLS." */
#define ZEB_TLS_HANDSHAKE (-41) /* "TLS handshake failed." */
#define ZEB_TLS_CERT_EXPIRED (-42) /* "TLS: the server's certificate has expired or is not yet valid." */
#define ZEB_TLS_CERT_UNTRUSTED (-43) /* "TLS: the server's certificate comes from an unknown issuer." */
#define ZEB_TLS_CERT_NAME (-44) /* "TLS: the server's certificate is for another host name." */
#define ZEB_TLS_CERT_INVALID (-45) /* "TLS: the server's certificate is not valid." */
#define ZEB_TLS_TRUNCATED (-46) /* "TLS: the data connection ended without close_notify (truncated)." */
#define ZEB_TLS_NO_MEMORY (-47) /* "TLS: cannot allocate the TLS records." */
#define ZEB_TLS_CA_ERROR (-48) /* "TLS: cannot load the CA file or directory." */
#define ZEB_TLS_ERROR (-49) /* "TLS: failure on an established connection." */

/* ---- zebSetInteger codes --------------------------------------------- */
#define ZEB_SET_CONNECT_WAIT 1       /* ms, library-wide, default 60000 */
#define ZEB_SET_STATE_DELAY 2        /* ms, library-wide, default 0 */
#define ZEB_SET_RESPONSE_WAIT 3      /* ms, library-wide, default 60000 */
#define ZEB_SET_BLOCK_DELAY 4        /* ms, library-wide, default 0 */
#define ZEB_SET_BLOCK_WAIT 5         /* ms, library-wide, default 60000 */
#define ZEB_SET_AUTO_CALL 6          /* channel: 1 blocking, 0 caller drives zebDriver */
#define ZEB_SET_SLEEP_TIME 8         /* ms, library-wide, default 10 */
#define ZEB_SET_SERVER_PORT 9        /* channel: control port, default 21 */
#define ZEB_SET_CLOSE_DELAY 10       /* ms, library-wide, default 50 */
#define ZEB_SET_BLOCK_SIZE 11        /* bytes, library-wide, 128..8192, default 1024 */
#define ZEB_SET_PASSIVE_MODE 12      /* channel: 1 PASV, 0 PORT (default) */
#define ZEB_SET_DATA_CONNECT_WAIT 13 /* ms, library-wide, default 25000 */
#define ZEB_SET_ADDRESS_CHOICE 14    /* library-wide, 0..7, default 0 */
#define ZEB_SET_APPEND_FLAG 15       /* channel: one-shot resume / append */
#define ZEB_SET_DATA_PORT 16         /* channel: next active port to offer, 1..65535 (else -6) */
#define ZEB_SET_NAME_SEPARATOR 17    /* library-wide character, default ':' */
#define ZEB_SET_RESTART_OFFSET 18    /* channel: REST value */
#define ZEB_SET_SEEK_OFFSET 19       /* channel: local file position */
#define ZEB_SET_LINE_WAIT 22         /* ms, library-wide, default 5000 */
/* Code 23 chose between a connect that held the call until the server
 * answered and one made without blocking. Every connect is now made without
 * blocking in either case: it never holds a call or a zebDriver step, it
 * ends by ConnectWait, and a refused connect reports its socket error
 * (-10061) at once. The code is still accepted and its value kept (the
 * result is the value), but neither value changes how a connect is made.
 * Its old name reads the wrong way round (the value 0 means "without
 * blocking"); ZEB_SET_BLOCKING_CONNECT is the same code under a name that
 * says what the value means. */
#define ZEB_SET_NON_BLOCKING 23      /* channel: 0 = connect without blocking */
#define ZEB_SET_BLOCKING_CONNECT 23  /* the same setting: 0 = no blocking connect */

/* Tuning of the fixed pacing: our own codes, from 100 up (the codes below
 * 100 that name no setting keep answering -1). Each is library-wide and
 * takes a percentage of the designed pauses, 0..1000 (a value below 0 is
 * stored as 0, above 1000 as 1000); the result is the value stored. The
 * default, 100, keeps the designed pauses exactly; 0 removes them.
 *
 * ZEB_SET_CLOSE_PAUSE scales the time for which the library's lock stays
 * held after a socket is closed, during which no other channel can create,
 * poll or close a socket: 250 ms after an upload's data connection, in
 * zebClose and in zebAbort; 62 ms after a download's or a listing's data
 * connection. (The 50 ms before an upload's close is CloseDelay, code 10.)
 *
 * ZEB_SET_LOGIN_PAUSE scales the waits for the answer to PASS: 200 ms more
 * than StateDelay before it is looked at, and SleepTime + 100 ms before
 * every look. */
#define ZEB_SET_CLOSE_PAUSE 100      /* percent, library-wide, default 100 */
#define ZEB_SET_LOGIN_PAUSE 101      /* percent, library-wide, default 100 */

/* The bulk transfer path, per channel; off by default. ZEB_SET_BULK_SIZE
 * with a value v > 0 turns it on for the channel's downloads, uploads and
 * listings: one step then moves what the data socket has (or takes) right
 * now, up to v bytes, straight between the socket and the file (on Linux
 * with splice and sendfile, elsewhere through a buffer of v bytes), and the
 * blocking style goes on to the next step without a yield. v is kept
 * within 65536 and 16777216; 0 turns the path off and gives its memory
 * back. The result is the size stored; -5 (ZEB_NO_MEMORY) when the buffer
 * cannot be had (the path is then off), -6 for a negative value, -31 while
 * an operation of the channel is under way. The buffer is taken when the
 * setting is made and given back by zebRelease. BlockSize keeps its
 * meaning for the designed step only. zebGetInteger ZEB_GET_BULK_SIZE reads
 * the size back; ZEB_GET_BULK_PATH tells how the channel's present or last
 * transfer moves its bytes: 0 the designed step, 1 copies through the
 * buffer, 2 splice (download), 3 sendfile (upload). */
#define ZEB_SET_BULK_SIZE 110        /* bytes, channel, 0 (default) or 65536..16777216 */

/* How the bulk path moves the bytes, per channel, from the next transfer
 * on: 0 (the default) with the kernel's own moves where the platform has
 * them (splice, sendfile), 1 by reads, writes, receives and sends through
 * the channel's bulk buffer, as on Win32. Copying costs the client more of
 * the processor; a server on the same host spends less receiving sent
 * copies than the file's pages that sendfile hands on, so such a server
 * may take the bytes faster. The bytes on the wire are the same either
 * way. The result is the value kept; -6 for any value but 0 and 1.
 * zebGetInteger ZEB_SET_BULK_COPY reads it back. */
#define ZEB_SET_BULK_COPY 117        /* 0 (default) or 1, channel */

/* Today's FTP (RFC 2428, RFC 3659), per channel; nothing changes until one
 * is set.
 *
 * ZEB_SET_RESTART_OFFSET_HIGH and ZEB_SET_SEEK_OFFSET_HIGH give the high 32
 * bits of the REST value and of the local file position, for files beyond
 * 2 GiB: set the 32-bit code (18, 19) first, which sets the whole value to
 * its signed 32-bit argument, then the high word, which replaces bits 32..63
 * and keeps the low 32 bits as they were set. REST 5000000000 is code 18
 * with 705032704 (0x2A05F200), then code 120 with 1.
 *
 * ZEB_SET_EXTENDED_MODE chooses the data connection commands: 0 PASV and
 * PORT (the default), 1 EPSV and EPRT, 2 EPSV and EPRT first, PASV and PORT
 * for the rest of the connection once the server answers one of them with
 * 500 or 502. The EPSV port is connected on the control connection's server
 * address; a 229 reply that names no valid port fails with -30. Other
 * values are refused (-1).
 *
 * ZEB_SET_MACHINE_LISTING 1 makes zebGetList send MLSD in place of LIST and
 * NLST (kinds 2 and 3 still send their argument); 0 (the default) sends
 * LIST and NLST as the kind says. */
#define ZEB_SET_RESTART_OFFSET_HIGH 120 /* channel: bits 32..63 of the REST value */
#define ZEB_SET_SEEK_OFFSET_HIGH 121    /* channel: bits 32..63 of SeekOffset */
#define ZEB_SET_EXTENDED_MODE 122       /* channel: 0 PASV/PORT, 1 EPSV/EPRT, 2 EPSV/EPRT first */
#define ZEB_SET_MACHINE_LISTING 123     /* channel: 1 MLSD in place of LIST/NLST */

/* TLS (FTPS, RFC 4217), per channel; the same codes read the values back
 * through zebGetInteger. TLS is off unless ZEB_SET_TLS_MODE turns it on;
 * whenever it is on, the server's certificate is checked against the system
 * store (or the CA of ZEB_STR_TLS_CA) and the server name of zebConnect
 * (a host name, or the dotted address). Each returns the value stored, -1
 * for a value out of range.
 *
 * ZEB_SET_TLS_MODE: ZEB_TLS_OFF (default), ZEB_TLS_EXPLICIT (AUTH TLS after
 * the greeting; a refusal ends zebConnect with ZEB_TLS_REFUSED and nothing
 * more is sent), ZEB_TLS_EXPLICIT_IF_OFFERED (AUTH TLS, going on in the
 * clear when the server refuses it), ZEB_TLS_IMPLICIT (TLS from the first
 * byte; set the port, usually 990, with ZEB_SET_SERVER_PORT). USER and PASS
 * go over TLS, followed by PBSZ 0 and PROT P (or PROT C).
 * ZEB_SET_TLS_PROTECT_DATA: 1 (default) data connections in TLS (PROT P),
 * 0 in the clear (PROT C).
 * ZEB_SET_TLS_NO_VERIFY: 1 checks no certificate at all (test servers
 * only); default 0.
 * ZEB_SET_TLS_LAX_DATA_END: 1 takes a data connection that ends without
 * close_notify as complete (servers known to skip it); default 0, when a
 * download or listing ending so fails with ZEB_TLS_TRUNCATED. */
#define ZEB_SET_TLS_MODE 140
#define ZEB_SET_TLS_PROTECT_DATA 141
#define ZEB_SET_TLS_NO_VERIFY 142
#define ZEB_SET_TLS_LAX_DATA_END 143
#define ZEB_TLS_OFF 0
#define ZEB_TLS_EXPLICIT 1
#define ZEB_TLS_EXPLICIT_IF_OFFERED 2
#define ZEB_TLS_IMPLICIT 3
/* IPv6 (RFC 2428). zebConnect takes an IPv6 address in numeric form, bare
 * or in brackets ("::1", "[::1]"), whatever ZEB_SET_ADDRESS_FAMILY says. A
 * host name is looked up as the setting chooses:
 *   0  IPv4 alone, AddressChoice picks the address (the default, as before);
 *   1  IPv6 and IPv4, in the order the system prefers them;
 *   2  IPv6 alone (-11004 when the name has no IPv6 address).
 * With 1 and 2 every address found is tried in turn (AddressChoice is not
 * used): an address that refuses or cannot be reached moves the connect on
 * to the next at once, and ConnectWait bounds all the attempts together, so
 * an address that never answers can use it up. The result is the last
 * address's failure. A dotted IPv4 address is connected to as given in
 * every mode. Other values are refused (-1).
 *
 * On an IPv6 control connection the data connections use EPSV and EPRT
 * whatever ZEB_SET_EXTENDED_MODE says (PASV and PORT cannot name an IPv6
 * address; a 500 or 502 to them is an error there, not a reason to fall
 * back). ZEB_STR_SERVER_IP and ZEB_STR_LOCAL_IP then give the IPv6 text,
 * which needs a count of at least 45 (nothing is written with less), and
 * ZEB_GET_ADDRESS_FAMILY tells the family of the server address of the last
 * connect (of the last address tried when it failed): 4, 6, or 0 when no
 * address was tried. zebGetInteger code 124 gives the setting. */
#define ZEB_SET_ADDRESS_FAMILY 124      /* channel: 0 IPv4, 1 IPv6 and IPv4, 2 IPv6 */

/* Keepalive, line ends and names, per channel; zebGetInteger reads each
 * setting back under the same code. Each returns the value stored, -6
 * (ZEB_CANNOT_COMPLY) for a value outside its range (nothing changes).
 *
 * ZEB_SET_KEEPALIVE: TCP keepalive on the control and data connections,
 * so that a NAT gateway or firewall does not forget a control connection
 * that stays silent through a long transfer: the system probes a
 * connection idle for this many seconds, then every 60 seconds (or every
 * idle time, when that is shorter). 0 turns keepalive off; 1..32767 seconds;
 * default 60. It applies to the connections made afterwards and to the
 * control connection that stands.
 *
 * ZEB_SET_TEXT_LINE_ENDS 1: TYPE A transfers (zebSetMode 'A', the default
 * type) convert the line ends between the wire's CR LF (RFC 959 NVT-ASCII)
 * and the local text files: a download writes CR LF as the local line end
 * (LF on POSIX; on Win32, whose line end is CR LF, it stays as it came),
 * and an upload sends every LF that no CR precedes as CR LF, on both
 * platforms. A CR LF split between two blocks is converted like any other;
 * a CR alone stays as it is. The byte counts (codes 10-13) count the bytes
 * on the data connection. Listings and TYPE I transfers are never changed.
 * 0 (the default) moves every byte as it is, whatever the type.
 *
 * ZEB_SET_UTF8_NAMES 1: the texts of names and directories are UTF-8. On
 * Win32 the local files and directories (zebGetFile, zebPutFile,
 * zebSetLocalDir, the log of ZEB_STR_OPEN_LOG) are then opened through the
 * wide-character calls, so that any name Windows can hold is reached; on
 * POSIX names are bytes already and nothing changes locally. After every
 * login that follows, the library asks FEAT and, when the server lists
 * UTF8, sends "OPTS UTF8 ON" (RFC 2640); a server that refuses FEAT or
 * OPTS is used as it is (the login succeeds). 0 (the default): names are
 * the system's 8-bit code page, and nothing more is sent at the login.
 * ZEB_GET_SERVER_UTF8 then reads what the last login learnt: 2 the
 * server listed UTF8 and accepted OPTS UTF8 ON, 1 it listed UTF8 and refused
 * OPTS (such a server names its files in UTF-8 all the same, RFC 2640),
 * 0 it listed no UTF8 (or knows no FEAT, or the setting was off). */
#define ZEB_SET_KEEPALIVE 170           /* channel: idle seconds, 0 off, 1..32767, default 60 */
#define ZEB_SET_TEXT_LINE_ENDS 171      /* channel: 1 TYPE A converts line ends; default 0 */
#define ZEB_SET_UTF8_NAMES 172          /* channel: 1 names are UTF-8; default 0 */
#define ZEB_GET_SERVER_UTF8 173         /* 2 UTF8 listed, OPTS taken; 1 listed, OPTS refused; 0 not */

/* Commands pipelined on the control connection, per channel; off by
 * default. With ZEB_SET_COMMAND_BATCH 1, zebCommand takes several command
 * lines in one text, separated by LF or CR LF (empty lines are skipped;
 * each line at most 253 characters, the text at most 65536; anything else,
 * a lone CR inside a line included, is refused with -35 and nothing is
 * sent). Every line goes out with its CR LF without waiting for the
 * replies, which are read while the rest is still being sent, so that
 * neither side stalls on full buffers; the call ends once every line has
 * its final reply (a 1xx reply is followed by the final one, as for a
 * single command; a multi-line reply is one reply). Each reply, and every
 * byte the connection takes, renews ResponseWait. The result is 0 when
 * every reply was below 400; otherwise that of the first line that
 * failed: -18 for a reply of 400 or more, -1 for a connection the server
 * closed before that line was answered, the socket error of a reset, -22
 * for a time-out (which always reports -22 and closes the control
 * connection, as for any command). All the other replies are still read.
 * ZEB_STR_BATCH_REPLIES then gives every reply's lines in order, as
 * received (the first 262144 bytes; the result is their length), and
 * ZEB_GET_BATCH_ANSWERED how many lines got their final reply, so a caller
 * whose connection broke midway knows which ones to ask again; code 18 is
 * the last reply's last line, code 24 the first failing reply's text. Only
 * commands answered by one reply without a data connection belong in a
 * batch (not RETR, LIST, STOR, nor anything before PASV). In the style
 * without AutoCall the batch runs in zebDriver steps, and the wait codes
 * 160-162 and zebWait name the control socket, readable and (while lines
 * remain to be sent) writable. 1 takes the batch's memory (-5 when there
 * is none), 0 (the default) gives it back and zebCommand sends one line as
 * it always did; -6 for any other value, -31 while an operation of the
 * channel is under way. zebGetInteger reads the setting back under the
 * same code. A batch left unfinished (zebAbort, or another operation
 * started in the caller-driven style) leaves replies owed that would answer
 * the wrong commands: the next operation closes the control connection
 * first. */
#define ZEB_SET_COMMAND_BATCH 180       /* channel: 1 zebCommand pipelines several lines; default 0 */
#define ZEB_GET_BATCH_ANSWERED 181      /* lines of the last batch answered by a final reply */

/* ---- zebGetInteger codes --------------------------------------------- */
#define ZEB_GET_STEP_COUNT 2
#define ZEB_GET_SERVER_CODE 3
#define ZEB_GET_SOCK_CODE 4
#define ZEB_GET_FILE_BYTES_IN 10
#define ZEB_GET_TOTAL_BYTES_IN 11
#define ZEB_GET_FILE_BYTES_OUT 12
#define ZEB_GET_TOTAL_BYTES_OUT 13
#define ZEB_GET_CONTROL_SOCK 14
#define ZEB_GET_CONTROL_STATE 15   /* 1 writable, 0 not, -9 error or none */
#define ZEB_GET_VERSION 20         /* 0x0230: 2.3.0 */
#define ZEB_GET_BUILD 21
#define ZEB_GET_EMPTY_READS 25
#define ZEB_GET_ADDRESS_FAMILY 125 /* 4 IPv4, 6 IPv6, 0 no address tried */
#define ZEB_GET_PORT_TICK_BITS 2000
/* The whole last reply (see ZEB_STR_WHOLE_REPLY): its lines, and its bytes
 * as received (beyond 65536 only the first 65536 are kept). */
#define ZEB_GET_REPLY_LINES 131
#define ZEB_GET_REPLY_LENGTH 132
/* TLS state: 1 when the control connection runs in TLS, else 0; 1 when the
 * last data connection ran in TLS and resumed the control session, 0 when
 * it did not resume, -1 when it ran in the clear. */
#define ZEB_GET_TLS_ACTIVE 150
#define ZEB_GET_TLS_DATA_RESUMED 151

/* The bulk path (see ZEB_SET_BULK_SIZE). */
#define ZEB_GET_BULK_SIZE 110
#define ZEB_GET_BULK_PATH 111      /* 0 designed, 1 copy, 2 splice, 3 sendfile */

/* The byte counters in 64 bits, for transfers beyond 4 GiB (codes 10-13
 * give the low 32 bits and wrap). Each of the codes 112-115 takes the whole
 * count at one moment into the channel's snapshot and returns its high
 * word; ZEB_GET_SNAPSHOT_LOW then returns the low word of that same
 * snapshot (as a signed value: take both as unsigned). Read the high word
 * first, then the low word, from one thread per channel: the pair always
 * belongs together, even while another thread's blocking transfer moves
 * the count. */
#define ZEB_GET_FILE_BYTES_IN_HIGH 112
#define ZEB_GET_TOTAL_BYTES_IN_HIGH 113
#define ZEB_GET_FILE_BYTES_OUT_HIGH 114
#define ZEB_GET_TOTAL_BYTES_OUT_HIGH 115
#define ZEB_GET_SNAPSHOT_LOW 116

/* What a channel driven by its caller waits for now, for event loops (see
 * zebWait for everyone else). The rule: step the channel when its socket
 * is ready or its time has come; a step may change what it waits for.
 *   ZEB_GET_WAIT_SOCKET: the socket (POSIX descriptor, Win32 SOCKET) it
 *     waits on; 0 = none: step it when its time has come.
 *   ZEB_GET_WAIT_EVENTS: 1 readable, 2 writable, 3 either; 0 = time only.
 *   ZEB_GET_WAIT_TIME: ms until it must be stepped anyway (a deadline or a
 *     designed pause); 0 = step now; -1 = no operation in progress. */
#define ZEB_GET_WAIT_SOCKET 160
#define ZEB_GET_WAIT_EVENTS 161
#define ZEB_GET_WAIT_TIME 162

/* ---- zebGetString / zebSetString codes ------------------------------- */
#define ZEB_STR_RESPONSE_TEXT 18   /* get: last reply line */
#define ZEB_STR_SERVER_IP 19       /* get: server address, dotted (count >= 17); IPv6 text (count >= 45) */
#define ZEB_STR_OPEN_LOG 20        /* set: open the channel's debug log */
#define ZEB_STR_WRITE_LOG 21       /* set: write a line into it */
#define ZEB_STR_COUNT_LINES 22     /* get: LF characters in the caller's text */
#define ZEB_STR_LOCAL_IP 23        /* get: local address of the control connection (IPv6: count >= 45) */
#define ZEB_STR_ERROR_TEXT 24      /* get: text of the last error reply */
/* Every line of the last reply read (or of the one being read), each with
 * its line end, as received: the first 65536 bytes of it. At most count
 * characters are copied and terminated (the buffer holds count + 1 bytes);
 * the result is the length of the whole text kept, so a result above count
 * says that the buffer was too small for all of it. */
#define ZEB_STR_WHOLE_REPLY 130    /* get: all lines of the last reply */
#define ZEB_STR_BATCH_REPLIES 182  /* get: every reply of the last batch (see ZEB_SET_COMMAND_BATCH) */
#define ZEB_STR_TLS_CA 145         /* set/get: CA file (PEM) or directory; "" = system store */
#define ZEB_STR_TLS_INFO 146       /* get: protocol and cipher of the control connection */

/* ---- zebDriver results ----------------------------------------------- */
#define ZEB_DRIVER_IDLE 0
#define ZEB_DRIVER_WAITING 9999

/* ---- Lifecycle ------------------------------------------------------- */
ZEBEXPORT int32_t ZEBAPI zebAttach(int32_t channels, int32_t reserved);
ZEBEXPORT int32_t ZEBAPI zebRelease(void);

/* ---- Driving and session --------------------------------------------- */
ZEBEXPORT int32_t ZEBAPI zebDriver(int32_t channel);
/* Sleeps until one of the count channels listed can be stepped (its socket
 * ready for what it waits on, or its time come), or milliseconds have
 * passed, or another thread called zebWake. The first N entries of the
 * array are rewritten with the channels that can step now; returns N (0:
 * the time passed, or the wait was woken), or a negative library code
 * (not attached, a bad channel, a bad count). Never later than
 * milliseconds plus one tick. */
ZEBEXPORT int32_t ZEBAPI zebWait(int32_t *channels, int32_t count, int32_t milliseconds);
/* Wakes a zebWait sleeping in another thread; a wake while none waits makes
 * the next zebWait return at once (once). Returns 0. */
ZEBEXPORT int32_t ZEBAPI zebWake(void);
ZEBEXPORT int32_t ZEBAPI zebAbort(int32_t channel);
ZEBEXPORT int32_t ZEBAPI zebConnect(int32_t channel, const char *server, const char *user,
                                    const char *password);
ZEBEXPORT int32_t ZEBAPI zebClose(int32_t channel);

/* ---- Control commands ------------------------------------------------ */
ZEBEXPORT int32_t ZEBAPI zebHello(int32_t channel);
ZEBEXPORT int32_t ZEBAPI zebSetServerDir(int32_t channel, const char *directory);
ZEBEXPORT int32_t ZEBAPI zebGetServerDir(int32_t channel, char *buffer, int32_t size);
ZEBEXPORT int32_t ZEBAPI zebDelFile(int32_t channel, const char *name);
ZEBEXPORT int32_t ZEBAPI zebDelServerDir(int32_t channel, const char *directory);
ZEBEXPORT int32_t ZEBAPI zebMakeServerDir(int32_t channel, const char *directory);
ZEBEXPORT int32_t ZEBAPI zebSetMode(int32_t channel, int32_t mode);
ZEBEXPORT int32_t ZEBAPI zebCommand(int32_t channel, const char *command);

/* ---- Transfers and local directory ----------------------------------- */
ZEBEXPORT int32_t ZEBAPI zebGetList(int32_t channel, int32_t kind, char *buffer, int32_t size);
ZEBEXPORT int32_t ZEBAPI zebGetFile(int32_t channel, const char *name);
ZEBEXPORT int32_t ZEBAPI zebPutFile(int32_t channel, const char *name);
ZEBEXPORT int32_t ZEBAPI zebSetLocalDir(int32_t channel, const char *directory);
ZEBEXPORT int32_t ZEBAPI zebGetLocalDir(int32_t channel, char *buffer, int32_t size);

/* ---- Settings, queries, log and texts -------------------------------- */
ZEBEXPORT int32_t ZEBAPI zebSetInteger(int32_t channel, int32_t code, int32_t value);
ZEBEXPORT int32_t ZEBAPI zebGetInteger(int32_t channel, int32_t code);
ZEBEXPORT int32_t ZEBAPI zebGetString(int32_t channel, int32_t code, char *buffer, int32_t count);
ZEBEXPORT int32_t ZEBAPI zebSetString(int32_t channel, int32_t code, const char *text);
ZEBEXPORT int32_t ZEBAPI zebDebug(int32_t channel, int32_t a, int32_t b, int32_t c);
ZEBEXPORT int32_t ZEBAPI zebErrorText(int32_t channel, int32_t code, char *buffer, int32_t count);

/* ---- Listing text utilities (no channel, no attach needed) ----------- */
ZEBEXPORT int32_t ZEBAPI zebExtract(const char *text, int32_t line, int32_t field, char *output,
                                    int32_t size);
ZEBEXPORT int32_t ZEBAPI zebMatchFile(const char *text, int32_t offset, char *output,
                                      int32_t size, const char *pattern, int32_t caseFlag);
ZEBEXPORT int32_t ZEBAPI zebFileLength(const char *text, int32_t first, int32_t end);

#ifdef __cplusplus
}
#endif

#endif /* ZEB32_H */
