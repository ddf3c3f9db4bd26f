// What a layer above the frame keeps open in a channel and zebRelease must
// close with the channel's sockets. The frame holds the channel record but
// does not know what each layer puts into it: the owner registers the
// function that closes its part, and the release calls every one
// registered, for each channel, before the sockets library ends.
#pragma once

struct Channel;

using ReleaseHook = void (*)(Channel *channel);

// Registers hook once (again is nothing), from any thread, and before
// whatever it closes is opened: the owner registers where it opens it.
void RegisterReleaseHook(ReleaseHook hook);

// Calls every registered hook for channel (zebRelease, with the library's
// lock held).
void RunReleaseHooks(Channel *channel);
