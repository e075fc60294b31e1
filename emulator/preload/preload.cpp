// LD_PRELOAD library that puts the simulated sensor behind "/dev/i2c-1": the
// open of that path gets a real descriptor (a memfd) and I2C_RDWR ioctls on it
// are answered by the device model on the monotonic clock, each taking the
// time it would take on the bus; binding an address with I2C_SLAVE succeeds.
// Every other open, ioctl and close goes to the real function.
#undef _FORTIFY_SOURCE  // the fortified open wrappers would clash with ours

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <vector>

#include "calvendra_sim/config.h"
#include "calvendra_sim/device_model.h"
#include "calvendra_sim/wake_margin.h"

namespace {

using namespace calvendra::sim;

constexpr const char *kBusPath = "/dev/i2c-1";

// One transfer, for scripts/measure-viewer-rate.
struct TransferRecord {
    Nanoseconds start, end;
    std::uint16_t address, words;
    std::uint64_t measurements;
};

// How long a status poll waits for the live source's next sub-page before it
// answers "not ready"; the library polls again at once.
constexpr Nanoseconds kLivePollWait = 2'000'000;

struct Simulation {
    std::mutex mutex;
    bool configured = false;
    std::unique_ptr<DeviceModel> device;  // null after a bad configuration
    SimConfig config;
    Nanoseconds origin = 0;
    std::vector<TransferRecord> transfers;
    // Under a lock of their own: a close() from any thread (the live source's
    // included) must never wait for a transfer in progress.
    std::mutex descriptors_mutex;
    std::set<int> descriptors;
    // The same for the low descriptors, without a lock: every ioctl asks, and
    // the sensor thread's status polls are most of them.
    std::array<std::atomic<bool>, 1024> low_descriptors{};
};

Simulation &sim() {
    static Simulation *instance = new Simulation;  // never destroyed: used until exit
    return *instance;
}

// Looked up once per function: a symbol lookup costs microseconds, and the
// viewer's libraries call these on every pass.
template <typename Function>
Function real(const char *name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

#define CALVENDRA_REAL(type, name)                      \
    ([]() {                                             \
        static const auto function = real<type>(#name); \
        return function;                                \
    }())

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

bool is_bus(const char *path) {
    return path != nullptr && std::strcmp(path, kBusPath) == 0;
}

bool is_low(const Simulation &s, int fd) {
    return fd >= 0 && static_cast<std::size_t>(fd) < s.low_descriptors.size();
}

bool is_simulated(int fd) {
    Simulation &s = sim();
    if (is_low(s, fd)) {
        return s.low_descriptors[fd].load(std::memory_order_acquire);
    }
    std::lock_guard<std::mutex> lock(s.descriptors_mutex);
    return s.descriptors.count(fd) != 0;
}

void set_simulated(int fd, bool simulated) {
    Simulation &s = sim();
    std::lock_guard<std::mutex> lock(s.descriptors_mutex);
    if (simulated) {
        s.descriptors.insert(fd);
    } else {
        s.descriptors.erase(fd);
    }
    if (is_low(s, fd)) {
        s.low_descriptors[fd].store(simulated, std::memory_order_release);
    }
}

void configure_once(Simulation &s) {
    if (s.configured)
        return;
    s.configured = true;
    std::string error;
    auto config = config_from_environment(error);
    if (config) {
        s.config = *config;
        s.device = make_device(*config, error);
    }
    if (!s.device) {
        log_to_stderr(error + "; the simulated sensor stays absent");
        return;
    }
    s.origin = monotonic_now();
    s.device->reset(0);
}

int open_bus(int flags) {
    Simulation &s = sim();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        configure_once(s);
        if (!s.device || s.device->faults().absent) {
            errno = ENOENT;
            return -1;
        }
    }
    const int fd = memfd_create("calvendra-sim-i2c-1", (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0);
    if (fd >= 0) {
        set_simulated(fd, true);
    }
    return fd;
}

bool is_status_read(const BusMessage *messages, unsigned count) {
    return count == 2 && messages[0].len == 2 && messages[0].buf != nullptr &&
           (messages[0].buf[0] << 8 | messages[0].buf[1]) == kStatusAddress;
}

// Sleeps to just before the deadline and spins the rest, so that a transfer
// ends on time however late this host wakes from a sleep.
void wait_until(Nanoseconds deadline) {
    thread_local WakeMargin wake_margin;
    for (;;) {
        const Nanoseconds now = monotonic_now();
        if (now >= deadline)
            return;
        const Nanoseconds margin = wake_margin.margin();
        if (deadline - now <= margin) {
            cpu_relax();
            continue;
        }
        const Nanoseconds wake = deadline - margin;
        const timespec ts{static_cast<time_t>(wake / kNanosecondsPerSecond),
                          static_cast<long>(wake % kNanosecondsPerSecond)};
        if (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == 0)
            wake_margin.observe(monotonic_now() - wake);
    }
}

int bus_transfer(i2c_rdwr_ioctl_data *set) {
    if (set == nullptr || set->msgs == nullptr || set->nmsgs > 2) {
        errno = EINVAL;
        return -1;
    }
    BusMessage messages[2];
    for (unsigned i = 0; i < set->nmsgs; ++i) {
        messages[i] = {set->msgs[i].addr, set->msgs[i].flags, set->msgs[i].len, set->msgs[i].buf};
    }
    Simulation &s = sim();
    // Outside the lock: the device is set once, before any descriptor exists.
    if (is_status_read(messages, set->nmsgs)) {
        s.device->source().wait_for_arrival(kLivePollWait);
    }
    Nanoseconds end;
    int result;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        const Nanoseconds start = monotonic_now();
        result = s.device->transfer(messages, set->nmsgs, start - s.origin);
        end = start + transfer_duration(messages, set->nmsgs, s.config.bus_hz);
        if (!s.config.stats_path.empty() && result == 0) {
            const BusMessage &first = messages[0];
            const std::uint16_t words = set->nmsgs == 2 ? messages[1].len / 2 : 0;
            s.transfers.push_back({start - s.origin, end - s.origin,
                                   static_cast<std::uint16_t>(first.buf[0] << 8 | first.buf[1]),
                                   words, s.device->counters().measurements});
        }
    }
    if (s.config.bus_hz != 0) {
        wait_until(end);  // at zero bus time the transfer has already ended
    }
    if (result < 0) {
        errno = -result;
        return -1;
    }
    return static_cast<int>(set->nmsgs);
}

// Counters for scripts/measure-viewer-rate, written when the process ends.
__attribute__((destructor)) void write_stats() {
    Simulation &s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.device || s.config.stats_path.empty())
        return;
    FILE *out = std::fopen(s.config.stats_path.c_str(), "w");
    if (out == nullptr)
        return;
    const DeviceCounters &c = s.device->counters();
    std::fprintf(out,
                 "bus_hz %u\norigin %lld\nmeasurements %llu\npixel_reads %llu\ntransfers %llu\n"
                 "refused %llu\nmalformed %llu\nbus_bits %llu\n",
                 s.config.bus_hz, (long long)s.origin, (unsigned long long)c.measurements,
                 (unsigned long long)c.pixel_reads, (unsigned long long)c.transfers,
                 (unsigned long long)c.refused, (unsigned long long)c.malformed,
                 (unsigned long long)c.bus_bits);
    // "transfer START_NS END_NS ADDRESS WORDS MEASUREMENTS" (WORDS 0 for a write)
    for (const TransferRecord &r : s.transfers) {
        std::fprintf(out, "transfer %lld %lld 0x%04X %u %llu\n", (long long)r.start,
                     (long long)r.end, r.address, r.words, (unsigned long long)r.measurements);
    }
    std::fclose(out);
}

mode_t mode_argument(int flags, va_list args) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

}  // namespace

extern "C" {

int open(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    if (is_bus(path))
        return open_bus(flags);
    return CALVENDRA_REAL(int (*)(const char *, int, ...), open)(path, flags, mode);
}

int open64(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    if (is_bus(path))
        return open_bus(flags);
    return CALVENDRA_REAL(int (*)(const char *, int, ...), open64)(path, flags, mode);
}

int openat(int dirfd, const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    if (is_bus(path))
        return open_bus(flags);
    return CALVENDRA_REAL(int (*)(int, const char *, int, ...), openat)(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    if (is_bus(path))
        return open_bus(flags);
    return CALVENDRA_REAL(int (*)(int, const char *, int, ...), openat64)(dirfd, path, flags, mode);
}

int __open_2(const char *path, int flags) {
    if (is_bus(path))
        return open_bus(flags);
    return CALVENDRA_REAL(int (*)(const char *, int), __open_2)(path, flags);
}

int __open64_2(const char *path, int flags) {
    if (is_bus(path))
        return open_bus(flags);
    return CALVENDRA_REAL(int (*)(const char *, int), __open64_2)(path, flags);
}

int __openat_2(int dirfd, const char *path, int flags) {
    if (is_bus(path))
        return open_bus(flags);
    return CALVENDRA_REAL(int (*)(int, const char *, int), __openat_2)(dirfd, path, flags);
}

int __openat64_2(int dirfd, const char *path, int flags) {
    if (is_bus(path))
        return open_bus(flags);
    return CALVENDRA_REAL(int (*)(int, const char *, int), __openat64_2)(dirfd, path, flags);
}

int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void *argument = va_arg(args, void *);
    va_end(args);
    if (request == I2C_RDWR && is_simulated(fd)) {
        return bus_transfer(static_cast<i2c_rdwr_ioctl_data *>(argument));
    }
    // Binding an address succeeds: no kernel driver holds the simulated sensor's.
    if ((request == I2C_SLAVE || request == I2C_SLAVE_FORCE) && is_simulated(fd)) {
        return 0;
    }
    return CALVENDRA_REAL(int (*)(int, unsigned long, ...), ioctl)(fd, request, argument);
}

int close(int fd) {
    if (is_simulated(fd)) {
        set_simulated(fd, false);
    }
    return CALVENDRA_REAL(int (*)(int), close)(fd);
}

}  // extern "C"
