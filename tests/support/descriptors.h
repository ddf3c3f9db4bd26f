// How many sockets and files the test process holds open, so that a test can
// show that an operation left none of its own open: count before, count
// after, compare.
//
// POSIX counts the entries of /proc/self/fd. Win32 asks every handle value in
// turn whether it names an open handle, and counts those that are sockets or
// disk files, the only things the library opens. Wine does not implement
// GetProcessHandleCount (it reports 0), and a count of all handles would also
// see the events and threads that the system creates on first use of a
// feature and keeps. The system hands out the lowest free handle value, so
// the open handles sit densely at the bottom and the scan stops after a long
// run of free values.
//
// Everything the test itself holds counts as well: take both counts where the
// test's own servers, threads and files are in the same state (typically
// before a fake server is made and after it was destroyed).
#pragma once

int OpenDescriptors();
