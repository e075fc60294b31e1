// Writes the seed corpora under the directory given (fuzz/corpus): plausible
// EEPROM images and frames from the simulated sensor, and a few degenerate
// ones. Run again only when the input layouts of the targets change.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "calvendra_sim/sim_bus.h"
#include "mlx90640-driver/MLX90640_API.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Low byte first, as FuzzInput::Word() reads it: 0x3F00 is stored as 00 3F. The opposite order
// would still be accepted by the targets but would mean other values.
void Put(Bytes &out, uint16_t word) {
    out.push_back(static_cast<uint8_t>(word & 0xFF));
    out.push_back(static_cast<uint8_t>(word >> 8));
}

void PutWords(Bytes &out, const uint16_t *words, int count) {
    for (int i = 0; i < count; ++i) {
        Put(out, words[i]);
    }
}

// Creates missing parent directories and replaces a file of the same name, so a rerun refreshes
// the corpus in place.
void Write(const fs::path &dir, const std::string &name, const Bytes &bytes) {
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// Frames are indexed by their sub-page, not by the order in which they arrived.
struct Recorded {
    uint16_t eeprom[MLX90640_EEPROM_WORDS];
    uint16_t frames[2][MLX90640_FRAME_WORDS];
};

// The simulated sensor as the viewer sets it up, with deviating pixels.
Recorded Record(const std::string &scene, bool chess) {
    calvendra::sim::SimConfig config;
    config.scene = scene;
    // Without bus timing, an idle status poll jumps the virtual clock to the next measurement, so
    // recording does not wait in real time.
    config.bus_hz = 0;
    config.calibration.broken_pixels = {100, 421};
    config.calibration.outlier_pixels = {300, 555};
    // Replaces the device and resets the clock of the shared bus, so recordings do not affect each
    // other but must be made one after another.
    calvendra::sim::bus::configure(config);
    Recorded r{};
    MLX90640_SetRefreshRate(0x33, 7);
    chess ? MLX90640_SetChessMode(0x33) : MLX90640_SetInterleavedMode(0x33);
    MLX90640_DumpEE(0x33, r.eeprom);
    uint16_t frame[MLX90640_FRAME_WORDS] = {};
    for (int n = 0; n < 6; ++n) {
        const int subPage = MLX90640_GetFrameData(0x33, frame);
        // Negative results are errors and are skipped. A later frame replaces an earlier one of
        // the same sub-page, so the last of each is kept; one that never arrives stays zero from
        // the initialisation of r.
        if (subPage == 0 || subPage == 1) {
            std::copy(frame, frame + MLX90640_FRAME_WORDS, r.frames[subPage]);
        }
    }
    return r;
}

void ExtractSeeds(const fs::path &dir, const Recorded &r) {
    Bytes plausible;
    PutWords(plausible, r.eeprom, MLX90640_EEPROM_WORDS);
    Write(dir, "plausible", plausible);
    // Two bytes per EEPROM word, so these degenerate images have the full length and the target
    // does not pad them.
    Write(dir, "all-zero", Bytes(2 * MLX90640_EEPROM_WORDS, 0));
    Write(dir, "all-ones", Bytes(2 * MLX90640_EEPROM_WORDS, 0xFF));
}

void TemperatureSeeds(const fs::path &dir, const Recorded &chess, const Recorded &interleaved) {
    for (int subPage = 0; subPage < 2; ++subPage) {
        // The first byte holds the target's flags. 0x00 selects the plausible calibration and
        // default conditions, so nothing follows the frame.
        Bytes plain{0x00};
        PutWords(plain, chess.frames[subPage], MLX90640_FRAME_WORDS);
        Write(dir, "chess-sub-page-" + std::to_string(subPage), plain);
        Bytes own{0x01};  // the same frame on a calibration decoded from the input
        PutWords(own, interleaved.frames[subPage], MLX90640_FRAME_WORDS);
        // The EEPROM words come directly after the frame because flag 0x02 is clear; with it set,
        // the target would first read two floats here.
        PutWords(own, interleaved.eeprom, MLX90640_EEPROM_WORDS);
        Write(dir, "interleaved-own-calibration-" + std::to_string(subPage), own);
    }
    Bytes conditions{0x02};
    PutWords(conditions, chess.frames[0], MLX90640_FRAME_WORDS);
    // A float goes in as two words, low half first, to match FuzzInput::Float().
    Put(conditions, 0x0000);  // emissivity 0.5: 0x3F000000
    Put(conditions, 0x3F00);
    Put(conditions, 0x0000);  // tr 40: 0x42200000
    Put(conditions, 0x4220);
    Write(dir, "emissivity-half", conditions);
}

void BadPixelSeeds(const fs::path &dir, const Recorded &r) {
    paramsMLX90640 params;
    MLX90640_ExtractParameters(r.eeprom, &params);
    // One array for both passes: each call fills the pixels of its own sub-page, and together they
    // make a full image.
    float to[MLX90640_PIXEL_COUNT] = {};
    for (int subPage = 0; subPage < 2; ++subPage) {
        const uint16_t *frame = r.frames[subPage];
        MLX90640_CalculateTo(frame, &params, 1.0f, MLX90640_GetTa(frame, &params), to);
    }
    for (int mode = 0; mode < 2; ++mode) {
        Bytes seed{static_cast<uint8_t>(mode)};
        // The first list is the one to correct, the second is the record's own broken list. They
        // are equal here, as when the library repairs its broken pixels.
        PutWords(seed, params.brokenPixels, MLX90640_BAD_PIXEL_LIST);
        PutWords(seed, params.brokenPixels, MLX90640_BAD_PIXEL_LIST);
        PutWords(seed, params.outlierPixels, MLX90640_BAD_PIXEL_LIST);
        for (float t : to) {
            uint32_t bits;
            // Copies the exact bit pattern, which the target turns back into the same float.
            std::memcpy(&bits, &t, sizeof bits);
            Put(seed, static_cast<uint16_t>(bits & 0xFFFF));
            Put(seed, static_cast<uint16_t>(bits >> 16));
        }
        Write(dir, "scene-mode-" + std::to_string(mode), seed);
    }
    // Corners and a crowded neighbourhood, no temperatures (smooth default).
    const uint16_t crowded[15] = {0,   33,     34, 35, 767,    1,      32,    66,
                                  734, 0xFFFF, 2,  65, 0xFFFF, 0xFFFF, 0xFFFF};
    Bytes seed{0x01};
    // Three lists of five: 0, 33, 34, 35, 767 to correct, then the broken and the outlier pixels.
    // Pixel 0 has only the neighbours 1, 32 and 33, and all three are listed as bad. Pixel 734 is
    // the diagonal neighbour of corner 767.
    PutWords(seed, crowded, 15);
    Write(dir, "crowded", seed);
}

void FrameDataSeeds(const fs::path &dir, const Recorded &r) {
    for (int subPage = 0; subPage < 2; ++subPage) {
        const uint16_t *frame = r.frames[subPage];
        Bytes seed{3};                              // three idle polls
        // The data-ready bit can stay clear, as the target sets it itself.
        Put(seed, static_cast<uint16_t>(subPage));  // status
        seed.insert(seed.end(), {0, 0, 0});         // no failures
        Put(seed, frame[832]);
        // The auxiliary words follow the pixels directly in a frame, so one call writes both
        // blocks in the order the target reads them.
        PutWords(seed, frame, MLX90640_PIXEL_COUNT + MLX90640_AUX_WORDS);
        Write(dir, "sub-page-" + std::to_string(subPage), seed);
        // Byte 3 is the low byte of the failure mask, after one byte of polls and two of status.
        // Transfers 0 to 3 are the four status polls, 4 the clearing write and 5 the pixel read,
        // so bit 6 (0x40) is the auxiliary read. The intact seed has to be written before this
        // change.
        seed[3] = 0x40;  // transfer 6, the auxiliary read, fails
        Write(dir, "failing-transfer-" + std::to_string(subPage), seed);
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    const fs::path corpus = argv[1];
    // The two recordings differ in scene and readout pattern, which lets the temperature seeds
    // cover both ways of splitting pixels into sub-pages.
    const Recorded chess = Record("lively", true);
    const Recorded interleaved = Record("gradient", false);
    // Each subdirectory bears the name of the target whose input layout its seeds follow.
    ExtractSeeds(corpus / "fuzz_extract", chess);
    TemperatureSeeds(corpus / "fuzz_temperature", chess, interleaved);
    BadPixelSeeds(corpus / "fuzz_bad_pixels", chess);
    FrameDataSeeds(corpus / "fuzz_frame_data", chess);
    return 0;
}
