// Mappings between the engine's element-type and device tags and those of the
// tensor library and of OpenCV. The reverse mapping from the tensor library's
// scalar type lives with the tensor (kesto_tensor.h).
#pragma once

#include <c10/core/Device.h>
#include <c10/core/DeviceType.h>
#include <c10/core/ScalarType.h>

#include "ml_core/tags.h"

namespace kesto::ml_core {

// SHORT maps to the signed 16-bit type: this libtorch has no unsigned 16-bit
// type, so a SHORT tensor holds the unsigned bit patterns in int16 elements
// (see castElements in kesto_tensor.h).
c10::ScalarType toTorchScalarType(DataTypeEnum type);

// MPS gives the MPS device; every other value, CUDA and DML included, the CPU.
c10::Device toTorchDevice(DeviceEnum device);
DeviceEnum fromTorchDeviceType(c10::DeviceType type);

// OpenCV depths; `cvType` is a matrix type of which only the depth is read.
int dataTypeToCvDepth(DataTypeEnum type);
DataTypeEnum cvDepthToDataType(int cvType);
double cvDepthScale(int cvType);

}  // namespace kesto::ml_core
