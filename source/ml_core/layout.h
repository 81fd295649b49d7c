// Layout queries: the one place that knows, for every dimension order, how
// many dimensions it has and where height, width, channels and batch lie.
// Everything else asks these functions instead of keeping tables of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ml_core/tags.h"

namespace kesto::ml_core {

// Name of an order number as the schema spells it; empty for an unknown one.
std::string orderName(int order);

// What removing the outermost dimension leaves. Throws std::invalid_argument
// for orders without a reduced form; when it returns, the optional is set.
std::optional<OrderEnum> reduceOrder(OrderEnum order);

int channelsOfColorFormat(ColorFormatEnum format);

// Positions (0 = outermost); std::invalid_argument for orders without one.
unsigned heightIndexOfOrder(OrderEnum order);
unsigned widthIndexOfOrder(OrderEnum order);

// Entries of a sizes list, taken as 32-bit ints.
int heightFromSizesAndOrder(const std::vector<int64_t>& sizes, OrderEnum order);
int widthFromSizesAndOrder(const std::vector<int64_t>& sizes, OrderEnum order);
int channelsFromSizesAndOrder(const std::vector<int64_t>& sizes, OrderEnum order);
int batchFromSizesAndOrder(const std::vector<int64_t>& sizes, OrderEnum order);

int expectedDimsOfOrder(OrderEnum order);

// Rewrites a sizes list for another order; dimensions the source lacks are 1,
// dimensions the target lacks are dropped.
std::vector<int64_t> sizesToOrder(const std::vector<int64_t>& sizes, OrderEnum from, OrderEnum to);

// Bytes per element.
int elementSize(DataTypeEnum type);
// Bytes per element of the three raw memory block types.
int blockSizeOfType(DataTypeEnum type);

// 0 "float", 1 "half".
std::string modelTypeName(int model_type);

}  // namespace kesto::ml_core
