// cut_at_write.c - preloaded into QEMU (LD_PRELOAD): cuts its power at its
// Nth write to a disk image (CUT_AT=N), whichever call makes it. With one
// thread for its disk writes (thread-pool-max=1) and cache=none, exactly the
// first N-1 reach the image. CUT_LOG=FILE appends each write's number and
// the time (CLOCK_REALTIME) to FILE, for counting a run's writes.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

static atomic_long writes;

static void counted(void) {
  long n = atomic_fetch_add(&writes, 1) + 1;
  const char *log = getenv("CUT_LOG");
  const char *at = getenv("CUT_AT");
  if (log != NULL) {
    FILE *f = fopen(log, "a");
    struct timespec now;
    if (f != NULL && clock_gettime(CLOCK_REALTIME, &now) == 0)
      fprintf(f, "%ld %lld.%06ld\n", n, (long long)now.tv_sec, now.tv_nsec / 1000);
    if (f != NULL)
      fclose(f);
  }
  if (at != NULL && atol(at) == n)
    kill(getpid(), SIGKILL);
}

typedef ssize_t (*one_t)(int, const void *, size_t, off_t);
typedef ssize_t (*many_t)(int, const struct iovec *, int, off_t);

#define WRAP_ONE(name)                                                         \
  ssize_t name(int fd, const void *b, size_t n, off_t at) {                    \
    static one_t real;                                                         \
    if (real == NULL)                                                          \
      real = (one_t)dlsym(RTLD_NEXT, #name);                                   \
    counted();                                                                 \
    return real(fd, b, n, at);                                                 \
  }
#define WRAP_MANY(name)                                                        \
  ssize_t name(int fd, const struct iovec *v, int n, off_t at) {               \
    static many_t real;                                                        \
    if (real == NULL)                                                          \
      real = (many_t)dlsym(RTLD_NEXT, #name);                                  \
    counted();                                                                 \
    return real(fd, v, n, at);                                                 \
  }

WRAP_ONE(pwrite)
WRAP_ONE(pwrite64)
WRAP_MANY(pwritev)
WRAP_MANY(pwritev64)
