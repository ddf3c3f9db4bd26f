// The data-transfer states, joined into the driver's one list of states
// (driver/states.h): data connection, download, listing, upload, and the
// bulk twins of the data steps (transfer/bulk.cpp: 317, 417, 817), which
// run in place of 307, 407 and 807 when the channel asked for the bulk path.
//
// ZEB_STATE(number, function, file)
#pragma once

#define ZEB_TRANSFER_STATES(ZEB_STATE)                          \
    /* download: transfer/download.cpp */                       \
    ZEB_STATE(301, GetStart, download)                          \
    ZEB_STATE(302, RestSend, download)                          \
    ZEB_STATE(303, RestReply, download)                         \
    ZEB_STATE(304, RetrSend, download)                          \
    ZEB_STATE(305, RetrFirstReply, download)                    \
    ZEB_STATE(307, RetrReceiveBlock, download)                  \
    ZEB_STATE(308, RetrEndOfData, download)                     \
    ZEB_STATE(317, RetrReceiveBulk, bulk)                       \
    ZEB_STATE(350, TransferFinalReply, download)                \
    /* upload: transfer/upload.cpp */                           \
    ZEB_STATE(401, PutStart, upload)                            \
    ZEB_STATE(403, StoreSend, upload)                           \
    ZEB_STATE(404, StoreFirstReply, upload)                     \
    ZEB_STATE(407, StoreSendBlock, upload)                      \
    ZEB_STATE(408, StoreEndOfFile, upload)                      \
    ZEB_STATE(409, StoreAwaitDataEnd, upload)                   \
    ZEB_STATE(417, StoreSendBulk, bulk)                         \
    /* listing: transfer/listing.cpp */                         \
    ZEB_STATE(801, ListStart, listing)                          \
    ZEB_STATE(804, ListSend, listing)                           \
    ZEB_STATE(805, ListFirstReply, listing)                     \
    ZEB_STATE(807, ListReceiveBlock, listing)                   \
    ZEB_STATE(808, ListEndOfData, listing)                      \
    ZEB_STATE(809, ListOverflowEnd, listing)                    \
    ZEB_STATE(817, ListReceiveBulk, bulk)                       \
    /* data connection: transfer/dataconn.cpp, the extended    \
       commands in transfer/extended.cpp */                     \
    ZEB_STATE(900, PasvSend, dataconn)                          \
    ZEB_STATE(901, PasvConnect, dataconn)                       \
    ZEB_STATE(902, PasvWaitConnected, dataconn)                 \
    ZEB_STATE(903, EpsvSend, extended)                          \
    ZEB_STATE(904, EpsvConnect, extended)                       \
    ZEB_STATE(910, PortSend, dataconn)                          \
    ZEB_STATE(911, PortReply, dataconn)                         \
    ZEB_STATE(912, EprtSend, extended)                          \
    ZEB_STATE(913, EprtReply, extended)                         \
    ZEB_STATE(920, AcceptStart, dataconn)                       \
    ZEB_STATE(921, AcceptConnection, dataconn)
