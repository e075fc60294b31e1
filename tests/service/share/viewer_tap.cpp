// Preloaded into the unmodified viewer in front of the simulated sensor: at
// every present, when the pass's sensor stage and drawing are done, it copies
// the viewer's own frame record and temperature array out of its memory, with
// the number of pixel reads that succeeded in the pass. So the test sees the
// very floats the viewer computed, not a computation of its own.
//
//   CALVENDRA_TAP_FILE    file written at exit: per pass a 32-bit count of
//                         successful pixel reads, the 834 frame words and the
//                         768 temperatures, all in this machine's byte order
//   CALVENDRA_TAP_FRAME   offset of the viewer's frame record in its executable
//   CALVENDRA_TAP_TO      offset of its temperature array (both as nm prints them)
#include <SDL.h>
#include <dlfcn.h>
#include <link.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int kFrameWords = 834;
constexpr int kPixels = 768;
constexpr unsigned kPixelRam = 0x0400;

struct Pass {
    std::uint32_t pixel_reads;
    std::uint16_t frame[kFrameWords];
    float to[kPixels];
};

std::vector<Pass> passes;
std::uint32_t pixel_reads = 0;
const std::uint16_t *viewer_frame = nullptr;
const float *viewer_to = nullptr;

int first_object(dl_phdr_info *info, size_t, void *base) {
    *static_cast<ElfW(Addr) *>(base) = info->dlpi_addr;
    return 1;  // the executable comes first
}

// The symbol's place in this process: the executable's load address plus its offset.
const void *in_executable(const char *variable) {
    const char *text = std::getenv(variable);
    if (text == nullptr) {
        return nullptr;
    }
    ElfW(Addr) base = 0;
    dl_iterate_phdr(first_object, &base);
    return reinterpret_cast<const void *>(base + std::strtoull(text, nullptr, 16));
}

__attribute__((constructor)) void find_the_viewers_arrays() {
    viewer_frame = static_cast<const std::uint16_t *>(in_executable("CALVENDRA_TAP_FRAME"));
    viewer_to = static_cast<const float *>(in_executable("CALVENDRA_TAP_TO"));
    passes.reserve(1 << 14);
}

__attribute__((destructor)) void write_passes() {
    const char *path = std::getenv("CALVENDRA_TAP_FILE");
    std::FILE *out = path ? std::fopen(path, "wb") : nullptr;
    if (out == nullptr) {
        return;
    }
    std::fwrite(passes.data(), sizeof(Pass), passes.size(), out);
    std::fclose(out);
}

template <typename Function>
Function real(const char *name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

void SDL_RenderPresent(SDL_Renderer *renderer) {
    if (viewer_frame != nullptr && viewer_to != nullptr) {
        Pass pass;
        pass.pixel_reads = pixel_reads;
        std::memcpy(pass.frame, viewer_frame, sizeof pass.frame);
        std::memcpy(pass.to, viewer_to, sizeof pass.to);
        passes.push_back(pass);
    }
    pixel_reads = 0;
    static const auto present = real<void (*)(SDL_Renderer *)>("SDL_RenderPresent");
    present(renderer);
}

int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void *argument = va_arg(args, void *);
    va_end(args);
    static const auto next = real<int (*)(int, unsigned long, ...)>("ioctl");
    const int result = next(fd, request, argument);
    if (request == I2C_RDWR && result >= 0) {
        const auto *set = static_cast<const i2c_rdwr_ioctl_data *>(argument);
        const unsigned address =
            set->msgs[0].len >= 2
                ? static_cast<unsigned>(set->msgs[0].buf[0] << 8 | set->msgs[0].buf[1])
                : 0;
        if (set->nmsgs == 2 && address == kPixelRam) {
            ++pixel_reads;
        }
    }
    return result;
}

}  // extern "C"
