// The tables by which each layer answers its numbered codes: the exports ask
// the first table that lists a code, so a code listed by two layers would
// be answered by whichever comes first and the other's answer would never be
// reached.
#include <gtest/gtest.h>

#include <climits>
#include <span>

#include "driver/codes.h"
#include "frame/codes.h"
#include "transfer/codes.h"
#include "transport/codes.h"

namespace {

struct LayerName {
    const char *Name;
    const LayerCodes *Codes;
};
const LayerName kLayers[] = {
    {"frame", &FrameCodes}, {"transport", &TransportCodes}, {"driver", &DriverCodes}, {"transfer", &TransferCodes}};

struct KindOf {
    const char *Name;
    std::span<const CodeRange> LayerCodes::*Codes;
    bool (*HasHandler)(const LayerCodes &layer);
};
const KindOf kKinds[] = {
    {"zebSetInteger", &LayerCodes::SetIntegerCodes, [](const LayerCodes &l) { return l.SetInteger != nullptr; }},
    {"zebGetInteger", &LayerCodes::GetIntegerCodes, [](const LayerCodes &l) { return l.GetInteger != nullptr; }},
    {"zebSetString", &LayerCodes::SetStringCodes, [](const LayerCodes &l) { return l.SetString != nullptr; }},
    {"zebGetString", &LayerCodes::GetStringCodes, [](const LayerCodes &l) { return l.GetString != nullptr; }}};

TEST(LayerCodes, EachCodeHasOneOwnerAndAHandler) {
    for (const KindOf &kind : kKinds) {
        for (const LayerName &layer : kLayers) {
            std::span<const CodeRange> codes = layer.Codes->*kind.Codes;
            EXPECT_EQ(!codes.empty(), kind.HasHandler(*layer.Codes)) << layer.Name << " " << kind.Name;
            for (const CodeRange &range : codes) {
                EXPECT_LE(range.First, range.Last) << layer.Name << " " << kind.Name;
                // Every code of the range, checked against every other layer.
                for (int64_t code = range.First; code <= range.Last; ++code) {
                    for (const LayerName &other : kLayers) {
                        if (other.Codes == layer.Codes) continue;
                        EXPECT_FALSE(HasCode(other.Codes->*kind.Codes, static_cast<int32_t>(code)))
                            << kind.Name << " code " << code << ": " << layer.Name << " and " << other.Name;
                    }
                }
            }
        }
    }
}

TEST(LayerCodes, HasCodeTakesRangesWhole) {
    const CodeRange codes[] = {5, {140, 159}, INT_MAX};
    struct Case {
        int32_t Code;
        bool Listed;
    } const cases[] = {{4, false}, {5, true}, {6, false}, {139, false}, {140, true},
                       {150, true}, {159, true}, {160, false}, {INT_MAX, true}, {INT_MIN, false}};
    for (const Case &c : cases) EXPECT_EQ(HasCode(codes, c.Code), c.Listed) << c.Code;
}

}  // namespace
