// The tables by which each layer answers its numbered codes: the exports ask
// the first table that lists a code, so a code listed by two layers would
// be answered by whichever comes first and the other's answer would never be
// reached, and a code the header names that no table lists would never be
// answered at all.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <span>
#include <string>

#include "frame/codes.h"
#include "support/library.h"
#include "transfer/code_exports.h"
#include "zeb32.h"

namespace {

// The kinds of call a code is for, as bits (a code of the header may be
// for more than one).
constexpr int kSetIntegerKind = 1 << 0;
constexpr int kGetIntegerKind = 1 << 1;
constexpr int kSetStringKind = 1 << 2;
constexpr int kGetStringKind = 1 << 3;

struct KindOf {
    const char *Name;
    int Bit;
    std::span<const CodeRange> LayerCodes::*Codes;
    bool (*HasHandler)(const LayerCodes &layer);
};
const KindOf kKinds[] = {
    {"zebSetInteger", kSetIntegerKind, &LayerCodes::SetIntegerCodes,
     [](const LayerCodes &l) { return l.SetInteger != nullptr; }},
    {"zebGetInteger", kGetIntegerKind, &LayerCodes::GetIntegerCodes,
     [](const LayerCodes &l) { return l.GetInteger != nullptr; }},
    {"zebSetString", kSetStringKind, &LayerCodes::SetStringCodes,
     [](const LayerCodes &l) { return l.SetString != nullptr; }},
    {"zebGetString", kGetStringKind, &LayerCodes::GetStringCodes,
     [](const LayerCodes &l) { return l.GetString != nullptr; }}};

TEST(LayerCodes, EachCodeHasOneOwnerAndAHandler) {
    for (const KindOf &kind : kKinds) {
        for (const LayerCodes *layer : AllLayerCodes) {
            std::span<const CodeRange> codes = layer->*kind.Codes;
            EXPECT_EQ(!codes.empty(), kind.HasHandler(*layer)) << layer->Name << " " << kind.Name;
            for (const CodeRange &range : codes) {
                EXPECT_LE(range.First, range.Last) << layer->Name << " " << kind.Name;
                // Every code of the range, checked against every other layer.
                for (int64_t code = range.First; code <= range.Last; ++code) {
                    for (const LayerCodes *other : AllLayerCodes) {
                        if (other == layer) continue;
                        EXPECT_FALSE(HasCode(other->*kind.Codes, static_cast<int32_t>(code)))
                            << kind.Name << " code " << code << ": " << layer->Name << " and " << other->Name;
                    }
                }
            }
        }
    }
}

struct HeaderCode {
    const char *Name;
    int32_t Code;
    int Kinds;  // the bits of the kinds it is for
};
// Every ZEB_SET_, ZEB_GET_ and ZEB_STR_ code of zeb32.h, as the build read
// it from there.
const HeaderCode kHeaderCodes[] = {
#include "header_codes.inc"
};

int ListingLayers(const KindOf &kind, int32_t code, std::string *names) {
    int count = 0;
    for (const LayerCodes *layer : AllLayerCodes) {
        if (!HasCode(layer->*kind.Codes, code)) continue;
        ++count;
        *names += std::string(" ") + layer->Name;
    }
    return count;
}

TEST(LayerCodes, EveryCodeOfTheHeaderIsAnsweredByOneLayer) {
    for (const HeaderCode &header : kHeaderCodes) {
        EXPECT_NE(header.Kinds, 0) << header.Name << ": its comment says neither \"set:\" nor \"get:\"";
        for (const KindOf &kind : kKinds) {
            if (!(header.Kinds & kind.Bit)) continue;
            std::string names;
            EXPECT_EQ(ListingLayers(kind, header.Code, &names), 1)
                << kind.Name << " " << header.Name << " (" << header.Code << ") is listed by"
                << (names.empty() ? " no layer" : names);
        }
    }
}

TEST(LayerCodes, EveryListedCodeIsNamedByTheHeader) {
    auto named = [](int32_t code) {
        for (const HeaderCode &header : kHeaderCodes)
            if (header.Code == code) return true;
        return false;
    };
    for (const KindOf &kind : kKinds) {
        for (const LayerCodes *layer : AllLayerCodes) {
            for (const CodeRange &range : layer->*kind.Codes) {
                // A range set aside for one owner need not be named whole,
                // but some code of it must be.
                bool any = false;
                for (int64_t code = range.First; code <= range.Last && !any; ++code)
                    any = named(static_cast<int32_t>(code));
                EXPECT_TRUE(any) << layer->Name << " " << kind.Name << " lists " << range.First << ".." << range.Last
                                 << ", which zeb32.h does not name";
            }
        }
    }
}

// A text code that a table lists but whose handler does not know it falls to
// the handler's answer for an unknown code, "?"; no text code the header
// names gives that on a channel at rest (an empty text, an address, or
// nothing written).
class LayerCodesOnAChannel : public AttachedTest<1> {};

TEST_F(LayerCodesOnAChannel, EveryTextCodeOfTheHeaderReachesItsOwnAnswer) {
    auto answer = [](int32_t code) {
        char buffer[64];
        std::memset(buffer, 'x', sizeof buffer - 1);
        buffer[sizeof buffer - 1] = 0;
        zebGetString(0, code, buffer, static_cast<int32_t>(sizeof buffer - 1));
        return std::string(buffer);
    };
    // The answer the check looks for, from a code nobody lists.
    std::string none;
    for (const KindOf &kind : kKinds) {
        if (kind.Bit == kGetStringKind) {
            ASSERT_EQ(ListingLayers(kind, 99, &none), 0) << none;
        }
    }
    ASSERT_EQ(answer(99), "?");
    for (const HeaderCode &header : kHeaderCodes) {
        if (!(header.Kinds & kGetStringKind)) continue;
        EXPECT_NE(answer(header.Code), "?") << header.Name << " (" << header.Code << ")";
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
