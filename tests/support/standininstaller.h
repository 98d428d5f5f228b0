// Test support: a stand-in for the phone's CAB installer, registered as the device's handler for
// ".cab" the way orvi-install --register does; it only notes the package it was given.
// Used by the upgrade tests, which hand packages over without installing them.
#pragma once

#include <string>

namespace orvi::test {

void InstallStandInInstaller();
// The device path the stand-in was last started with; empty while it never ran.
std::string StandInInstalled();

}  // namespace orvi::test
