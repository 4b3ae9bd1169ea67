// Preloaded (LD_PRELOAD) into a program under test: writes to one file fail
// with ENOSPC, as on a full disk, without filling one; writes anywhere else
// go through. A disk that fills at a chosen record, which a real small disk
// cannot give: it hands out whole pages, so a short record still fits.
//   KAVRELO_FULL_FILE  the file; also its ".new" beside it, through which it
//                      is written afresh
//   KAVRELO_FULL_FLAG  a path: while a file stands there the disk is full,
//                      once it was (see the next)
//   KAVRELO_FULL_FROM  the disk fills at the first write of a record (as a
//                      record file frames it) that begins with this text;
//                      at once when empty or unset
// Once the flag is gone the disk has room again.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static atomic_int full;

// The frame of a record: its checksum and a blank.
enum { kFrame = 9 };

static int IsTarget(int fd, const char* file) {
  char link[64];
  char path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return 0;
  path[n] = '\0';
  const size_t size = strlen(file);
  return strncmp(path, file, size) == 0 && (path[size] == '\0' || strcmp(path + size, ".new") == 0);
}

// Whether this write is refused; head holds its first bytes.
static int Refused(int fd, const char* head, size_t size) {
  const char* file = getenv("KAVRELO_FULL_FILE");
  const char* flag = getenv("KAVRELO_FULL_FLAG");
  if (file == NULL || flag == NULL || !IsTarget(fd, file)) return 0;
  if (access(flag, F_OK) != 0) {
    atomic_store(&full, 0);
    return 0;
  }
  if (!atomic_load(&full)) {
    const char* from = getenv("KAVRELO_FULL_FROM");
    const size_t length = from == NULL ? 0 : strlen(from);
    if (length > 0 && (size < kFrame + length || memcmp(head + kFrame, from, length) != 0)) return 0;
    atomic_store(&full, 1);
  }
  errno = ENOSPC;
  return 1;
}

ssize_t write(int fd, const void* data, size_t size) {
  static ssize_t (*real)(int, const void*, size_t);
  if (real == NULL) *(void**)&real = dlsym(RTLD_NEXT, "write");
  if (Refused(fd, (const char*)data, size)) return -1;
  return real(fd, data, size);
}

ssize_t writev(int fd, const struct iovec* parts, int count) {
  static ssize_t (*real)(int, const struct iovec*, int);
  if (real == NULL) *(void**)&real = dlsym(RTLD_NEXT, "writev");
  char head[64];
  size_t size = 0;
  for (int i = 0; i < count && size < sizeof head; ++i) {
    size_t take = parts[i].iov_len < sizeof head - size ? parts[i].iov_len : sizeof head - size;
    memcpy(head + size, parts[i].iov_base, take);
    size += take;
  }
  if (Refused(fd, head, size)) return -1;
  return real(fd, parts, count);
}
