// Fault injection for the end-to-end tests, preloaded into the program
// (LD_PRELOAD): close() of the file whose path is in BREVIMO_TEST_FAIL_CLOSE
// closes it and then fails with EIO, as a network file system does when it
// reports a failed write only at close.  Every other close goes through.
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern "C" int close(int fd) {
  using CloseFn = int (*)(int);
  static const CloseFn realClose = reinterpret_cast<CloseFn>(dlsym(RTLD_NEXT, "close"));
  const char *target = getenv("BREVIMO_TEST_FAIL_CLOSE");
  if (target != nullptr) {
    char link[64];
    char path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n > 0) {
      path[n] = '\0';
      if (strcmp(path, target) == 0) {
        realClose(fd);
        errno = EIO;
        return -1;
      }
    }
  }
  return realClose(fd);
}
