// Bringing up a data connection before a transfer: the signal precheck, the connection manager's
// readiness, three attempts from the URL's own destination to the work network, and the proxy.
// Used by the poll pipeline, the upgrade manager and the statistics upload.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/connmgr.h"

namespace orvi {

inline constexpr std::chrono::milliseconds kConnMgrReadyWait{2000};
inline constexpr std::chrono::milliseconds kEstablishTimeout{120000};

// Who is bringing the network up; each has its own trace lines.
enum class NetCaller { kPoll, kUpgrade, kCollect };

// How ConnectNetwork ended. Each caller maps these to its own result codes.
enum class ConnectOutcome {
  kConnected,        // the caller holds the connection and the proxy; it calls ReleaseConnection
  kNoNetwork,        // no cellular signal and no other network
  kConnMgrNotReady,  // the connection manager did not become ready in time
  kConnectFailed,    // all three attempts failed
};

struct NetConnBounds {
  std::chrono::milliseconds readyWait = kConnMgrReadyWait;
  std::chrono::milliseconds establishTimeout = kEstablishTimeout;
};

// 0 when the connection manager's API-ready event is signalled within `wait`, -1 otherwise.
int WaitConnMgrReady(std::chrono::milliseconds wait = kConnMgrReadyWait);

// Each releases what *connection holds first and sets *errorCode to 0; 0 when connected (the
// proxy "host:port" stored in *proxy when the connection has one, else *proxy untouched), -1
// otherwise (*errorCode = the last error when the call itself failed).
int EstablishConnectionForUrl(platform::ConnectionHandle* connection, const std::string& url,
                              std::string* proxy, uint32_t* errorCode,
                              std::chrono::milliseconds timeout = kEstablishTimeout);
int UseNetCfg(platform::ConnectionHandle* connection, std::string* proxy, uint32_t* errorCode,
              std::chrono::milliseconds timeout = kEstablishTimeout);
int UseCorpCfg(platform::ConnectionHandle* connection, std::string* proxy, uint32_t* errorCode,
               std::chrono::milliseconds timeout = kEstablishTimeout);

// Releases (not cached) and nulls the connection; nothing for a null one.
void ReleaseConnection(platform::ConnectionHandle* connection);

// The open RAS connections; false with an empty list when enumeration fails.
bool EnumCurrentConnections(std::vector<platform::RasConn>* connections, int* count);

// "Signal Strength Raw"; -1 when the key or value cannot be read.
int GetCellularSignal();

// The caller's line for a bring-up that failed, for a caller that gives up a connection it holds.
void WriteConnectFailed(NetCaller caller, uint32_t errorCode);

// The whole bring-up for one run. With kConnected the caller owns *connection and *proxy.
ConnectOutcome ConnectNetwork(NetCaller caller, const std::string& url,
                              platform::ConnectionHandle* connection, std::string* proxy,
                              const NetConnBounds& bounds = {});

}  // namespace orvi
