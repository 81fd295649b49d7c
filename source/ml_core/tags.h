// The five tags every tensor and raw memory block carries. Each enumeration
// has exactly the numbers of its basic_types schema twin, so values pass
// between engine and schema by a plain cast.
#pragma once

#include <cstdint>
#include <string>

#include "ai-schemas/basic_types.pb.h"

namespace kesto::ml_core {

enum OrderEnum : int32_t {
  BTCHW = basic_types::BTCHW,
  BCHW = basic_types::BCHW,
  CHW = basic_types::CHW,
  HWC = basic_types::HWC,
  BHWC = basic_types::BHWC,
  HW = basic_types::HW,
  W = basic_types::W,
  WC = basic_types::WC,
  C = basic_types::C,
  BC = basic_types::BC,
  BWCH = basic_types::BWCH,
  BHW = basic_types::BHW,
  BCH = basic_types::BCH,
  CH = basic_types::CH,
  TBCHW = basic_types::TBCHW,
  BCWH = basic_types::BCWH,
  BWHC = basic_types::BWHC,
  NO_DIMS = basic_types::NO_DIMS,
  UNKNOWN_ORDER = basic_types::UNKNOWN_ORDER,
  BOUNDING_BOX_WITH_DIMS = basic_types::BOUNDING_BOX_WITH_DIMS,
  THWC = basic_types::THWC,
  TCHW = basic_types::TCHW,
  H = basic_types::H,
  BAUDIO_MONO_44100HZ = basic_types::BAUDIO_MONO_44100HZ,
};

enum DataTypeEnum : int32_t {
  INT_32 = basic_types::INT_32,
  FLOAT_32 = basic_types::FLOAT_32,
  KESTO_BYTE = basic_types::KESTO_BYTE,
  KESTO_BOOL = basic_types::KESTO_BOOL,
  FLOAT_32_16 = basic_types::FLOAT_32_16,
  FLOAT_16 = basic_types::FLOAT_16,
  SHORT = basic_types::SHORT,
  INT_64 = basic_types::INT_64,
  FLOAT_64 = basic_types::FLOAT_64,
  COMPLEX_64 = basic_types::COMPLEX_64,
};

enum ColorFormatEnum : int32_t {
  RGB = basic_types::RGB,
  R = basic_types::R,
  A = basic_types::A,
  ARGB = basic_types::ARGB,
  ARBITRARY_CHANNELS = basic_types::ARBITRARY_CHANNELS,
  BGRA = basic_types::BGRA,
  BGR = basic_types::BGR,
  LAB = basic_types::LAB,
  AB = basic_types::AB,
  L = basic_types::L,
  XYZ = basic_types::XYZ,
  YCBCR = basic_types::YCBCR,
  Y = basic_types::Y,
  BRG = basic_types::BRG,
  UV = basic_types::UV,
};

enum ValueRangeEnum : int32_t {
  ZERO_TO_ONE = basic_types::ZERO_TO_ONE,
  MINUS_ONE_TO_ONE = basic_types::MINUS_ONE_TO_ONE,
  IMAGENET = basic_types::IMAGENET,
  UNKNOWN_VALUE_RANGE = basic_types::UNKNOWN_VALUE_RANGE,
  ZERO_TO_255 = basic_types::ZERO_TO_255,
  MINUS_0_5_TO_0_5 = basic_types::MINUS_0_5_TO_0_5,
  ZERO_TO_32768 = basic_types::ZERO_TO_32768,
};

enum DeviceEnum : int32_t {
  CPU = basic_types::CPU,
  CUDA = basic_types::CUDA,
  MPS = basic_types::MPS,
  DML = basic_types::DML,
};

// Engine-only modes, stored as int64 in node parameters.
enum PADDING_MODE : int32_t {
  PAD_REPLICATE = 0,
  PAD_REFLECT = 1,
  PAD_CONSTANT = 2,
};

enum Interpolation : int32_t {
  INTERP_NEAREST = 0,
  INTERP_LINEAR = 1,
  INTERP_BILINEAR = 2,
  INTERP_BICUBIC = 3,
  INTERP_TRILINEAR = 4,
  INTERP_AREA = 5,
  INTERP_PIL_BICUBIC = 6,  // retired; the resize refuses it
};

// Names for log lines, looked up in the schema's descriptors. A number the
// enumeration lacks names as an empty text.
std::string dataTypeName(int value);
std::string colorFormatName(int value);
std::string valueRangeName(int value);
std::string deviceName(int value);
std::string backendName(int value);

}  // namespace kesto::ml_core
