#include "service/talk/netconn.h"

#include "common/collection.h"
#include "common/logger.h"
#include "common/settings.h"
#include "platform/lasterror.h"

namespace orvi {
namespace {

using platform::ConnectionHandle;

struct CallerMessages {
  const char* signalError;
  int signalErrorLevel;
  const char* noSignal;
  const char* otherNetwork;
  const char* notReady;
  const char* firstAttempt;
  const char* internetAttempt;
  const char* workAttempt;
  const char* connectFailed;
};

constexpr CallerMessages kPollMessages = {
    "Poll : GetCellularSignal error.\r\n",
    kLogWarning,
    "Poll : No Cellular signal,return.\r\n",
    "Poll : No Cellular signal,but Network is connected through other ways,continue.\r\n",
    "Connection Mgr is not ready , Result = %d.\r\n",
    "Poll Connection result:%d ,proxy = %s,error code:%d.\r\n",
    "Poll Connection UseNetCfg result:%d ,proxy = %s,error code:%d.\r\n",
    "Poll Connection UseCorpCfg result:%d ,proxy = %s,error code:%d.\r\n",
    "Poll Connection error and return. result:%d ,error code:%d.\r\n",
};

constexpr CallerMessages kUpgradeMessages = {
    "RunUpgrade : GetCellularSignal error.\r\n",
    kLogError,
    "RunUpgrade : No Cellular signal,return.\r\n",
    "RunUpgrade : No Cellular signal,but Network is connected through other ways,continue.\r\n",
    "RunUpgrade Connection Mgr is not ready ,result = %d.\r\n",
    "RunUpgrade Connection result:%d ,proxy = %s,error code:%d.\r\n",
    "RunUpgrade Connection UseNetCfg result:%d ,proxy = %s,error code:%d.",
    "RunUpgrade Connection UseCorpCfg result:%d ,proxy = %s,error code:%d.",
    "RunUpgrade Connection error and return. result:%d ,error code:%d.",
};

constexpr CallerMessages kCollectMessages = {
    "Collect : GetCellularSignal error.\r\n",
    kLogError,
    "Collect : No Cellular signal,return.\r\n",
    "Collect : No Cellular signal,but Network is connected through other ways,continue.\r\n",
    "Collect : Connection Mgr is not ready, result = %d.\r\n",
    "Collect Connection result:%d ,proxy = %s,error code:%d.",
    "Collect Connection UseNetCfg result:%d ,proxy = %s,error code:%d.",
    "Collect Connection UseCorpCfg result:%d ,proxy = %s,error code:%d.",
    "Collect Connection error and return. result:%d ,error code:%d.",
};

const CallerMessages& MessagesFor(NetCaller caller) {
  switch (caller) {
    case NetCaller::kUpgrade:
      return kUpgradeMessages;
    case NetCaller::kCollect:
      return kCollectMessages;
    case NetCaller::kPoll:
      break;
  }
  return kPollMessages;
}

// The poll's usage-statistics error events.
void RecordPollError(const std::string& text) {
  CCollection::instance().RecordError(CCollection::kErrorNetwork, text);
}

platform::ConnMgrConnectionInfo ConnectionRequest(const platform::Guid& destination) {
  platform::ConnMgrConnectionInfo info;
  info.dwParams = platform::CONNMGR_PARAM_GUIDDESTNET;
  info.dwFlags = platform::CONNMGR_FLAG_PROXY_HTTP;
  info.dwPriority = platform::CONNMGR_PRIORITY_HIPRIBKGND;
  info.guidDestNet = destination;
  return info;
}

int Establish(ConnectionHandle* connection, const platform::Guid& destination, std::string* proxy,
              uint32_t* errorCode, std::chrono::milliseconds timeout) {
  uint32_t status = platform::CONNMGR_STATUS_UNKNOWN;
  int32_t hr = platform::ConnMgrEstablishConnectionSync(ConnectionRequest(destination), connection,
                                                        timeout, &status);
  if (hr < 0) {
    *errorCode = platform::GetLastError();
    return -1;
  }
  if (status != platform::CONNMGR_STATUS_CONNECTED || !*connection) return -1;

  platform::ProxyConfig config;
  config.dwType = platform::CONNMGR_FLAG_PROXY_HTTP;
  if (platform::ConnMgrProviderMessage(**connection, platform::IID_ConnPrv_IProxyExtension, nullptr, 0,
                                       0, &config, platform::ProxyConfig::kSize) >= 0 &&
      config.dwType == platform::CONNMGR_FLAG_PROXY_HTTP) {
    *proxy = config.szProxyServer;
  }
  return 0;
}

void Prepare(ConnectionHandle* connection, uint32_t* errorCode) {
  ReleaseConnection(connection);
  *errorCode = 0;
}

}  // namespace

int WaitConnMgrReady(std::chrono::milliseconds wait) {
  auto ready = platform::ConnMgrApiReadyEvent::Open();
  if (!ready) return -1;
  return ready->Wait(wait) == platform::kWaitObject0 ? 0 : -1;
}

int EstablishConnectionForUrl(ConnectionHandle* connection, const std::string& url,
                              std::string* proxy, uint32_t* errorCode,
                              std::chrono::milliseconds timeout) {
  Prepare(connection, errorCode);
  // A URL the connection manager cannot map leaves the destination all zero; the establish
  // call then reports the failure.
  platform::Guid destination;
  platform::ConnMgrMapURL(url, &destination, nullptr);
  return Establish(connection, destination, proxy, errorCode, timeout);
}

int UseNetCfg(ConnectionHandle* connection, std::string* proxy, uint32_t* errorCode,
              std::chrono::milliseconds timeout) {
  Prepare(connection, errorCode);
  return Establish(connection, platform::IID_DestNetInternet, proxy, errorCode, timeout);
}

int UseCorpCfg(ConnectionHandle* connection, std::string* proxy, uint32_t* errorCode,
               std::chrono::milliseconds timeout) {
  Prepare(connection, errorCode);
  return Establish(connection, platform::IID_DestNetCorp, proxy, errorCode, timeout);
}

void ReleaseConnection(ConnectionHandle* connection) {
  if (*connection) platform::ConnMgrReleaseConnection(connection, 0);
}

bool EnumCurrentConnections(std::vector<platform::RasConn>* connections, int* count) {
  *count = 0;
  if (platform::RasEnumConnections(connections) != 0) {
    connections->clear();
    return false;
  }
  *count = static_cast<int>(connections->size());
  return true;
}

int GetCellularSignal() { return settings::GetSignalStrengthRaw(); }

void WriteConnectFailed(NetCaller caller, uint32_t errorCode) {
  Logger::instance().write(kLogError, MessagesFor(caller).connectFailed, -1, errorCode);
}

ConnectOutcome ConnectNetwork(NetCaller caller, const std::string& url, ConnectionHandle* connection,
                              std::string* proxy, const NetConnBounds& bounds) {
  Logger& log = Logger::instance();
  const CallerMessages& text = MessagesFor(caller);

  int signal = GetCellularSignal();
  if (signal == -1) {
    log.write(text.signalErrorLevel, text.signalError);
  } else if (signal == 0) {
    if (settings::GetNetStatus() == 0) {
      log.write(kLogInfo, text.noSignal);
      return ConnectOutcome::kNoNetwork;
    }
    log.write(kLogInfo, text.otherNetwork);
  }

  connection->reset();
  uint32_t errorCode = 0;
  if (WaitConnMgrReady(bounds.readyWait) == -1) {
    log.write(kLogError, text.notReady, -1);
    if (caller == NetCaller::kPoll) RecordPollError("Conn Mgr not ready");
    ReleaseConnection(connection);
    return ConnectOutcome::kConnMgrNotReady;
  }

  int result = EstablishConnectionForUrl(connection, url, proxy, &errorCode, bounds.establishTimeout);
  log.write(kLogTrace, text.firstAttempt, result, *proxy, errorCode);
  if (result == -1) {
    result = UseNetCfg(connection, proxy, &errorCode, bounds.establishTimeout);
    log.write(kLogTrace, text.internetAttempt, result, *proxy, errorCode);
    if (result == -1) {
      result = UseCorpCfg(connection, proxy, &errorCode, bounds.establishTimeout);
      log.write(kLogTrace, text.workAttempt, result, *proxy, errorCode);
    }
  }

  if (settings::GetLogLevel() == 0) {
    std::vector<platform::RasConn> ras;
    int count = 0;
    if (!EnumCurrentConnections(&ras, &count)) {
      log.write(kLogTrace, "TRACE MODE,Enum current connections failed\r\n");
    } else if (count == 0) {
      log.write(kLogTrace, "TRACE MODE,Enum current connections succeed, count = 0\r\n");
    } else {
      std::string entries;
      for (const auto& entry : ras) entries += entry.szEntryName + ";";
      log.write(kLogTrace, "TRACE MODE,Enum current connections: count = %d,Entrys = %s\r\n", count,
                entries);
    }
  }

  if (result == -1) {
    log.write(kLogError, text.connectFailed, -1, errorCode);
    if (caller == NetCaller::kPoll) {
      RecordPollError(fmt::sprintf("Conn to network errCode=%d", errorCode));
    }
    ReleaseConnection(connection);
    return ConnectOutcome::kConnectFailed;
  }
  return ConnectOutcome::kConnected;
}

}  // namespace orvi
