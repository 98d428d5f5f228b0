// The thread's last-error value and the system error codes the deliverables print.
// Every port sets it on failure, as the phone's API does; trace lines read it back.
// Used by all ports and by every deliverable that logs a system error.
#pragma once

#include <cstdint>

namespace platform {

// Numbers as the phone reports them, so trace lines read the same.
enum : uint32_t {
  kErrorSuccess = 0,
  kErrorFileNotFound = 2,
  kErrorPathNotFound = 3,
  kErrorAccessDenied = 5,
  kErrorInvalidHandle = 6,
  kErrorNotEnoughMemory = 8,
  kErrorInvalidData = 13,
  kErrorNotReady = 21,
  kErrorWriteFault = 29,
  kErrorReadFault = 30,
  kErrorSharingViolation = 32,
  kErrorHandleEof = 38,
  kErrorNotSupported = 50,
  kErrorFileExists = 80,
  kErrorInvalidParameter = 87,
  kErrorBrokenPipe = 109,
  kErrorDiskFull = 112,
  kErrorInsufficientBuffer = 122,
  kErrorInvalidName = 123,
  kErrorDirNotEmpty = 145,
  kErrorAlreadyExists = 183,
  kErrorMoreData = 234,
  kErrorWaitTimeout = 258,
  kErrorNoMoreItems = 259,
  kErrorNotOwner = 288,
  kErrorTimeout = 1460,
  kErrorInternal = 1359,
  kErrorBadDatabase = 1009,  // ERROR_BADDB: the registry store is corrupt
  kErrorNoAssociation = 1155,
  kErrorInvalidWindowHandle = 1400,
  kErrorResourceNameNotFound = 1814,
};

uint32_t GetLastError();
void SetLastError(uint32_t code);

// Maps an errno value to the nearest code above (ENOENT -> kErrorFileNotFound, ...).
uint32_t ErrorFromErrno(int err);
// SetLastError(ErrorFromErrno(errno)); for the common "a POSIX call failed" path.
void SetLastErrorFromErrno();

}  // namespace platform
