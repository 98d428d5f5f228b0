// The system backends' entry points, called by the ports when the profile names the system
// backend for them, and their watches, which SystemSources runs in orvi-services.
// One file per peer: connmgr_nm.cc (NetworkManager), power_logind.cc (systemd-logind),
// phone_ofono.cc (oFono), location_geoclue.cc (GeoClue).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "platform/phone.h"
#include "platform/systembus.h"


namespace platform::internal {

// ---- NetworkManager -----------------------------------------------------------------------------
// Whether NetworkManager runs, waiting at most the bound for it to appear.
bool NmWaitReady(Milliseconds timeout);
// The status a new connection has (connected while NetworkManager reports full connectivity);
// false with the last error set when NetworkManager does not answer.
bool NmConnectionStatus(uint32_t* status);
// The names of NetworkManager's active connections; false with the last error set when it does
// not answer.
bool NmActiveConnections(std::vector<std::string>* names);
// The HTTP proxy "host:port" of the machine's configuration; empty for none.
std::string NmProxy();
// NetworkManager's Metered is yes (1) or guess-yes (3); false when unknown or not answering.
bool NmMetered();
// Posts CONNMGR_STATUS_CONNECTED / DISCONNECTED to the registered windows on each transition.
void WatchNetworkManager(bus::SignalThread& thread);

// ---- systemd-logind -----------------------------------------------------------------------------
// Takes (on) or drops the process's "sleep:idle" inhibitor lock; false when logind refuses.
bool LogindKeepAwake(bool on);
// Broadcasts kPbtResume on PrepareForSleep(false).
void WatchLogind(bus::SignalThread& thread);

// ---- oFono --------------------------------------------------------------------------------------
// The first modem's identity (IMEI, IMSI, model); false when there is no modem.
bool OfonoGeneralInfo(LineGeneralInfo* info);
// The serving cell; false when the modem is not registered to one.
bool OfonoServingCell(RilCellTowerInfo* info);
// Writes the modem's signal strength to "Signal Strength Raw" (0 without a registered modem).
void WatchOfono(bus::SignalThread& thread);

// ---- GeoClue ------------------------------------------------------------------------------------
// Opens a GeoClue client for the device; null (last error set) without GeoClue. The event is set
// when a position arrives.
std::unique_ptr<GpsDevice::Impl> GeoclueOpen(Event* newLocation);

}  // namespace platform::internal

namespace platform {

// One GeoClue client, alive as long as its connection: GeoClue drops a client whose peer left.
struct GpsDevice::Impl {
  ~Impl();
  // The latest position; false before the first.
  bool Position(double* latitude, double* longitude);

  bus::SignalThread thread;
  std::string client;
  Event* newLocation = nullptr;
  std::mutex mutex;
  bool fixed = false;
  double latitude = 0;
  double longitude = 0;
};

}  // namespace platform
