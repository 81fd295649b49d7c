/*
 * Answers layout questions from one table with a row per order number. rowOf finds the row, and
 * each query reads one cell of it. The codes kZero, kFail and kNone become 0, a logged failure or
 * std::invalid_argument. Otherwise the query checks that the sizes list is long enough and reads
 * the entry. sizesToOrder instead unpacks a sizes list into named quantities and repacks them in
 * the target order. Switches answer element sizes, colour-format channel counts and model type
 * names.
 */
#include "ml_core/layout.h"

#include <array>
#include <exception>
#include <iostream>
#include <stdexcept>

#include <google/protobuf/generated_enum_reflection.h>

#include "logsink/logger.h"

namespace kesto::ml_core {
namespace {

// Cell codes of the per-order table besides a real position or count.
constexpr int kNone = -1;  // the query refuses the order
// Used where a dimension is absent but its count is still defined, such as the channel of HW or
// the batch of CHW.
constexpr int kZero = -2;  // the query answers 0 without reading the sizes
// The row's channel_error or batch_error text is logged, then std::exception is thrown.
constexpr int kFail = -3;  // the query logs the row's text and fails

// rowOf indexes by the enum value, so row i describes order number i. Reordering or inserting rows
// shifts every lookup.
struct OrderRow {
  // Set even where dims is kNone, as for TCHW, so the length check still works for orders that
  // expectedDimsOfOrder refuses.
  int rank;  // dimensions a sizes list of this order carries (length check only)
  int dims;  // expectedDimsOfOrder
  int height;
  int width;
  int channel;
  // Text logged when the channel cell holds kFail; null otherwise.
  const char* channel_error;
  int batch;
  const char* batch_error;
  int reduced;  // an OrderEnum value or kNone
  bool converts;  // accepted by sizesToOrder
};

// Orders numbered 24 or more find no row, and every query refuses them.
constexpr int kOrderCount = 24;

// clang-format off
constexpr std::array<OrderRow, kOrderCount> kOrders{{
  /* BTCHW */ {5, 5,     3,     4,     2,     nullptr,          0,     nullptr,       TCHW,          true},
  /* BCHW  */ {4, 4,     2,     3,     1,     nullptr,          0,     nullptr,       CHW,           true},
  /* CHW   */ {3, 3,     1,     2,     0,     nullptr,          kZero, nullptr,       HW,            true},
  /* HWC   */ {3, 3,     0,     1,     2,     nullptr,          kFail, "hwc no batch", WC,           true},
  /* BHWC  */ {4, 4,     1,     2,     3,     nullptr,          0,     nullptr,       HWC,           true},
  /* HW    */ {2, 2,     0,     1,     kZero, nullptr,          kZero, nullptr,       W,             true},
  /* W     */ {1, 1,     kNone, kNone, kNone, nullptr,          kNone, nullptr,       NO_DIMS,       false},
  /* WC    */ {2, kNone, kNone, kNone, kNone, nullptr,          kNone, nullptr,       C,             false},
  /* C     */ {1, 1,     kNone, kNone, 0,     nullptr,          kFail, "c no batch",  NO_DIMS,       true},
  /* BC    */ {2, 2,     kNone, kNone, 1,     nullptr,          0,     nullptr,       C,             true},
  /* BWCH  */ {4, kNone, kNone, kNone, kNone, nullptr,          kNone, nullptr,       kNone,         false},
  /* BHW   */ {3, 3,     1,     2,     kFail, "bhw no channel", 0,     nullptr,       kNone,         true},
  /* BCH   */ {3, 3,     2,     kNone, 1,     nullptr,          0,     nullptr,       CH,            true},
  /* CH    */ {2, 2,     1,     kNone, 0,     nullptr,          kFail, "ch no batch", H,             true},
  /* TBCHW */ {5, 5,     3,     4,     2,     nullptr,          1,     nullptr,       kNone,         true},
  /* BCWH  */ {4, 4,     kNone, kNone, kNone, nullptr,          kNone, nullptr,       kNone,         true},
  /* BWHC  */ {4, 4,     2,     1,     3,     nullptr,          0,     nullptr,       kNone,         true},
  /* NO_DIMS */ {0, kNone, kNone, kNone, kNone, nullptr,        kNone, nullptr,       kNone,         false},
  /* UNKNOWN_ORDER */ {0, kNone, kNone, kNone, kNone, nullptr,  kNone, nullptr,       UNKNOWN_ORDER, false},
  /* BOUNDING_BOX_WITH_DIMS */ {2, 2, kNone, kNone, kNone, nullptr, kNone, nullptr,   kNone,         false},
  /* THWC  */ {4, kNone, kNone, kNone, kNone, nullptr,          kNone, nullptr,       kNone,         false},
  /* TCHW  */ {4, kNone, 2,     3,     1,     nullptr,          kNone, nullptr,       CHW,           false},
  /* H     */ {1, kNone, kNone, kNone, kNone, nullptr,          kNone, nullptr,       NO_DIMS,       false},
  /* BAUDIO_MONO_44100HZ */ {0, kNone, kNone, kNone, kNone, nullptr, kNone, nullptr,  kNone,         false},
}};
// clang-format on

// Negative numbers count as large ones and find no row.
const OrderRow* rowOf(OrderEnum order) {
  const auto index = static_cast<uint32_t>(order);
  return index < kOrders.size() ? &kOrders[index] : nullptr;
}

void logError(const char* text) { Logging::logger.log(4, "{}", text); }

// [[noreturn]] lets the switch functions below end a case with this call and no return value.
[[noreturn]] void failLogged(const char* text) {
  logError(text);
  throw std::exception();
}

// Refuses a sizes list that does not hold every dimension of its order.
void requireRank(const std::vector<int64_t>& sizes, OrderEnum order, const OrderRow& row) {
  // For example, BCHW has rank 4, so the sizes list {1, 3, 224} is refused with
  // std::invalid_argument before any entry is read.
  if (sizes.size() >= static_cast<size_t>(row.rank)) return;
  Logging::logger.log(4, "sizes list of length {} is too short for order {}", sizes.size(), orderName(order));
  throw std::invalid_argument("sizes list too short for its order");
}

int entryAt(const std::vector<int64_t>& sizes, int position) {
  // at() bounds-checks, so a position past the end throws std::out_of_range; the height and width
  // queries rely on this because they skip requireRank.
  return static_cast<int32_t>(sizes.at(static_cast<size_t>(position)));
}

// The five quantities a sizes list can carry.
struct Dims {
  // Every quantity starts at 1, which is how sizesToOrder fills in dimensions the source order
  // lacks.
  int64_t b = 1, t = 1, c = 1, h = 1, w = 1;
};

}  // namespace

std::string orderName(int order) {
  // FindValueByNumber returns null for numbers the schema does not list, which gives the empty
  // name.
  const auto* value = basic_types::OrderMessage_descriptor()->FindValueByNumber(order);
  return value ? value->name() : std::string();
}

// Reads the row's reduced cell: BCHW gives CHW, W gives NO_DIMS and UNKNOWN_ORDER gives itself,
// while TBCHW, with kNone, logs its name and throws.
std::optional<OrderEnum> reduceOrder(OrderEnum order) {
  const OrderRow* row = rowOf(order);
  if (!row || row->reduced == kNone) {
    Logging::logger.log(4, "order {}", orderName(order));
    throw std::invalid_argument("not implemented in reduce order");
  }
  return static_cast<OrderEnum>(row->reduced);
}

// Any format not listed logs and throws std::exception.
int channelsOfColorFormat(ColorFormatEnum format) {
  switch (format) {
    case RGB:
    case BGR:
    case LAB:
    case XYZ:
    case YCBCR:
    case BRG:
      return 3;
    case ARGB:
    case BGRA:
      return 4;
    case AB:
      return 2;
    case R:
    case A:
    case ARBITRARY_CHANNELS:
    case L:
    case Y:
      return 1;
    default:
      failLogged("can't get number of channels for this format");
  }
}

unsigned heightIndexOfOrder(OrderEnum order) {
  const OrderRow* row = rowOf(order);
  // Any negative cell throws std::invalid_argument here, kZero and kFail included; only real
  // positions pass, such as 2 for BCHW.
  if (!row || row->height < 0) throw std::invalid_argument("not implemented in getheight");
  return static_cast<unsigned>(row->height);
}

unsigned widthIndexOfOrder(OrderEnum order) {
  const OrderRow* row = rowOf(order);
  if (!row || row->width < 0) throw std::invalid_argument("not implemented in getwidth from sizes and order");
  return static_cast<unsigned>(row->width);
}

int heightFromSizesAndOrder(const std::vector<int64_t>& sizes, OrderEnum order) {
  // There is no rank check here, so a list shorter than the position fails in entryAt with
  // std::out_of_range instead.
  return entryAt(sizes, static_cast<int>(heightIndexOfOrder(order)));
}

int widthFromSizesAndOrder(const std::vector<int64_t>& sizes, OrderEnum order) {
  return entryAt(sizes, static_cast<int>(widthIndexOfOrder(order)));
}

int channelsFromSizesAndOrder(const std::vector<int64_t>& sizes, OrderEnum order) {
  const OrderRow* row = rowOf(order);
  const int position = row ? row->channel : kNone;
  // The codes are checked before the list length. So HW answers 0 channels even for an empty sizes
  // list, and BHW logs its text and fails without reading the list.
  if (position == kZero) return 0;
  if (position == kFail) failLogged(row->channel_error);
  if (position < 0) throw std::invalid_argument("not implemented in channelsfromsizesandorder");
  // row is non-null here, since a missing row gives kNone, which was refused above.
  requireRank(sizes, order, *row);
  return entryAt(sizes, position);
}

int batchFromSizesAndOrder(const std::vector<int64_t>& sizes, OrderEnum order) {
  const OrderRow* row = rowOf(order);
  const int position = row ? row->batch : kNone;
  // The checks run in the same order as for channels: CHW and HW answer 0, HWC, C and CH fail with
  // their texts, and TBCHW reads position 1.
  if (position == kZero) return 0;
  if (position == kFail) failLogged(row->batch_error);
  if (position < 0) throw std::invalid_argument("not implemented in batchFromSizesAndOrder");
  requireRank(sizes, order, *row);
  return entryAt(sizes, position);
}

int expectedDimsOfOrder(OrderEnum order) {
  const OrderRow* row = rowOf(order);
  // Orders such as WC, BWCH, TCHW and H have kNone here even though their rank is set.
  if (!row || row->dims == kNone) {
    Logging::logger.log(4, "order: {}", orderName(order));
    failLogged("not implemented in expected dims");
  }
  return row->dims;
}

std::vector<int64_t> sizesToOrder(const std::vector<int64_t>& sizes, OrderEnum from, OrderEnum to) {
  const OrderRow* source = rowOf(from);
  // Refusing orders without converts keeps the unpacking switch to the cases it handles.
  // requireRank then keeps the unchecked s[] reads in range.
  if (!source || !source->converts) {
    Logging::logger.log(4, "{}", orderName(from));
    failLogged("not implemented in sizes to order from");
  }
  requireRank(sizes, from, *source);

  Dims d;
  const auto& s = sizes;
  // Example: BHWC {2, 224, 320, 3} to CHW sets b 2, h 224, w 320 and c 3, then returns {3, 224,
  // 320}; HW {480, 640} to BCHW returns {1, 1, 480, 640}.
  switch (from) {
    case BTCHW: d.b = s[0]; d.t = s[1]; d.c = s[2]; d.h = s[3]; d.w = s[4]; break;
    case TBCHW: d.t = s[0]; d.b = s[1]; d.c = s[2]; d.h = s[3]; d.w = s[4]; break;
    case BCHW: d.b = s[0]; d.c = s[1]; d.h = s[2]; d.w = s[3]; break;
    case BCWH: d.b = s[0]; d.c = s[1]; d.w = s[2]; d.h = s[3]; break;
    case BWHC: d.b = s[0]; d.w = s[1]; d.h = s[2]; d.c = s[3]; break;
    case BHWC: d.b = s[0]; d.h = s[1]; d.w = s[2]; d.c = s[3]; break;
    case CHW: d.c = s[0]; d.h = s[1]; d.w = s[2]; break;
    case HWC: d.h = s[0]; d.w = s[1]; d.c = s[2]; break;
    case BHW: d.b = s[0]; d.h = s[1]; d.w = s[2]; break;
    case BCH: d.b = s[0]; d.c = s[1]; d.h = s[2]; break;
    case HW: d.h = s[0]; d.w = s[1]; break;
    case BC: d.b = s[0]; d.c = s[1]; break;
    case CH: d.c = s[0]; d.h = s[1]; break;
    case C: d.c = s[0]; break;
    default: break;  // excluded by the table above
  }

  switch (to) {
    case BTCHW: return {d.b, d.t, d.c, d.h, d.w};
    case TBCHW: return {d.t, d.b, d.c, d.h, d.w};
    case BCHW: return {d.b, d.c, d.h, d.w};
    case BCWH: return {d.b, d.c, d.w, d.h};
    case BWHC: return {d.b, d.w, d.h, d.c};
    case BHWC: return {d.b, d.h, d.w, d.c};
    case CHW: return {d.c, d.h, d.w};
    case HWC: return {d.h, d.w, d.c};
    case BHW: return {d.b, d.h, d.w};
    case BCH: return {d.b, d.c, d.h};
    case HW: return {d.h, d.w};
    case BC: return {d.b, d.c};
    case CH: return {d.c, d.h};
    case C: return {d.c};
    // A target outside this list, such as W or NO_DIMS, fails even when the source converts.
    default:
      Logging::logger.log(4, "{}", orderName(to));
      failLogged("not implemented in sizes to order");
  }
}

// FLOAT_32_16 fails with its own text; any other unlisted type logs its number first.
int elementSize(DataTypeEnum type) {
  switch (type) {
    case INT_32:
    case FLOAT_32:
      return 4;
    case KESTO_BYTE:
    case KESTO_BOOL:
      return 1;
    case FLOAT_16:
    case SHORT:
      return 2;
    case INT_64:
    case FLOAT_64:
      return 8;
    case FLOAT_32_16:
      failLogged("cannot determine size");
    default:
      Logging::logger.log(4, "type {}", static_cast<int>(type));
      failLogged("block size error");
  }
}

// Only three types are known here; INT_32, INT_64 and the others fail, although elementSize gives
// their sizes.
int blockSizeOfType(DataTypeEnum type) {
  switch (type) {
    case FLOAT_32:
      return 4;
    case KESTO_BYTE:
      return 1;
    case SHORT:
      return 2;
    default:
      failLogged("block size not known");
  }
}

// Any other number is printed with a t prefix to standard output, then logged and failed.
std::string modelTypeName(int model_type) {
  if (model_type == 0) return "float";
  if (model_type == 1) return "half";
  std::cout << "t " << model_type << std::endl;
  failLogged("model type not known");
}

}  // namespace kesto::ml_core
