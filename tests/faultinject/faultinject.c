/* Fault injection for the database tests: makes the n-th write, sync, rename, truncation or
 * removal of a process fail, or ends the process there with SIGKILL.
 *
 * Preloaded (LD_PRELOAD) into a program, it is set up from the environment:
 *   FAULTINJECT_AT      n: the n-th counted operation is the one that fails (unset or 0: none)
 *   FAULTINJECT_ACTION  eio | enospc (fail with that errno, nothing done), kill (SIGKILL
 *                       before the operation), kill-after (SIGKILL after it), torn (a write
 *                       stores only its first half, then SIGKILL); default eio
 *   FAULTINJECT_OPS     comma-separated kinds that count: write, sync, rename, truncate, unlink
 *                       (default all of these), and stat (fstat; counted only when named)
 *   FAULTINJECT_LOG     a file to which one line per counted operation is appended
 *                       ("<n> <kind>"), and "fired <n>" when the fault fires
 *   FAULTINJECT_NO_UNNAMED  when set, opening an unnamed file (O_TMPFILE) fails with
 *                       EOPNOTSUPP, as on file systems that cannot make one
 * Writes count only on regular files; file descriptors 0 to 2 never count. A unit test that
 * links this file arms it with faultinject_arm() instead. */
#define _GNU_SOURCE
#include "faultinject.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

/* Stands in front of the C library's write, sync, rename, truncate, unlink, fstat and open
   functions and makes one chosen call fail or end the process. resolve looks up the real
   functions, and faultinject_arm sets the plan, first from the environment before main and again
   whenever a test calls it. Each counted wrapper asks decide, which numbers the call, logs it and
   says what to do; the wrapper then runs the real function, or does not. The plan and the counter
   are plain statics shared by the whole process, without a lock. */
enum {
  KIND_WRITE = 1,
  KIND_SYNC = 2,
  KIND_RENAME = 4,
  KIND_TRUNCATE = 8,
  KIND_UNLINK = 16,
  KIND_STAT = 32
};
enum { ACT_EIO, ACT_ENOSPC, ACT_KILL, ACT_KILL_AFTER, ACT_TORN };

/* 0 or less means no fault, though operations are still counted and logged. */
static long fault_at;
/* One sequence over all the counted kinds, not one per kind; it keeps growing after the fault has
   fired. */
static long counted;
static int fault_action;
/* 0x1f is 1 + 2 + 4 + 8 + 16, the kinds except KIND_STAT. */
static unsigned counted_kinds = 0x1f;
static int log_fd = -1;
static int fired;
static int refuse_unnamed;

static ssize_t (*real_write)(int, const void*, size_t);
static ssize_t (*real_pwrite)(int, const void*, size_t, off_t);
static ssize_t (*real_pwrite64)(int, const void*, size_t, off64_t);
static ssize_t (*real_writev)(int, const struct iovec*, int);
static int (*real_fsync)(int);
static int (*real_fdatasync)(int);
static int (*real_rename)(const char*, const char*);
static int (*real_renameat)(int, const char*, int, const char*);
static int (*real_ftruncate)(int, off_t);
static int (*real_ftruncate64)(int, off64_t);
static int (*real_truncate)(const char*, off_t);
static int (*real_unlink)(const char*);
static int (*real_unlinkat)(int, const char*, int);
static int (*real_open)(const char*, int, ...);
static int (*real_open64)(const char*, int, ...);
static int (*real_fstat)(int, struct stat*);

/* RTLD_NEXT finds the definition that comes after this object in the search order; an ordinary
   lookup could return the wrapper itself, which would then call itself without end. */
static void* next_symbol(const char* name) {
  void* p = dlsym(RTLD_NEXT, name);
  if (p == NULL) abort();
  return p;
}

static void resolve(void) {
  /* real_write is the marker for the whole table and is therefore assigned last: once it is set,
     the other pointers are too. The wrappers call this themselves because code that runs before
     this file's constructor may already do I/O. */
  if (real_write != NULL) return;
  real_pwrite = (ssize_t(*)(int, const void*, size_t, off_t))next_symbol("pwrite");
  real_pwrite64 = (ssize_t(*)(int, const void*, size_t, off64_t))next_symbol("pwrite64");
  real_writev = (ssize_t(*)(int, const struct iovec*, int))next_symbol("writev");
  real_fsync = (int (*)(int))next_symbol("fsync");
  real_fdatasync = (int (*)(int))next_symbol("fdatasync");
  real_rename = (int (*)(const char*, const char*))next_symbol("rename");
  real_renameat = (int (*)(int, const char*, int, const char*))next_symbol("renameat");
  real_ftruncate = (int (*)(int, off_t))next_symbol("ftruncate");
  real_ftruncate64 = (int (*)(int, off64_t))next_symbol("ftruncate64");
  real_truncate = (int (*)(const char*, off_t))next_symbol("truncate");
  real_unlink = (int (*)(const char*))next_symbol("unlink");
  real_unlinkat = (int (*)(int, const char*, int))next_symbol("unlinkat");
  real_open = (int (*)(const char*, int, ...))next_symbol("open");
  real_open64 = (int (*)(const char*, int, ...))next_symbol("open64");
  real_fstat = (int (*)(int, struct stat*))next_symbol("fstat");
  real_write = (ssize_t(*)(int, const void*, size_t))next_symbol("write");
}

static unsigned parse_kinds(const char* list) {
  static const struct {
    const char* name;
    unsigned kind;
  } names[] = {{"write", KIND_WRITE},       {"sync", KIND_SYNC},     {"rename", KIND_RENAME},
               {"truncate", KIND_TRUNCATE}, {"unlink", KIND_UNLINK}, {"stat", KIND_STAT}};
  /* An empty list means the default, but a list without a known name gives 0, and then nothing
     counts. */
  if (list == NULL || *list == '\0') return 0x1f;
  unsigned kinds = 0;
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
    /* A plain substring search, so order and separators do not matter: "write,sync" gives 1 | 2 =
       3. */
    const char* at = strstr(list, names[i].name);
    if (at != NULL) kinds |= names[i].kind;
  }
  return kinds;
}

static int parse_action(const char* action) {
  if (action == NULL || strcmp(action, "eio") == 0) return ACT_EIO;
  if (strcmp(action, "enospc") == 0) return ACT_ENOSPC;
  if (strcmp(action, "kill") == 0) return ACT_KILL;
  if (strcmp(action, "kill-after") == 0) return ACT_KILL_AFTER;
  if (strcmp(action, "torn") == 0) return ACT_TORN;
  /* A misspelt action stops the program at once instead of running the test with some other fault. */
  abort();
}

/* Starts a fresh plan: count and fired flag go back to 0 and an earlier log is closed, so a test
   can arm several times. Arming with at 0 and reading faultinject_count afterwards tells how many
   operations there are to fail. The unnamed-file switch is left alone. */
void faultinject_arm(long at, const char* action, const char* kinds, const char* log_path) {
  resolve();
  fault_at = at;
  counted = 0;
  fired = 0;
  fault_action = parse_action(action);
  counted_kinds = parse_kinds(kinds);
  if (log_fd >= 0) close(log_fd);
  /* Appending keeps the lines of earlier runs, and of other processes with the same log. If the
     open fails, log_fd is -1 and logging is off. */
  log_fd = log_path != NULL ? open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
}

void faultinject_refuse_unnamed_files(int refuse) { refuse_unnamed = refuse; }

int faultinject_fired(void) { return fired; }
long faultinject_count(void) { return counted; }

/* Runs when the object is loaded, before main. atol gives 0 for text that is not a number, so no
   fault is set then. */
__attribute__((constructor)) static void faultinject_from_environment(void) {
  resolve();
  const char* at = getenv("FAULTINJECT_AT");
  faultinject_arm(at != NULL ? atol(at) : 0, getenv("FAULTINJECT_ACTION"),
                  getenv("FAULTINJECT_OPS"), getenv("FAULTINJECT_LOG"));
  refuse_unnamed = getenv("FAULTINJECT_NO_UNNAMED") != NULL;
}

/* Calls real_write, since the wrapper would count the log's own lines and come back here. Nothing
   is buffered, so a line has been written before a following SIGKILL. The kind comes first, as in
   "write 3". */
static void log_line(const char* what, long n) {
  if (log_fd < 0) return;
  char line[64];
  int length = snprintf(line, sizeof line, "%s %ld\n", what, n);
  if (length > 0) (void)!real_write(log_fd, line, (size_t)length);
}

/* Uses real_fstat so that this check is not itself counted as a stat. For a bad descriptor it
   gives 0, and the real call then reports the error. */
static int regular(int fd) {
  struct stat st;
  return fd > 2 && fd != log_fd && real_fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

/* SIGKILL cannot be caught, so no exit handlers run and buffered stdio data is lost, as in a
   crash. */
static void die(void) { kill(getpid(), SIGKILL); }

/* What the caller does with the operation: 0 go on, 1 fail with errno set, 2 go on and then
 * end the process, 3 a torn write. */
enum { GO_ON, FAIL, KILL_AFTER, TORN };
static int decide(unsigned kind, const char* name) {
  /* A kind that is not selected takes no number, so the count depends on the selection. */
  if ((counted_kinds & kind) == 0) return GO_ON;
  ++counted;
  log_line(name, counted);
  /* Equality makes the fault fire once per arming: with fault_at 3, operations 1 and 2 go on, 3
     fires, and 4 goes on again. */
  if (fault_at <= 0 || counted != fault_at) return GO_ON;
  fired = 1;
  log_line("fired", counted);
  /* errno is set after the log lines are written, because those writes could change it. */
  switch (fault_action) {
    case ACT_EIO:
      errno = EIO;
      return FAIL;
    case ACT_ENOSPC:
      errno = ENOSPC;
      return FAIL;
    case ACT_KILL:
      die();
      return FAIL;
    case ACT_KILL_AFTER:
      return KILL_AFTER;
    default:
      /* Only a write can be half done; for the other kinds "torn" ends the process after the whole
         operation. */
      return kind == KIND_WRITE ? TORN : KILL_AFTER;
  }
}

ssize_t write(int fd, const void* data, size_t n) {
  resolve();
  if (!regular(fd)) return real_write(fd, data, n);
  switch (decide(KIND_WRITE, "write")) {
    case FAIL:
      return -1;
    /* Half is rounded down: 5 bytes store 2, and 1 byte stores none. */
    case TORN:
      (void)!real_write(fd, data, n / 2);
      die();
      return -1;
    case KILL_AFTER: {
      ssize_t r = real_write(fd, data, n);
      die();
      return r;
    }
    default:
      return real_write(fd, data, n);
  }
}

ssize_t pwrite(int fd, const void* data, size_t n, off_t offset) {
  resolve();
  if (!regular(fd)) return real_pwrite(fd, data, n, offset);
  switch (decide(KIND_WRITE, "write")) {
    case FAIL:
      return -1;
    /* The first half goes to the same offset the whole would have had, so the rest of the range
       keeps its old content. */
    case TORN:
      (void)!real_pwrite(fd, data, n / 2, offset);
      die();
      return -1;
    case KILL_AFTER: {
      ssize_t r = real_pwrite(fd, data, n, offset);
      die();
      return r;
    }
    default:
      return real_pwrite(fd, data, n, offset);
  }
}

/* Programs built with 64-bit file offsets call this name instead of pwrite, so it needs its own
   wrapper; both share the count. */
ssize_t pwrite64(int fd, const void* data, size_t n, off64_t offset) {
  resolve();
  if (!regular(fd)) return real_pwrite64(fd, data, n, offset);
  switch (decide(KIND_WRITE, "write")) {
    case FAIL:
      return -1;
    case TORN:
      (void)!real_pwrite64(fd, data, n / 2, offset);
      die();
      return -1;
    case KILL_AFTER: {
      ssize_t r = real_pwrite64(fd, data, n, offset);
      die();
      return r;
    }
    default:
      return real_pwrite64(fd, data, n, offset);
  }
}

ssize_t writev(int fd, const struct iovec* parts, int count) {
  resolve();
  if (!regular(fd)) return real_writev(fd, parts, count);
  /* The call takes one number however many parts it has. */
  int what = decide(KIND_WRITE, "write");
  if (what == FAIL) return -1;
  if (what == TORN) die();
  ssize_t r = real_writev(fd, parts, count);
  if (what == KILL_AFTER) die();
  return r;
}

/* call is an argument that is pasted in after decide, so the real function does not run when the
   answer is FAIL. The macro returns on each path and so must be the last statement of its
   function. TORN cannot arrive here, as decide gives it only for KIND_WRITE. */
#define SIMPLE(kind, name, call)   \
  do {                             \
    int what = decide(kind, name); \
    if (what == FAIL) return -1;   \
    int r = call;                  \
    if (what == KILL_AFTER) die(); \
    return r;                      \
  } while (0)

int fsync(int fd) {
  resolve();
  /* Unlike the writes there is no test for a regular file, so syncing a folder's descriptor counts
     too. */
  if (fd <= 2) return real_fsync(fd);
  SIMPLE(KIND_SYNC, "sync", real_fsync(fd));
}

int fdatasync(int fd) {
  resolve();
  if (fd <= 2) return real_fdatasync(fd);
  SIMPLE(KIND_SYNC, "sync", real_fdatasync(fd));
}

/* Counts only when "stat" was named in the list, as the default mask leaves it out. */
int fstat(int fd, struct stat* st) {
  resolve();
  if (fd <= 2) return real_fstat(fd, st);
  SIMPLE(KIND_STAT, "stat", real_fstat(fd, st));
}

int rename(const char* from, const char* to) {
  resolve();
  SIMPLE(KIND_RENAME, "rename", real_rename(from, to));
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  resolve();
  SIMPLE(KIND_RENAME, "rename", real_renameat(from_dir, from, to_dir, to));
}

int ftruncate(int fd, off_t length) {
  resolve();
  SIMPLE(KIND_TRUNCATE, "truncate", real_ftruncate(fd, length));
}

int ftruncate64(int fd, off64_t length) {
  resolve();
  SIMPLE(KIND_TRUNCATE, "truncate", real_ftruncate64(fd, length));
}

int truncate(const char* path, off_t length) {
  resolve();
  SIMPLE(KIND_TRUNCATE, "truncate", real_truncate(path, length));
}

int unlink(const char* path) {
  resolve();
  SIMPLE(KIND_UNLINK, "unlink", real_unlink(path));
}

/* Removing a folder with AT_REMOVEDIR counts as an unlink as well. */
int unlinkat(int dir, const char* path, int flags) {
  resolve();
  SIMPLE(KIND_UNLINK, "unlink", real_unlinkat(dir, path, flags));
}

/* The caller passes a mode only with O_CREAT or O_TMPFILE, and reading an absent argument is
   undefined. O_TMPFILE contains the O_DIRECTORY bit, so all its bits are compared; otherwise
   opening a folder would match. */
static int open_mode(int flags, va_list ap) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, int) : 0;
}

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  int mode = open_mode(flags, ap);
  va_end(ap);
  resolve();
  /* Opens are neither counted nor logged; this refusal depends on the switch alone and lasts until
     it is turned off. */
  if (refuse_unnamed && (flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  /* mode is 0 when the caller gave none, and the real open ignores it then. */
  return real_open(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  int mode = open_mode(flags, ap);
  va_end(ap);
  resolve();
  if (refuse_unnamed && (flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return real_open64(path, flags, mode);
}
