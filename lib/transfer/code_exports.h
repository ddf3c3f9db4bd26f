// The tables that zebSetInteger, zebGetInteger, zebSetString and
// zebGetString look a code up in (see frame/codes.h): every layer's, lowest
// first. A layer's table answers nothing until it is listed here.
#pragma once

#include <span>

#include "frame/codes.h"

extern const std::span<const LayerCodes *const> AllLayerCodes;
