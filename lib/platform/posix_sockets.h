// What the POSIX files of the platform layer share between them: the
// translation of errno into Windows Sockets numbers and the test that tells a
// reset connection from one the peer closed in order. Included by *_posix.cpp
// only.
#pragma once

#include <cstdint>

// errno of a socket call -> the Windows Sockets error number.
int32_t PosixSocketError(int error);
// A getaddrinfo result -> the Windows Sockets number of the failed lookup.
int32_t PosixLookupError(int result);
// Whether a socket whose receive returned 0 was reset rather than closed.
bool PosixConnectionReset(int fd);
// The descriptor moved above 0 (0 means "no socket" in the library).
int PosixAboveZero(int fd);
