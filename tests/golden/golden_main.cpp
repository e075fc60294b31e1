// Golden results of the calibration and temperature code.
//
// Runs a fixed set of EEPROM images and frames through extraction, supply
// voltage, ambient and object temperatures, the compensated image and the
// bad-pixel repair, and prints every output as hex bit patterns. The results
// are a bit-for-bit contract, so any compiler, optimisation level or target
// must reproduce the committed file exactly.
//
//   mlx90640_golden <golden-file>          compare; exit 0 on a match, 1 otherwise
//   mlx90640_golden --write <golden-file>  regenerate
//   mlx90640_golden --inputs <file>        compare the inputs' file (EEPROM images
//                                          and frames, for checks of other
//                                          bindings of the library)
//   mlx90640_golden --write-inputs <file>  regenerate it
//
// Standard library only: it must also run under an emulator for other targets.
// NaNs are written as "nan": IEEE 754 leaves the sign and payload of a NaN
// that an operation creates to the hardware (x86 and ARM differ), while every
// other bit is fixed.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "mlx90640-driver/MLX90640_API.h"

namespace {

using Eeprom = std::array<uint16_t, MLX90640_EEPROM_WORDS>;
using Frame = std::array<uint16_t, MLX90640_FRAME_WORDS>;

// Deterministic across platforms, unlike the standard distributions.
struct Lcg {
    // The seed is the whole state, so equal seeds give equal sequences, and each draw shifts what
    // every later caller gets.
    uint32_t state;
    uint16_t Next() {
        // Unsigned 32-bit arithmetic wraps modulo 2^32 by definition, so the sequence needs no
        // explicit modulus and is the same on each target.
        state = state * 1664525u + 1013904223u;
        // The upper half is returned because the low bits of such a generator repeat quickly: with
        // an odd multiplier and an odd increment, the lowest bit just alternates.
        return static_cast<uint16_t>(state >> 16);
    }
};

// Replaces `width` bits of one word, starting at bit `shift`, and keeps the others. Negative
// values are stored in two's complement cut to the field: -7 in 6 bits becomes 0x39.
void Put(Eeprom &ee, int word, int shift, int width, int value) {
    // For shift 12 and width 4 the mask is 0xF000. A width of 16 still works, since the shift is
    // done in 32-bit unsigned arithmetic before the result is cut to a word.
    const unsigned mask = ((1u << width) - 1u) << shift;
    ee[word] = static_cast<uint16_t>((ee[word] & ~mask) |
                                     ((static_cast<unsigned>(value) << shift) & mask));
}

// Builds the base image that several others are derived from. All random words come from one
// generator in a fixed order, so adding, removing or moving a draw changes each word after it, and
// the golden file with them.
Eeprom PlausibleImage() {
    Eeprom ee{};
    // Each row is word, lowest bit, width and value. The fields of a word do not overlap, so the
    // order of the rows does not matter.
    const int scalars[][4] = {
        {16, 12, 4, 5},      {16, 8, 4, 3},      {16, 4, 4, 2},     {16, 0, 4, 1},
        {17, 0, 16, -64},    {32, 12, 4, 7},     {32, 8, 4, 8},     {32, 4, 4, 7},
        {32, 0, 4, 6},       {33, 0, 16, 30000}, {48, 0, 16, 5900}, {49, 0, 16, 12150},
        {50, 10, 6, 22},     {50, 0, 10, 340},   {51, 8, 8, -98},   {51, 0, 8, 110},
        {52, 0, 16, 0x3425}, {53, 0, 6, -7},     {53, 6, 5, 3},     {53, 11, 5, -2},
        {54, 8, 8, 48},      {54, 0, 8, 41},     {55, 8, 8, 45},    {55, 0, 8, 39},
        {56, 12, 2, 2},      {56, 8, 4, 4},      {56, 4, 4, 5},     {56, 0, 4, 3},
        {57, 0, 10, 150},    {57, 10, 6, -3},    {58, 0, 10, -58},  {58, 10, 6, 4},
        {59, 0, 8, 25},      {59, 8, 8, -6},     {60, 0, 8, 24},    {60, 8, 8, -20},
        {61, 0, 8, -90},     {61, 8, 8, -95},    {62, 0, 8, -99},   {62, 8, 8, -101},
        {63, 12, 2, 2},      {63, 8, 4, 9},      {63, 4, 4, 6},     {63, 0, 4, 9},
    };
    for (const auto &s : scalars) {
        Put(ee, s[0], s[1], s[2], s[3]);
    }
    Lcg rng{12345};
    // The two random ranges step around words 32 and 33, which the table above has already set.
    for (int w = 18; w < 32; ++w) {
        ee[w] = rng.Next();
    }
    for (int w = 34; w < 48; ++w) {
        // Clearing the top bit of each nibble keeps it from being negative when read as a signed
        // 4-bit number. The negative-sensitivity image sets just that bit in these same words.
        ee[w] = static_cast<uint16_t>(rng.Next() & 0x7777);  // entries 0..7
    }
    for (int p = 0; p < MLX90640_PIXEL_COUNT; ++p) {
        // Bit 0 is cleared because it marks an outlier below, and bit 4 is set so that no random
        // word can be zero, which marks a broken pixel.
        ee[64 + p] = static_cast<uint16_t>((rng.Next() & 0xFFFE) | 0x0010);
    }
    // The marks must follow the loop, which would overwrite them. Pixel 77 is row 2, column 13;
    // 400 is row 12, column 16; 700 is row 21, column 28.
    ee[64 + 77] = 0;         // broken
    ee[64 + 400] |= 0x0001;  // outlier
    ee[64 + 700] |= 0x0001;  // outlier
    return ee;
}

// The name becomes the prefix of the image's keys in the output, so renaming an image changes the
// golden file.
struct NamedImage {
    std::string name;
    Eeprom ee;
};

// The order here is the order of the output. Compare() matches lines by position, so an image
// inserted in the middle makes the lines after it differ as well; one added at the end only adds
// lines.
std::vector<NamedImage> Images() {
    std::vector<NamedImage> images;
    images.push_back({"plausible", PlausibleImage()});
    Eeprom interleaved = PlausibleImage();
    // This word is the only difference from the plausible image, so any difference between their
    // two extracted records comes from it.
    interleaved[10] = 0x0800;
    images.push_back({"interleaved-calibration", interleaved});
    images.push_back({"all-zero", Eeprom{}});
    Eeprom ones;
    ones.fill(0xFFFF);
    images.push_back({"all-ones", ones});
    Eeprom negative = PlausibleImage();
    // A zero base word with every nibble at 8, which is -8 as a signed 4-bit number, leaves
    // nothing positive to offset the negative corrections.
    negative[33] = 0;
    for (int w = 34; w <= 47; ++w) {
        negative[w] = 0x8888;
    }
    images.push_back({"negative-sensitivity", negative});
    Eeprom saturating = PlausibleImage();
    // The whole word is replaced, so the three lower nibbles set by the plausible image become
    // zero and only the top one is at its maximum.
    saturating[32] = 0xF000;
    saturating[33] = 3;
    // Only the two low nibbles change: word 56 goes from 0x2453 to 0x240F.
    Put(saturating, 56, 0, 4, 15);
    Put(saturating, 56, 4, 4, 0);
    images.push_back({"saturating", saturating});
    Eeprom random;
    // A generator of its own keeps this image independent of the draws made for the others.
    Lcg rng{777};
    for (uint16_t &w : random) {
        w = rng.Next();
    }
    images.push_back({"random", random});
    return images;
}

// The seed alone decides the pixel and auxiliary words; the pattern, resolution and sub-page only
// reach words 832 and 833. The order of the draws is part of the golden result, as in
// PlausibleImage().
Frame PlausibleFrame(bool chess, int resolution, int subPage, uint32_t seed) {
    Frame f{};
    Lcg rng{seed};
    for (int p = 0; p < MLX90640_PIXEL_COUNT; ++p) {
        // Pixel values run from -150 to 749. Negative ones are stored as 16-bit two's complement,
        // so -150 becomes 0xFF6A.
        f[p] = static_cast<uint16_t>(-150 + (rng.Next() % 900));
    }
    f[768] = static_cast<uint16_t>(21500 + rng.Next() % 800);
    f[776] = static_cast<uint16_t>(-50 - rng.Next() % 20);
    f[778] = static_cast<uint16_t>(5800 + rng.Next() % 300);
    f[800] = static_cast<uint16_t>(1650 + rng.Next() % 100);
    f[808] = static_cast<uint16_t>(-48 - rng.Next() % 20);
    f[810] = static_cast<uint16_t>(-13000 + rng.Next() % 200);
    // The resolution takes bits 10 and 11 and the chess flag bit 12, so chess with resolution 2
    // gives 0x1800. A resolution above 3 would spill into the flag.
    f[832] = static_cast<uint16_t>((chess ? 0x1000 : 0) | (resolution << 10));
    f[833] = static_cast<uint16_t>(subPage);
    return f;
}

struct NamedFrame {
    std::string name;
    Frame f;
};

// Returns the two chess frames, one per sub-page, or all seven. Results() asks for the full set
// only with the plausible image, while Inputs() always does.
std::vector<NamedFrame> Frames(bool all) {
    std::vector<NamedFrame> frames;
    frames.push_back({"chess-r2-sp0", PlausibleFrame(true, 2, 0, 1)});
    frames.push_back({"chess-r2-sp1", PlausibleFrame(true, 2, 1, 2)});
    if (!all) {
        return frames;
    }
    frames.push_back({"interleaved-r0-sp0", PlausibleFrame(false, 0, 0, 3)});
    frames.push_back({"interleaved-r3-sp1", PlausibleFrame(false, 3, 1, 4)});
    frames.push_back({"chess-r1-sp1", PlausibleFrame(true, 1, 1, 5)});
    // Sub-page 2 is neither of the two real halves, so this frame pins down what the code does
    // with such a number.
    frames.push_back({"chess-r2-sp2", PlausibleFrame(true, 2, 2, 6)});
    Frame random;
    Lcg rng{99};
    for (uint16_t &w : random) {
        w = rng.Next();
    }
    // Word 833 is the sub-page number, which a random word would hardly ever make 0 or 1. The
    // other words, including control word 832, stay random.
    random[833] = 1;
    frames.push_back({"random-sp1", random});
    return frames;
}

// Collects the output as "key value" lines in memory. The static helpers turn one value into hex,
// and Rows() uses them to lay out arrays.
class Writer {
  public:
    void Line(const std::string &key, const std::string &value) {
        out_ << key << ' ' << value << '\n';
    }

    static std::string Hex(uint32_t value, int digits) {
        char text[16];
        // The width comes from `digits` and pads with zeros. It is a minimum and does not shorten
        // longer values, so Int() has to mask its value first.
        std::snprintf(text, sizeof text, "%0*x", digits, static_cast<unsigned>(value));
        return text;
    }
    static std::string Float(float value) {
        if (std::isnan(value)) {
            return "nan";
        }
        uint32_t bits;
        // Copying the bytes shows the exact representation without breaking aliasing rules: 1.0f
        // gives 3f800000, and 0.0f and -0.0f print differently.
        std::memcpy(&bits, &value, sizeof bits);
        return Hex(bits, 8);
    }
    template <typename T>
    static std::string Int(T value) {
        // Widening extends the sign, and the mask then cuts the value back to its own size, so an
        // int8_t of -1 prints as ff and an int16_t of -1 as ffff. T may have at most four bytes,
        // as the shift and the 32-bit result require.
        return Hex(static_cast<uint32_t>(static_cast<uint64_t>(value) &
                                         ((uint64_t{1} << (8 * sizeof(T))) - 1)),
                   2 * static_cast<int>(sizeof(T)));
    }

    void Floats(const std::string &key, const float *values, int count) {
        // With 16 values per line, a 768-pixel array takes 48 lines; Ints() puts 32 on a line,
        // which is one sensor row.
        Rows(key, values, count, 16, [](float value) { return Float(value); });
    }
    template <typename T>
    void Ints(const std::string &key, const T *values, int count) {
        Rows(key, values, count, 32, [](T value) { return Int(value); });
    }
    std::string Text() const { return out_.str(); }

  private:
    // One line "key[start] v v ..." for every perRow values.
    template <typename T, typename Format>
    void Rows(const std::string &key, const T *values, int count, int perRow, Format format) {
        for (int start = 0; start < count; start += perRow) {
            std::string line;
            // The second condition ends a short last row, as with the five values of ksTo.
            for (int k = start; k < start + perRow && k < count; ++k) {
                line += (k > start ? " " : "") + format(values[k]);
            }
            Line(key + "[" + std::to_string(start) + "]", line);
        }
    }

    std::ostringstream out_;
};

// Prints field by field instead of dumping the struct, so padding and layout stay out of the
// result. Int() prints as many digits as the field's type has, so changing a type changes the
// golden file too.
void WriteRecord(Writer &w, const std::string &k, const paramsMLX90640 &r) {
    w.Line(k + ".kVdd", Writer::Int(r.kVdd));
    w.Line(k + ".vdd25", Writer::Int(r.vdd25));
    w.Line(k + ".KvPTAT", Writer::Float(r.KvPTAT));
    w.Line(k + ".KtPTAT", Writer::Float(r.KtPTAT));
    w.Line(k + ".vPTAT25", Writer::Int(r.vPTAT25));
    w.Line(k + ".alphaPTAT", Writer::Float(r.alphaPTAT));
    w.Line(k + ".gainEE", Writer::Int(r.gainEE));
    w.Line(k + ".tgc", Writer::Float(r.tgc));
    w.Line(k + ".cpKv", Writer::Float(r.cpKv));
    w.Line(k + ".cpKta", Writer::Float(r.cpKta));
    w.Line(k + ".resolutionEE", Writer::Int(r.resolutionEE));
    w.Line(k + ".calibrationModeEE", Writer::Int(r.calibrationModeEE));
    w.Line(k + ".KsTa", Writer::Float(r.KsTa));
    w.Floats(k + ".ksTo", r.ksTo, 5);
    w.Ints(k + ".ct", r.ct, 5);
    w.Ints(k + ".alpha", r.alpha, 768);
    w.Line(k + ".alphaScale", Writer::Int(r.alphaScale));
    w.Ints(k + ".offset", r.offset, 768);
    w.Ints(k + ".kta", r.kta, 768);
    w.Line(k + ".ktaScale", Writer::Int(r.ktaScale));
    w.Ints(k + ".kv", r.kv, 768);
    w.Line(k + ".kvScale", Writer::Int(r.kvScale));
    w.Floats(k + ".cpAlpha", r.cpAlpha, 2);
    w.Ints(k + ".cpOffset", r.cpOffset, 2);
    w.Floats(k + ".ilChessC", r.ilChessC, 3);
    w.Ints(k + ".brokenPixels", r.brokenPixels, 5);
    w.Ints(k + ".outlierPixels", r.outlierPixels, 5);
}

// Outputs start from a known fill so the untouched sub-page shows as well.
std::vector<float> Filled() {
    std::vector<float> values(768);
    for (int p = 0; p < 768; ++p) {
        // The step is 1/32, so each value is exact in a float, from -3 for pixel 0 to 20.96875 for
        // pixel 767. As no two are equal, a value left in the wrong place shows.
        values[p] = static_cast<float>(p) * 0.03125f - 3.0f;
    }
    return values;
}

// Runs one frame through three separate buffers: a black-body calculation with chess repair, a
// grey-body one with interleaved repair, and the image. Repairs work in place, so `.to` has to be
// printed before them.
void WriteFrame(Writer &w, const std::string &k, const Frame &f, const paramsMLX90640 &r) {
    const float ta = MLX90640_GetTa(f.data(), &r);
    w.Line(k + ".vdd", Writer::Float(MLX90640_GetVdd(f.data(), &r)));
    w.Line(k + ".ta", Writer::Float(ta));

    std::vector<float> to = Filled();
    // Emissivity 1 with the ambient temperature as the reflected one; the grey case below moves
    // both away from these values.
    MLX90640_CalculateTo(f.data(), &r, 1.0f, ta, to.data());
    w.Floats(k + ".to", to.data(), 768);
    // The second repair works on the output of the first, so swapping the two calls could change
    // the result. Mode 1 is used whatever pattern the frame has.
    MLX90640_BadPixelsCorrection(r.brokenPixels, to.data(), 1, &r);
    MLX90640_BadPixelsCorrection(r.outlierPixels, to.data(), 1, &r);
    w.Floats(k + ".toRepaired", to.data(), 768);

    std::vector<float> grey = Filled();
    MLX90640_CalculateTo(f.data(), &r, 0.93f, ta - 6.5f, grey.data());
    // The list holds the first pixel, the end of row 0, one inside the picture (row 12, column 15)
    // and the last pixel; the marker ends it.
    const uint16_t list[5] = {0, 31, 399, 767, MLX90640_NO_PIXEL};
    MLX90640_BadPixelsCorrection(list, grey.data(), 0, &r);
    w.Floats(k + ".toGreyInterleavedRepair", grey.data(), 768);

    std::vector<float> image = Filled();
    MLX90640_GetImage(f.data(), &r, image.data());
    w.Floats(k + ".image", image.data(), 768);
}

std::string Results() {
    Writer w;
    for (const NamedImage &image : Images()) {
        paramsMLX90640 r;
        // A known fill makes any field that extraction leaves untouched print the same value on
        // every run, instead of whatever was on the stack.
        std::memset(&r, 0x5A, sizeof r);
        const int status = MLX90640_ExtractParameters(image.ee.data(), &r);
        // The status is recorded and not acted on: an image that fails extraction still goes
        // through the frames, so its results are part of the contract too.
        w.Line(image.name + ".status", std::to_string(status));
        WriteRecord(w, image.name, r);
        for (const NamedFrame &frame : Frames(image.name == "plausible")) {
            WriteFrame(w, image.name + "." + frame.name, frame.f, r);
        }
    }
    return w.Text();
}

// The EEPROM images and frames themselves, in the same hex rows.
std::string Inputs() {
    Writer w;
    for (const NamedImage &image : Images()) {
        w.Ints("eeprom." + image.name, image.ee.data(), MLX90640_EEPROM_WORDS);
    }
    // Frames do not depend on the image, so each is written once.
    for (const NamedFrame &frame : Frames(true)) {
        w.Ints("frame." + frame.name, frame.f.data(), MLX90640_FRAME_WORDS);
    }
    return w.Text();
}

// A newline at the end does not add an empty last line, so texts with and without one split alike.
std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

int Compare(const std::string &path, const std::string &actual) {
    std::ifstream file(path);
    if (!file) {
        std::cerr << "cannot read golden file " << path << "\n";
        return 1;
    }
    std::stringstream expected;
    // Inserting an empty file sets the stream's fail bit, but str() still returns an empty text,
    // and each actual line then counts as a difference.
    expected << file.rdbuf();
    const std::vector<std::string> want = Lines(expected.str());
    const std::vector<std::string> got = Lines(actual);
    int differences = 0;
    // Running to the longer of the two makes lines that are missing or extra at the end count as
    // differences.
    for (size_t i = 0; i < std::max(want.size(), got.size()); ++i) {
        const std::string *a = i < want.size() ? &want[i] : nullptr;
        const std::string *b = i < got.size() ? &got[i] : nullptr;
        if (a != nullptr && b != nullptr && *a == *b) {
            continue;
        }
        // Only the first ten differences are printed, but counting goes on so that the total is
        // right.
        if (++differences <= 10) {
            std::cerr << "line " << i + 1 << ":\n  golden: " << (a ? *a : "<missing>")
                      << "\n  actual: " << (b ? *b : "<missing>") << "\n";
        }
    }
    if (differences > 0) {
        std::cerr << differences << " of " << want.size() << " golden lines differ\n";
        return 1;
    }
    std::cout << "all " << want.size() << " golden lines match\n";
    return 0;
}

int Write(const std::string &path, const std::string &text) {
    std::ofstream out(path);
    out << text;
    // A failed open leaves the stream in a failed state and the insertion does nothing, so this
    // one check reports that case as well.
    if (!out) {
        std::cerr << "cannot write " << path << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

// The exit code is 0 for success, 1 for a mismatch or a file error, and 2 for wrong usage.
int main(int argc, char **argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "--write") {
        return Write(args[1], Results());
    }
    if (args.size() == 2 && args[0] == "--write-inputs") {
        return Write(args[1], Inputs());
    }
    if (args.size() == 2 && args[0] == "--inputs") {
        return Compare(args[1], Inputs());
    }
    // A lone argument is taken as a path, even if it is an option without its file: `--write`
    // alone tries to compare with a file of that name.
    if (args.size() == 1) {
        return Compare(args[0], Results());
    }
    std::cerr << "usage: mlx90640_golden <golden-file> | --write <golden-file> | "
                 "--inputs <file> | --write-inputs <file>\n";
    return 2;
}
