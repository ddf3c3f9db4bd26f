// The threads of the lookups beside the step, over POSIX threads.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>

#include "platform/lookup_thread.h"

namespace {

void *LookupThreadMain(void *record) {
    LookupThreadBody(record);
    return nullptr;
}

// An application that unloads the library (dlclose) while a lookup's
// thread still runs would pull the code from under the thread: once one has
// been started, the library stays loaded until the process ends. (A program
// the library is linked into is never unloaded; the call then finds nothing
// to pin.)
void KeepLibraryLoaded() {
    static std::atomic<bool> kept{false};
    if (kept.exchange(true)) return;
    Dl_info self;
    if (dladdr(reinterpret_cast<void *>(&LookupThreadMain), &self) == 0 || !self.dli_fname) return;
    // The handle is never closed, by design.
    dlopen(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}

}  // namespace

bool LookupThreadStart(void *record) {
    KeepLibraryLoaded();
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    // Nobody joins it: the thread ends on its own once the system answers,
    // also when the channel has long given the lookup up.
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    // The application's signals are not delivered on a thread it knows
    // nothing of: the new thread starts with all of them blocked.
    sigset_t all;
    sigset_t saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    pthread_t thread;
    int r = pthread_create(&thread, &attributes, LookupThreadMain, record);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    pthread_attr_destroy(&attributes);
    return r == 0;
}
