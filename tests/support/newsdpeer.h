// Test support: orvi-newsd as the device's news server, and a device ready for a delivery from it.
// Used by the integration tests of the poll pipeline and of upgrades.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/devicetest.h"

namespace orvi::test {

// orvi-newsd on a loopback port of its choosing serving `content`, its state in `state` (kept across
// restarts), SCOOKIE under `cipherKey`, with `extra` arguments; waits for its start line and makes
// it the device's `NewsServer`.
std::unique_ptr<Program> StartNewsdPeer(const std::string& content, const std::string& state,
                                        const std::string& cipherKey, const std::vector<std::string>& extra = {});

// `InstallDir` with its Temp folder, the cipher key, a cellular signal, and a cell answer at once
// for the identity query instead of waiting out its bound. A failure fails the calling test.
void PrepareDeliveryDevice(const std::string& installDir, const std::string& cipherKey);

}  // namespace orvi::test
