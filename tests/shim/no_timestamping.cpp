// Preloaded by an end-to-end test to stand in for a system without kernel time stamps: every
// setsockopt(SO_TIMESTAMPING) fails with ENOPROTOOPT, every other call goes to the C library.
#include <dlfcn.h>
#include <sys/socket.h>

#include <cerrno>

extern "C" int setsockopt(int fd, int level, int name, const void* value, socklen_t len) {
  using Real = int (*)(int, int, int, const void*, socklen_t);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "setsockopt"));
  if (level == SOL_SOCKET && name == SO_TIMESTAMPING) {
    errno = ENOPROTOOPT;
    return -1;
  }
  return real(fd, level, name, value, len);
}
