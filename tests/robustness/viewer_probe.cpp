// Preloaded into the unmodified viewer, in front of the simulated sensor's
// preload: counts the SDL objects the viewer makes and releases, its presents
// and its frame reads, and refuses every I2C transfer during a time window.
// Configured by two variables:
//   CALVENDRA_PROBE_REPORT        file the counters are written to at exit
//   CALVENDRA_PROBE_FAULT_WINDOW  FROM+SECONDS after start-up: transfers refused
// Only the viewer's own calls are seen: SDL's internal calls do not pass here.
// It also keeps every library that SDL loads mapped until the end (dlclose
// does nothing), so that LeakSanitizer can name the library of a leak.
#include <SDL.h>
#include <SDL_ttf.h>
#include <dlfcn.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

// Start address, in the sensor's own memory, of the reads that IsPixelRead picks out of the bus
// traffic.
constexpr unsigned kPixelRam = 0x0400;

// The first three values index the per-phase arrays in Counters, and kPhases is their size. A new
// phase goes before kPhases and also needs its column in Report.
enum Phase { kBefore, kDuring, kAfter, kPhases };

// The live fields are made minus released at any moment, and the mostLive fields keep the highest
// value reached. A steady leak therefore shows twice: as released falling behind made, and as a
// peak that grows with the running time.
struct Counters {
    long texturesMade = 0;
    long texturesReleased = 0;
    long liveTextures = 0;
    long mostLiveTextures = 0;
    long surfacesMade = 0;
    long surfacesReleased = 0;
    long liveSurfaces = 0;
    long mostLiveSurfaces = 0;
    long presents[kPhases] = {};
    long pixelReads[kPhases] = {};
    long refused = 0;
};

Counters counters;
// A negative start means that no window is configured. CurrentPhase then stays at kBefore for the
// whole run and no transfer is refused.
double windowFrom = -1;
double windowTo = -1;
timespec origin;

double SecondsSinceStart() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - origin.tv_sec) +
           static_cast<double>(now.tv_nsec - origin.tv_nsec) * 1e-9;
}

// The window is half open. With "5+3", 4.9 s gives kBefore, 5.0 s gives kDuring and 8.0 s gives
// kAfter.
Phase CurrentPhase() {
    if (windowFrom < 0) {
        return kBefore;
    }
    const double t = SecondsSinceStart();
    return t < windowFrom ? kBefore : (t < windowTo ? kDuring : kAfter);
}

// RTLD_NEXT looks up the definition that follows this library in the search order. A wrapper
// calling its own name directly would only call itself again. The wrappers pass __func__, which
// equals the exported symbol because they have C linkage, so renaming one changes what it looks
// up.
template <typename Function>
Function Next(const char *name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

void Made(long &made, long &live, long &most) {
    ++made;
    ++live;
    if (live > most) {
        most = live;
    }
}

// Runs when the library is loaded, before main, so window times count from process start-up rather
// than from the first frame or transfer.
__attribute__((constructor)) void Start() {
    clock_gettime(CLOCK_MONOTONIC, &origin);
    const char *window = std::getenv("CALVENDRA_PROBE_FAULT_WINDOW");
    double from = 0;
    double length = 0;
    // Both numbers have to parse. A value such as "5" yields only one, and the window stays off.
    if (window != nullptr && std::sscanf(window, "%lf+%lf", &from, &length) == 2) {
        windowFrom = from;
        windowTo = from + length;
    }
}

// Runs on a normal exit only. A process that is killed or calls _exit writes no report. With the
// variable unset or the file impossible to open, the counters are dropped silently.
__attribute__((destructor)) void Report() {
    const char *path = std::getenv("CALVENDRA_PROBE_REPORT");
    FILE *out = path != nullptr ? std::fopen(path, "w") : nullptr;
    if (out == nullptr) {
        return;
    }
    const Counters &c = counters;
    std::fprintf(out, "textures_made %ld\ntextures_released %ld\nmost_live_textures %ld\n",
                 c.texturesMade, c.texturesReleased, c.mostLiveTextures);
    std::fprintf(out, "surfaces_made %ld\nsurfaces_released %ld\nmost_live_surfaces %ld\n",
                 c.surfacesMade, c.surfacesReleased, c.mostLiveSurfaces);
    std::fprintf(out, "presents %ld %ld %ld\npixel_reads %ld %ld %ld\nrefused %ld\n",
                 c.presents[kBefore], c.presents[kDuring], c.presents[kAfter],
                 c.pixelReads[kBefore], c.pixelReads[kDuring], c.pixelReads[kAfter], c.refused);
    std::fclose(out);
}

// Recognises a register read by its shape: two messages, the first being the two-byte register
// address, high byte first. Bytes 0x04 and 0x00 give 0x0400 and match. A read that starts at
// another address does not count, even if it runs through pixel memory.
bool IsPixelRead(const i2c_rdwr_ioctl_data *set) {
    if (set == nullptr || set->nmsgs != 2 || set->msgs[0].len != 2) {
        return false;
    }
    const unsigned address = (set->msgs[0].buf[0] << 8) | set->msgs[0].buf[1];
    return address == kPixelRam;
}

}  // namespace

extern "C" {

SDL_Texture *SDL_CreateTexture(SDL_Renderer *renderer, Uint32 format, int access, int w, int h) {
    static auto next = Next<SDL_Texture *(*)(SDL_Renderer *, Uint32, int, int, int)>(__func__);
    SDL_Texture *texture = next(renderer, format, access, w, h);
    // A failed creation leaves nothing to release, so counting it would look like a leak.
    if (texture != nullptr) {
        Made(counters.texturesMade, counters.liveTextures, counters.mostLiveTextures);
    }
    return texture;
}

SDL_Texture *SDL_CreateTextureFromSurface(SDL_Renderer *renderer, SDL_Surface *surface) {
    static auto next = Next<SDL_Texture *(*)(SDL_Renderer *, SDL_Surface *)>(__func__);
    SDL_Texture *texture = next(renderer, surface);
    if (texture != nullptr) {
        Made(counters.texturesMade, counters.liveTextures, counters.mostLiveTextures);
    }
    return texture;
}

void SDL_DestroyTexture(SDL_Texture *texture) {
    static auto next = Next<void (*)(SDL_Texture *)>(__func__);
    // Null is still passed on but not counted, since it would push the live count below the number
    // of textures that exist.
    if (texture != nullptr) {
        ++counters.texturesReleased;
        --counters.liveTextures;
    }
    next(texture);
}

// Surfaces count as made only when they come from this call, while SDL_FreeSurface counts each
// non-null one. The two totals can balance only as long as the viewer gets the surfaces it frees
// from here.
SDL_Surface *TTF_RenderUTF8_Solid(TTF_Font *font, const char *text, SDL_Color fg) {
    static auto next = Next<SDL_Surface *(*)(TTF_Font *, const char *, SDL_Color)>(__func__);
    SDL_Surface *surface = next(font, text, fg);
    if (surface != nullptr) {
        Made(counters.surfacesMade, counters.liveSurfaces, counters.mostLiveSurfaces);
    }
    return surface;
}

void SDL_FreeSurface(SDL_Surface *surface) {
    static auto next = Next<void (*)(SDL_Surface *)>(__func__);
    if (surface != nullptr) {
        ++counters.surfacesReleased;
        --counters.liveSurfaces;
    }
    next(surface);
}

void SDL_RenderPresent(SDL_Renderer *renderer) {
    static auto next = Next<void (*)(SDL_Renderer *)>(__func__);
    // Counted before the call, so a present belongs to the phase in which it was requested,
    // however long it then blocks.
    ++counters.presents[CurrentPhase()];
    next(renderer);
}

int dlclose(void *) {
    return 0;
}

// The real function is variadic, so the third argument is fetched as a pointer and handed on
// unchanged. Requests other than I2C_RDWR, on whatever descriptor, pass through without being
// counted or refused.
int ioctl(int fd, unsigned long request, ...) {
    static auto next = Next<int (*)(int, unsigned long, void *)>(__func__);
    va_list args;
    va_start(args, request);
    void *argument = va_arg(args, void *);
    va_end(args);
    if (request != I2C_RDWR) {
        return next(fd, request, argument);
    }
    // Sampled once, before the transfer: a read that begins just ahead of the window and ends
    // inside it is carried out and counted under kBefore.
    const Phase phase = CurrentPhase();
    if (phase == kDuring) {
        // The transfer never reaches the next ioctl. The caller sees -1 with errno EIO, the usual
        // form of a failed bus transfer.
        ++counters.refused;
        errno = EIO;
        return -1;
    }
    const int result = next(fd, request, argument);
    // Only reads that succeeded count, so pixel_reads shows frames that really arrived; in the
    // kDuring column it stays zero.
    if (result >= 0 && IsPixelRead(static_cast<const i2c_rdwr_ioctl_data *>(argument))) {
        ++counters.pixelReads[phase];
    }
    return result;
}

}  // extern "C"
