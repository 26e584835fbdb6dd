// What the Windows implementation files of platform/ share: the system headers in the
// order they need, handles closed on every path, and the account the process runs as.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace orv::platform::windows_internal {

struct HandleCloser {
  void operator()(HANDLE h) const noexcept {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// The SID of the account the process runs as (the owner of everything it creates); empty
// when the system cannot say.
std::vector<std::byte> current_user_sid();

}  // namespace orv::platform::windows_internal
