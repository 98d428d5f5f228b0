#include "service/host/servicemain.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/coordination.h"
#include "common/logger.h"
#include "common/settings.h"
#include "platform/kernel.h"
#include "service/host/servicethread.h"
#include "service/host/sinkwindow.h"
#include "service/talk/platforminfo.h"

#define ORV_EXPORT __attribute__((visibility("default")))

namespace orvi {
namespace {

// How long ORV_Deinit lets a stopping worker finish its last records before the host goes on.
constexpr std::chrono::milliseconds kWorkerEndBound{3000};
constexpr std::chrono::milliseconds kStopPause{100};

struct EntryState {
  std::mutex lock;
  std::unique_ptr<platform::Mutex> singleInstance;
  std::unique_ptr<platform::Mutex> serviceMutex;
  // This start of the service, from ORV_Init to ORV_Deinit; the sink window goes before it.
  std::unique_ptr<ServiceState> service;
  std::unique_ptr<SinkWindowThread> sinkWindow;
};
EntryState& State() {
  static EntryState* state = new EntryState();  // outlives the host's exit
  return *state;
}

}  // namespace
}  // namespace orvi

using namespace orvi;

extern "C" ORV_EXPORT uint32_t ORV_Init(uint32_t context) {
  (void)context;
  Logger& log = Logger::instance();
  log.rotate();
  log.setLevel(static_cast<int>(settings::GetLogLevel()), true);

  std::string uid = settings::GetUid();
  log.write(kLogInfo, "Service is Started .%s; BuildID:%s; Client UID:%s; ChannelID:%s", kVersionBanner,
            kClientBuild, uid, kClientChannel);
  std::string channel = settings::GetChannelId().value_or("");
  if (channel != kClientChannel)
    log.write(kLogInfo, "ChannelID is Modified from %s to %s,ignore.", kClientChannel, channel);

  {
    std::lock_guard<std::mutex> hold(State().lock);
    bool existed = false;
    State().singleInstance = platform::Mutex::Create(kSingleInstanceMutex, false, &existed);
    if (existed) {
      log.write(kLogTrace, "Services.exe is started repeatedly .");
      State().singleInstance.reset();
    }
    State().serviceMutex = platform::Mutex::Create(kServiceMutex, false);
    if (!State().service) {
      State().service = std::make_unique<ServiceState>();
      State().sinkWindow = std::make_unique<SinkWindowThread>(*State().service);
      std::this_thread::yield();
      State().service->StartWorker();
      std::this_thread::yield();
    }
  }
  return kServiceContext;
}

extern "C" ORV_EXPORT int ORV_Deinit(uint32_t context) {
  (void)context;
  std::unique_ptr<ServiceState> service;
  std::unique_ptr<SinkWindowThread> sinkWindow;
  {
    std::lock_guard<std::mutex> hold(State().lock);
    service = std::move(State().service);
    sinkWindow = std::move(State().sinkWindow);
  }
  // Its commands act on the service's state: the window ends first.
  sinkWindow.reset();
  // The host sends the stop code first; a library unloaded without it must not leave its worker.
  if (service && service->StopCount() == 0) service->RequestStop();
  // A stopping worker is writing its last records; the host ends the process after this call.
  if (service && !service->WaitWorkerEnd(kWorkerEndBound)) {
    // Still in a transfer past the bound: it keeps its state, and the host's exit ends it.
    (void)service.release();
  }
  service.reset();
  {
    std::lock_guard<std::mutex> hold(State().lock);
    State().singleInstance.reset();
    State().serviceMutex.reset();
  }
  Logger::instance().write(kLogTrace, "ORV_Deinit");
  return 0;
}

extern "C" ORV_EXPORT uint32_t ORV_Open(uint32_t context, uint32_t access, uint32_t share) {
  (void)context;
  (void)access;
  (void)share;
  return 0;
}

extern "C" ORV_EXPORT int ORV_Close(uint32_t openContext) {
  (void)openContext;
  Logger::instance().write(kLogTrace, "ORV_Close");
  return 0;
}

extern "C" ORV_EXPORT uint32_t ORV_Read(uint32_t openContext, void* buffer, uint32_t count) {
  (void)openContext;
  (void)buffer;
  (void)count;
  return 0;
}

extern "C" ORV_EXPORT uint32_t ORV_Write(uint32_t openContext, const void* buffer, uint32_t count) {
  (void)openContext;
  (void)buffer;
  (void)count;
  return 0;
}

extern "C" ORV_EXPORT uint32_t ORV_Seek(uint32_t openContext, int32_t amount, uint32_t type) {
  (void)openContext;
  (void)amount;
  (void)type;
  return 0;
}

extern "C" ORV_EXPORT int ORV_IOControl(uint32_t openContext, uint32_t code, uint8_t* in, uint32_t inSize,
                                        uint8_t* out, uint32_t outSize, uint32_t* actualOut) {
  (void)openContext;
  (void)in;
  (void)inSize;
  (void)out;
  (void)outSize;
  (void)actualOut;
  if (code == kIoctlServiceStop) {
    {
      std::lock_guard<std::mutex> hold(State().lock);
      if (State().service) State().service->RequestStop();
    }
    std::this_thread::sleep_for(kStopPause);
  }
  return 1;
}
