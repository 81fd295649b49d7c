/*
 * Maps the engine's element-type and device tags to the tensor library's and OpenCV's, and OpenCV
 * depths back to element types. Unmapped values are logged and thrown: std::exception for scalar
 * types, std::invalid_argument for the OpenCV mappings.
 */
#include "ml_core/full/type_mapping.h"

#include <exception>
#include <stdexcept>

#include <opencv2/core/hal/interface.h>

#include "logsink/logger.h"

namespace kesto::ml_core {

c10::ScalarType toTorchScalarType(DataTypeEnum type) {
  switch (type) {
    case INT_32: return c10::kInt;
    case FLOAT_32: return c10::kFloat;
    case KESTO_BYTE: return c10::kByte;
    case KESTO_BOOL: return c10::kBool;
    case FLOAT_16: return c10::kHalf;
    case SHORT: return c10::kShort;
    case INT_64: return c10::kLong;
    case FLOAT_64: return c10::kDouble;
    case COMPLEX_64: return c10::kComplexFloat;
    // FLOAT_32_16 has no scalar type and ends in the same error as unknown values.
    case FLOAT_32_16:
    default: break;
  }
  Logging::logger.log(Logging::err, "{}", "target type not implemented");
  throw std::exception();
}

c10::Device toTorchDevice(DeviceEnum device) {
  if (device == MPS) return c10::Device(c10::DeviceType::MPS);
  return c10::Device(c10::DeviceType::CPU);
}

// Every device type other than MPS, CUDA included, comes back as CPU.
DeviceEnum fromTorchDeviceType(c10::DeviceType type) {
  return type == c10::DeviceType::MPS ? MPS : CPU;
}

int dataTypeToCvDepth(DataTypeEnum type) {
  switch (type) {
    case FLOAT_32: return CV_32F;
    case KESTO_BYTE: return CV_8U;
    case FLOAT_16: return CV_16F;
    case SHORT: return CV_16U;
    default: break;
  }
  Logging::logger.log(Logging::err, "cannot convert kesto datatype {} to opencv", dataTypeName(type));
  throw std::invalid_argument("wrong data format given");
}

// CV_MAT_DEPTH drops the channel count, so CV_8UC3 maps to KESTO_BYTE just as CV_8U does.
DataTypeEnum cvDepthToDataType(int cvType) {
  switch (CV_MAT_DEPTH(cvType)) {
    case CV_8U: return KESTO_BYTE;
    case CV_16U: return SHORT;
    case CV_32F: return FLOAT_32;
    case CV_16F: return FLOAT_16;
    default: break;
  }
  Logging::logger.log(Logging::err, "wrong opencv data format {}", cvType);
  throw std::invalid_argument("wrong data format given");
}

// The factor that maps a depth's integer range to [0, 1]: 8-bit by 1/255, signed 16-bit by
// 1/32768, float unchanged; other depths throw.
double cvDepthScale(int cvType) {
  switch (CV_MAT_DEPTH(cvType)) {
    case CV_8U: return 1.0 / 255.0;
    case CV_32F: return 1.0;
    case CV_16S: return 1.0 / 32768.0;
    default: break;
  }
  Logging::logger.log(Logging::err, "{}", "wrong opencv data format");
  throw std::invalid_argument("wrong data format given");
}

}  // namespace kesto::ml_core
