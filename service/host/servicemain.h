// The service library's entry points, called by the service host (orvi-services) under the
// prefix ORV: start-up, the stop request and the stream functions the service does not support.
// Built into Orvi_BgService.so; the host looks them up by name.
#pragma once

#include <cstdint>

namespace orvi {

inline constexpr char kVersionBanner[] = "BG:version: 20110105_1130 V1.70";
inline constexpr uint32_t kServiceContext = 1;

// The host's view of the entry points.
using InitFn = uint32_t (*)(uint32_t context);
using DeinitFn = int (*)(uint32_t context);
using IOControlFn = int (*)(uint32_t openContext, uint32_t code, uint8_t* in, uint32_t inSize, uint8_t* out,
                            uint32_t outSize, uint32_t* actualOut);

}  // namespace orvi

extern "C" {
uint32_t ORV_Init(uint32_t context);
int ORV_Deinit(uint32_t context);
uint32_t ORV_Open(uint32_t context, uint32_t access, uint32_t share);
int ORV_Close(uint32_t openContext);
uint32_t ORV_Read(uint32_t openContext, void* buffer, uint32_t count);
uint32_t ORV_Write(uint32_t openContext, const void* buffer, uint32_t count);
uint32_t ORV_Seek(uint32_t openContext, int32_t amount, uint32_t type);
int ORV_IOControl(uint32_t openContext, uint32_t code, uint8_t* in, uint32_t inSize, uint8_t* out,
                  uint32_t outSize, uint32_t* actualOut);
}
