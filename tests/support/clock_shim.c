// A host of its own clock, for tests and benchmarks: preloaded (LD_PRELOAD), it makes this
// process's monotonic clocks read
//
//     offset + t * (1 + ppm * 1e-6)
//
// where t is the kernel's reading, with VORLIND_TEST_CLOCK_OFFSET_S (seconds) and
// VORLIND_TEST_CLOCK_PPM. Two processes on one machine then disagree about the time as two
// hosts do: far apart and running at different rates. Every absolute deadline on those
// clocks is turned back into the kernel's before the call, so a wait ends when the process's
// own clock reaches it; relative waits are left alone (a rate error of a few hundred ppm on a
// timeout is nothing). The system clock is left alone.
//
// Covered: clock_gettime, clock_nanosleep, pthread_cond_clockwait, pthread_cond_timedwait on
// a condition variable set to the monotonic clock, sem_clockwait, pthread_mutex_clocklock,
// pthread_rwlock_clock{rd,wr}lock, pthread_clockjoin_np, timerfd_settime, and the futex
// waits on an absolute monotonic deadline made through syscall() (libstdc++'s std::future
// waits). libstdc++'s steady clock and its waits, GLib and libuv all go through these. Not
// covered: POSIX timers armed with TIMER_ABSTIME (timer_settime) and futex_waitv, which no
// process run under it uses.
//
// Built without sanitizers, so that it can be preloaded into any process.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

static long double shimOffsetNs;  // what the settings ask, read once
static long double shimRate = 1;
static int shimReady;  // 1 once the two above are set

static void shimInit(void) {
    if (__atomic_load_n(&shimReady, __ATOMIC_ACQUIRE)) return;
    // Threads that race here compute the same values.
    const char* offset = getenv("VORLIND_TEST_CLOCK_OFFSET_S");
    const char* ppm = getenv("VORLIND_TEST_CLOCK_PPM");
    shimOffsetNs = offset ? strtold(offset, NULL) * 1e9L : 0;
    shimRate = 1 + (ppm ? strtold(ppm, NULL) : 0) * 1e-6L;
    __atomic_store_n(&shimReady, 1, __ATOMIC_RELEASE);
}

static int shifted(clockid_t clock) {
    return clock == CLOCK_MONOTONIC || clock == CLOCK_MONOTONIC_RAW ||
           clock == CLOCK_MONOTONIC_COARSE || clock == CLOCK_BOOTTIME;
}

static long double nanosOf(const struct timespec* t) {
    return (long double)t->tv_sec * 1e9L + (long double)t->tv_nsec;
}

static struct timespec timespecOf(long double ns) {
    struct timespec t;
    // Never zero either: a timer descriptor set to zero is disarmed, not expired.
    if (ns < 1) ns = 1;
    const long long whole = (long long)ns;
    t.tv_sec = (time_t)(whole / 1000000000LL);
    t.tv_nsec = (long)(whole % 1000000000LL);
    return t;
}

// A reading, kernel to shifted: rounded down, so that it never runs ahead of the kernel's.
static struct timespec toShifted(const struct timespec* kernel) {
    shimInit();
    return timespecOf(shimOffsetNs + nanosOf(kernel) * shimRate);
}

// A deadline, shifted to kernel: rounded up, so that no wait ends before its deadline.
static struct timespec toKernel(const struct timespec* deadline) {
    shimInit();
    long double ns = (nanosOf(deadline) - shimOffsetNs) / shimRate;
    const long double whole = (long double)(long long)ns;
    return timespecOf(whole < ns ? whole + 1 : whole);
}

// The definition this one stands in front of (found once; a race finds the same).
#define REAL(name)                        \
    static __typeof__(&name) real = NULL; \
    if (!real) *(void**)&real = dlsym(RTLD_NEXT, #name)

int clock_gettime(clockid_t clock, struct timespec* out) {
    REAL(clock_gettime);
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    const int rc = real(clock, out);
    if (rc == 0 && shifted(clock)) *out = toShifted(out);
    return rc;
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec* request,
                    struct timespec* remain) {
    REAL(clock_nanosleep);
    if (!real) return ENOSYS;
    if (!(flags & TIMER_ABSTIME) || !shifted(clock)) return real(clock, flags, request, remain);
    const struct timespec kernel = toKernel(request);
    return real(clock, flags, &kernel, remain);
}

int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                           const struct timespec* deadline) {
    REAL(pthread_cond_clockwait);
    if (!real) return ENOSYS;
    if (!shifted(clock)) return real(cond, mutex, clock, deadline);
    const struct timespec kernel = toKernel(deadline);
    return real(cond, mutex, clock, &kernel);
}

// glibc keeps a condition variable's clock in bit 1 of __wrefs (set by pthread_cond_init
// from pthread_condattr_setclock; the test of this shim checks it).
int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex,
                           const struct timespec* deadline) {
    // The current condition variable, not the compatibility one of glibc 2.2.5.
    static __typeof__(&pthread_cond_timedwait) real = NULL;
    if (!real) *(void**)&real = dlvsym(RTLD_NEXT, "pthread_cond_timedwait", "GLIBC_2.3.2");
    if (!real) *(void**)&real = dlsym(RTLD_NEXT, "pthread_cond_timedwait");
    if (!real) return ENOSYS;
    const unsigned flags = __atomic_load_n(&cond->__data.__wrefs, __ATOMIC_RELAXED);
    if (!(flags & 2u)) return real(cond, mutex, deadline);
    const struct timespec kernel = toKernel(deadline);
    return real(cond, mutex, &kernel);
}

int sem_clockwait(sem_t* sem, clockid_t clock, const struct timespec* deadline) {
    REAL(sem_clockwait);
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    if (!shifted(clock)) return real(sem, clock, deadline);
    const struct timespec kernel = toKernel(deadline);
    return real(sem, clock, &kernel);
}

int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock,
                            const struct timespec* deadline) {
    REAL(pthread_mutex_clocklock);
    if (!real) return ENOSYS;
    if (!shifted(clock)) return real(mutex, clock, deadline);
    const struct timespec kernel = toKernel(deadline);
    return real(mutex, clock, &kernel);
}

int pthread_rwlock_clockrdlock(pthread_rwlock_t* lock, clockid_t clock,
                               const struct timespec* deadline) {
    REAL(pthread_rwlock_clockrdlock);
    if (!real) return ENOSYS;
    if (!shifted(clock)) return real(lock, clock, deadline);
    const struct timespec kernel = toKernel(deadline);
    return real(lock, clock, &kernel);
}

int pthread_rwlock_clockwrlock(pthread_rwlock_t* lock, clockid_t clock,
                               const struct timespec* deadline) {
    REAL(pthread_rwlock_clockwrlock);
    if (!real) return ENOSYS;
    if (!shifted(clock)) return real(lock, clock, deadline);
    const struct timespec kernel = toKernel(deadline);
    return real(lock, clock, &kernel);
}

int pthread_clockjoin_np(pthread_t thread, void** result, clockid_t clock,
                         const struct timespec* deadline) {
    REAL(pthread_clockjoin_np);
    if (!real) return ENOSYS;
    if (!shifted(clock)) return real(thread, result, clock, deadline);
    const struct timespec kernel = toKernel(deadline);
    return real(thread, result, clock, &kernel);
}

// A timer descriptor's clock, as the kernel lists it ("clockid: N"); -1 when unknown.
static int timerfdClock(int fd) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
    FILE* f = fopen(path, "re");
    if (!f) return -1;
    char line[128];
    int clock = -1;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "clockid: %d", &clock) == 1) break;
    fclose(f);
    return clock;
}

int timerfd_settime(int fd, int flags, const struct itimerspec* value, struct itimerspec* old) {
    REAL(timerfd_settime);
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    if (!(flags & TFD_TIMER_ABSTIME) || !value ||
        (value->it_value.tv_sec == 0 && value->it_value.tv_nsec == 0) ||
        !shifted((clockid_t)timerfdClock(fd)))
        return real(fd, flags, value, old);
    struct itimerspec kernel = *value;
    kernel.it_value = toKernel(&value->it_value);
    return real(fd, flags, &kernel, old);
}

// A futex wait with an absolute deadline on the monotonic clock (one without
// FUTEX_CLOCK_REALTIME); the other operations and system calls pass as they are. Every
// system call's arguments are six longs here, so they are passed on as such.
long syscall(long number, ...) {
    REAL(syscall);
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    va_list list;
    va_start(list, number);
    long a[6];
    for (int i = 0; i < 6; ++i) a[i] = va_arg(list, long);
    va_end(list);
    if (number == SYS_futex && a[3] != 0 && !(a[1] & FUTEX_CLOCK_REALTIME)) {
        const int command = (int)(a[1] & FUTEX_CMD_MASK);
        if (command == FUTEX_WAIT_BITSET || command == FUTEX_WAIT_REQUEUE_PI) {
            const struct timespec kernel = toKernel((const struct timespec*)a[3]);
            return real(number, a[0], a[1], a[2], (long)&kernel, a[4], a[5]);
        }
    }
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
