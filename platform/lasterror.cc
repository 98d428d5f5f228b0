/*
 * Keeps one last-error code per thread and translates errno values into the codes of the shared
 * enum. A failing POSIX call goes from errno through ErrorFromErrno into the thread's value, where
 * GetLastError reads it until the next SetLastError.
 */
#include "platform/lasterror.h"

#include <cerrno>

namespace platform {
namespace {
// Thread-local, so a failure on one thread never overwrites the code another is about to read.
thread_local uint32_t t_lastError = kErrorSuccess;

// Codes the phone has but the shared enum does not name.
constexpr uint32_t kErrorTooManyOpenFiles = 4;
constexpr uint32_t kErrorNotSameDevice = 17;
}  // namespace

uint32_t GetLastError() { return t_lastError; }

void SetLastError(uint32_t code) { t_lastError = code; }

// Many-to-one: EACCES and EROFS both become kErrorAccessDenied, so the errno can't be recovered
// from the result. An unlisted errno gives kErrorInternal.
uint32_t ErrorFromErrno(int err) {
  switch (err) {
    case 0:
      return kErrorSuccess;
    case ENOENT:
      return kErrorFileNotFound;
    case ENOTDIR:
    case ELOOP:
      return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
      return kErrorAccessDenied;
    case EBADF:
      return kErrorInvalidHandle;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    case EIO:
      return kErrorWriteFault;
    case EBUSY:
    case ETXTBSY:
      return kErrorSharingViolation;
    case EEXIST:
      return kErrorAlreadyExists;
    case ENOTEMPTY:
      return kErrorDirNotEmpty;
    case EINVAL:
      return kErrorInvalidParameter;
    case EPIPE:
      return kErrorBrokenPipe;
    case ENOSPC:
    case EDQUOT:
      return kErrorDiskFull;
    case ENAMETOOLONG:
      return kErrorInvalidName;
    case ETIMEDOUT:
      return kErrorTimeout;
    case ENOSYS:
    case EOPNOTSUPP:
      return kErrorNotSupported;
    case EMFILE:
    case ENFILE:
      return kErrorTooManyOpenFiles;
    case EXDEV:
      return kErrorNotSameDevice;
    case EOVERFLOW:
    case ERANGE:
      return kErrorInsufficientBuffer;
    default:
      return kErrorInternal;
  }
}

// Call it right after the failure, before another library call changes errno.
void SetLastErrorFromErrno() { SetLastError(ErrorFromErrno(errno)); }

}  // namespace platform
