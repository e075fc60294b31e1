// LD_PRELOAD library for scripts/measure-viewer-rate: records the viewer's own
// monotonic-clock readings (the start and end of each paced window) and its
// pacing sleeps, so the work outside the window can be measured in the very
// run being judged. Only calls made from the main executable are recorded;
// those from SDL, the GL driver or the simulated sensor pass straight through.
//
// CALVENDRA_PASS_PROBE names the file written at exit, one line per event:
//   "clock NS"            a CLOCK_MONOTONIC reading the viewer took
//   "sleep CALL_NS RETURN_NS"  a nanosleep the viewer made
#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

struct Event {
    bool sleep;
    std::int64_t first, second;
};

constexpr std::size_t kCapacity = 1 << 18;  // over an hour of passes
Event events[kCapacity];
std::atomic<std::size_t> event_count{0};

std::uintptr_t program_begin = 0, program_end = 0;

template <typename Function>
Function real(const char *name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

using clock_gettime_function = int (*)(clockid_t, timespec *);
using nanosleep_function = int (*)(const timespec *, timespec *);

clock_gettime_function real_clock_gettime() {
    static const auto function = real<clock_gettime_function>("clock_gettime");
    return function;
}

nanosleep_function real_nanosleep() {
    static const auto function = real<nanosleep_function>("nanosleep");
    return function;
}

std::int64_t nanoseconds(const timespec &t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::int64_t monotonic_ns() {
    timespec t{};
    real_clock_gettime()(CLOCK_MONOTONIC, &t);
    return nanoseconds(t);
}

bool from_program(const void *return_address) {
    const auto address = reinterpret_cast<std::uintptr_t>(return_address);
    return address >= program_begin && address < program_end;
}

void record(bool sleep, std::int64_t first, std::int64_t second) {
    const std::size_t index = event_count.fetch_add(1, std::memory_order_relaxed);
    if (index < kCapacity)
        events[index] = {sleep, first, second};
}

// The main program is the first object the dynamic linker lists.
int find_program(dl_phdr_info *info, std::size_t, void *) {
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD || !(segment.p_flags & PF_X))
            continue;
        const std::uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
        if (program_begin == 0 || begin < program_begin)
            program_begin = begin;
        if (begin + segment.p_memsz > program_end)
            program_end = begin + segment.p_memsz;
    }
    return 1;
}

__attribute__((constructor)) void find_program_text() {
    dl_iterate_phdr(find_program, nullptr);
}

__attribute__((destructor)) void write_events() {
    const char *path = std::getenv("CALVENDRA_PASS_PROBE");
    if (path == nullptr || *path == '\0')
        return;
    FILE *out = std::fopen(path, "w");
    if (out == nullptr)
        return;
    const std::size_t count = std::min(event_count.load(), kCapacity);
    for (std::size_t i = 0; i < count; ++i) {
        const Event &e = events[i];
        if (e.sleep)
            std::fprintf(out, "sleep %lld %lld\n", (long long)e.first, (long long)e.second);
        else
            std::fprintf(out, "clock %lld\n", (long long)e.first);
    }
    std::fclose(out);
}

}  // namespace

extern "C" {

int clock_gettime(clockid_t clock, timespec *time) {
    const int result = real_clock_gettime()(clock, time);
    if (result == 0 && clock == CLOCK_MONOTONIC && from_program(__builtin_return_address(0)))
        record(false, nanoseconds(*time), 0);
    return result;
}

int nanosleep(const timespec *request, timespec *remaining) {
    if (!from_program(__builtin_return_address(0)))
        return real_nanosleep()(request, remaining);
    const std::int64_t call = monotonic_ns();
    const int result = real_nanosleep()(request, remaining);
    record(true, call, monotonic_ns());
    return result;
}

}  // extern "C"
