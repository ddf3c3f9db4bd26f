// What the data-transfer phases share: the data connection (dataconn.cpp),
// the local directory and files (localfile.cpp) and the argument split and
// the end-of-transfer state that download, listing and upload have in
// common (download.cpp).
#pragma once

#include <cstdint>

#include "platform/platform.h"

struct Channel;

// ---- Data connection ---------------------------------------------------
// Passive mode: a new data socket, connected to ServerIP:DataPort. 1 on
// success; the negated socket error of a failed connect; the creation result
// (after the error funnel has run with it and -7) when no socket was made.
int32_t ConnectDataSocket(Channel *channel);
// The reply to PASV or EPSV, already read: with the code that offers a port
// and a port that readPort finds in the line, the data socket connects to it
// and state 902 waits for the connect within the deadline. Any other reply
// is logged and fails with ZEB_NO_PASV_PORT; a failed connect start goes
// through the error funnel with its socket error.
int32_t ConnectToOfferedPort(Channel *channel, uint32_t now, int32_t code, bool (*readPort)(const char *, uint16_t *));
// Active mode: a new listener bound to LocalIP:DataPort with a backlog of 1.
// 1 on success; the negated socket error of a failed bind or listen; the
// creation result (after the funnel ran with it and -7) when no socket was made.
int32_t OpenListener(Channel *channel);
// The port a PASV reply line names: the fifth and sixth of the six numbers
// that start at its first digit from the fifth character on. False when no
// digit follows the code or a number is above 255.
bool ReadPasvPort(const char *line, uint16_t *port);

// Active mode: a listener on the next free port of the channel's window
// (ports another program holds are passed over), its port in DataPort. 1, or
// the failure of the last port tried.
int32_t OpenListenerInWindow(Channel *channel);
// The port an EPSV reply line names (RFC 2428): "(|||port|)" with any
// printable delimiter that is not a digit, the same four times; a port of
// 1..65535. False for anything else.
bool ReadEpsvPort(const char *line, uint16_t *port);
// The data connection commands a channel uses (ExtendedMode, code 120).
enum ExtendedModeValue : int32_t {
    kExtendedNever = 0,  // PASV and PORT, as designed
    kExtendedOnly = 1,   // EPSV and EPRT
    kExtendedFirst = 2,  // EPSV and EPRT; PASV and PORT once the server answers 500 or 502
};
// Whether the next data connection is opened with EPSV/EPRT.
bool UsesExtendedCommands(const Channel *channel);

// The command in CommandLine is sent (a failure ends the operation with the
// sender's code and -21); then the transfer is armed: the reply state next,
// or in active mode the accept first, with a deadline of wait ms.
int32_t SendTransferCommand(Channel *channel, uint32_t now, int32_t replyState, int32_t wait);
// The first state of a transfer: the data connection is made first (900
// passive, 910 active) and the transfer goes on at next.
void EnterDataConnection(Channel *channel, int32_t next);

// ---- Local directory and files ----------------------------------------
enum LocalFileMode : char {
    kLocalAppend = 'A',  // an existing file for writing, positioned at SeekOffset
    kLocalRead = 'R',    // an existing file for reading, positioned at SeekOffset
    kLocalCreate = 'W',  // created, or emptied when it exists
};
// Opens name inside LocalDir (the name is kept in FileName, the path built in
// TransferBuffer). The handle (> 0), or a negative value, also when the path
// would not fit in 254 characters (nothing is then opened or created) and
// when the system refuses the position SeekOffset (the file is closed again).
// SeekOffset is 0 afterwards in every case.
int32_t OpenLocalFile(Channel *channel, const char *name, LocalFileMode mode);
// Whether the path of name inside LocalDir fits in 254 characters; when it
// does not, "Cannot open '...'" with the whole path is logged.
bool LocalPathFits(Channel *channel, const char *name);
// The one rule for local names: whether name, inside LocalDir, stays
// there. No segment may be ".." or one the system reads otherwise (a drive
// or a device on Win32). Names that go down into subdirectories stay
// allowed; with an empty LocalDir every name is taken as given. When it
// does not stay inside, the refusal is logged.
bool LocalNameStaysInside(Channel *channel, const char *name);
// Whether the existing file name inside LocalDir cannot be positioned at
// SeekOffset (a position the system refuses: negative, or beyond what the
// file system holds); logged when so. False when the offset is 0 or the
// file cannot be opened (the transfer reports that itself). SeekOffset
// stays as it is.
bool LocalPositionRefused(Channel *channel, const char *name);
// Whether files can be created in the first length characters of
// directory (a path written as coding says): 0 or more when it is accepted.
int32_t ProbeLocalDir(const char *directory, uint32_t length, PlatNameCoding coding);

// ---- Shared by the transfers -------------------------------------------
// A listing's block of n bytes (followed by a zero) into the caller's
// buffer, by the rule of the listing step (listing.cpp); the bulk step
// stores its blocks the same way.
void StoreListBlock(Channel *channel, const char *block, uint32_t n);

// The whole file has gone onto the data connection (either upload step):
// logs "[EOF]" and arms 408, which closes it after CloseDelay once the
// socket is writable, within ResponseWait.
int32_t ArmEndOfUpload(Channel *channel);

// Splits a transfer argument at the first NameSeparator: the text before it
// into FileName, the text after it into OtherName (empty without a
// separator). 0; or ZEB_BAD_TEXT, with both fields as they were, when a part
// is longer than 255 characters or more text follows a line end.
int32_t SplitTransferName(Channel *channel, const char *name);
