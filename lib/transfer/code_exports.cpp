// zebSetInteger, zebGetInteger, zebSetString and zebGetString. They sit
// above every layer and only find the layer that answers a code: each
// layer's table (frame/codes.h) lists its codes beside the functions that
// answer them. A code no table lists gets the answer it always had.
#include "transfer/code_exports.h"

#include "driver/codes.h"
#include "frame/channel.h"
#include "frame/codes.h"
#include "frame/log.h"
#include "transfer/codes.h"
#include "transport/codes.h"
#include "transport/text.h"
#include "zeb32.h"

// Every layer's table, lowest first; a code is in one of them at most.
static const LayerCodes *const kLayerCodes[] = {&FrameCodes, &TransportCodes, &DriverCodes, &TransferCodes};
constinit const std::span<const LayerCodes *const> AllLayerCodes = kLayerCodes;

extern "C" ZEBEXPORT int32_t ZEBAPI zebSetInteger(int32_t channel, int32_t code, int32_t value) {
    int32_t error;
    ChannelCall call(channel, &error);
    Channel *record = call.Record;
    if (!record) return error;
    LogLine(record, "*** zebSetInteger(%d,%d,%ld)\r\n", static_cast<int>(channel), static_cast<int>(code),
            static_cast<long>(value));
    for (const LayerCodes *layer : kLayerCodes)
        if (HasCode(layer->SetIntegerCodes, code)) return layer->SetInteger(record, code, value);
    return -1;
}

extern "C" ZEBEXPORT int32_t ZEBAPI zebGetInteger(int32_t channel, int32_t code) {
    int32_t error;
    ChannelCall call(channel, &error);
    Channel *record = call.Record;
    if (!record) return error;
    for (const LayerCodes *layer : kLayerCodes)
        if (HasCode(layer->GetIntegerCodes, code)) return layer->GetInteger(record, code);
    return -1;
}

extern "C" ZEBEXPORT int32_t ZEBAPI zebSetString(int32_t channel, int32_t code, const char *text) {
    int32_t error;
    ChannelCall call(channel, &error);
    Channel *record = call.Record;
    if (!record) return error;
    const char *shown = text ? text : "";
    LogLine(record, "*** zebSetString(%d,%d,'%s')\r\n", static_cast<int>(channel), static_cast<int>(code), shown);
    for (const LayerCodes *layer : kLayerCodes)
        if (HasCode(layer->SetStringCodes, code)) return layer->SetString(record, code, text);
    return -1;
}

extern "C" ZEBEXPORT int32_t ZEBAPI zebGetString(int32_t channel, int32_t code, char *buffer, int32_t count) {
    int32_t error;
    ChannelCall call(channel, &error);
    Channel *record = call.Record;
    if (!record) return error;
    LogText(record, "*** zebGetString\r\n");
    // The buffer holds count + 1 bytes; with a negative count it holds none,
    // and nothing is written to it.
    char *output = count < 0 ? nullptr : buffer;
    uint32_t limit = count < 0 ? 0 : static_cast<uint32_t>(count);
    const TextBuffer text{output, limit, buffer};
    for (const LayerCodes *layer : kLayerCodes)
        if (HasCode(layer->GetStringCodes, code)) return layer->GetString(record, code, text);
    // Cut to the count like every other text here: a buffer of count 0
    // holds the terminator alone.
    CopyText(output, "?", limit);
    return 0;
}
