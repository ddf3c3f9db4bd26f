// The byte counters of the transfers. The designed counters are 32 bits
// wide (FileBytesIn and the others, codes 10-13) and wrap after 4 GiB; each
// has a 64-bit twin that holds the whole count (codes 112-116). The driving
// thread is the only writer; a query may read from another thread while a
// blocking transfer runs, so the twins are read and written as single
// atomic 64-bit accesses.
#pragma once

#include <atomic>
#include <cstdint>

#include "frame/channel.h"

inline uint64_t LoadCount(const uint64_t &count) {
    return std::atomic_ref<uint64_t>(const_cast<uint64_t &>(count)).load(std::memory_order_relaxed);
}
inline void StoreCount(uint64_t &count, uint64_t value) {
    std::atomic_ref<uint64_t>(count).store(value, std::memory_order_relaxed);
}
// One writer: a load and a store need no read-modify-write.
inline void AddCount(uint64_t &count, uint32_t bytes) { StoreCount(count, LoadCount(count) + bytes); }

// Bytes written to the local file by a download.
inline void CountBytesIn(Channel *channel, uint32_t bytes) {
    channel->FileBytesIn += bytes;
    channel->TotalBytesIn += bytes;
    AddCount(channel->FileBytesIn64, bytes);
    AddCount(channel->TotalBytesIn64, bytes);
}
// Bytes sent by an upload.
inline void CountBytesOut(Channel *channel, uint32_t bytes) {
    channel->FileBytesOut += bytes;
    channel->TotalBytesOut += bytes;
    AddCount(channel->FileBytesOut64, bytes);
    AddCount(channel->TotalBytesOut64, bytes);
}
inline void ResetFileBytesIn(Channel *channel) {
    channel->FileBytesIn = 0;
    StoreCount(channel->FileBytesIn64, 0);
}
inline void ResetFileBytesOut(Channel *channel) {
    channel->FileBytesOut = 0;
    StoreCount(channel->FileBytesOut64, 0);
}
