// Reads the viewer's "Min:" and "Max:" captions back out of a screenshot by
// rendering every candidate text with the viewer's font and looking for the
// one whose glyph pixels are exactly where the screenshot is caption blue.
//   caption_reader FONT SCREENSHOT.ppm   prints "min N" and "max M"
#include <SDL.h>
#include <SDL_ttf.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = 240, kHeight = 320;

struct Image {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    bool blue(int x, int y) const {
        const unsigned char *p = &rgb[3 * (y * width + x)];
        return p[0] == 0 && p[1] == 0 && p[2] == 255;
    }
};

bool read_ppm(const char *path, Image &image) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int max = 0;
    in >> magic >> image.width >> image.height >> max;
    in.get();
    if (magic != "P6" || max != 255 || image.width < kWidth || image.height < kHeight)
        return false;
    image.rgb.resize(3u * image.width * image.height);
    return static_cast<bool>(in.read(reinterpret_cast<char *>(image.rgb.data()), image.rgb.size()));
}

// Share of the text's box in which glyph pixels and blue pixels coincide.
double match(TTF_Font *font, const std::string &text, bool right_aligned, const Image &shot) {
    SDL_Surface *s = TTF_RenderUTF8_Solid(font, text.c_str(), SDL_Color{0, 0, 255, 0});
    if (s == nullptr)
        return 0;
    const int x0 = right_aligned ? kWidth - s->w : 0, y0 = kHeight - s->h;
    int agree = 0;
    for (int y = 0; y < s->h; ++y) {
        const auto *row = static_cast<const unsigned char *>(s->pixels) + y * s->pitch;
        for (int x = 0; x < s->w; ++x)
            agree += (row[x] != 0) == shot.blue(x0 + x, y0 + y);
    }
    const double share = double(agree) / (s->w * s->h);
    SDL_FreeSurface(s);
    return share;
}

int best(TTF_Font *font, const char *label, bool right_aligned, const Image &shot) {
    int value = 0;
    double top = -1;
    for (int n = -60; n <= 400; ++n) {
        const double m = match(font,
                               std::string(label) + std::to_string(n) +
                                   "\xC2\xB0"
                                   "C",
                               right_aligned, shot);
        if (m > top)
            top = m, value = n;
    }
    if (top < 0.99)
        std::fprintf(stderr, "%s caption: best match only %.3f\n", label, top);
    return value;
}

}  // namespace

int main(int argc, char **argv) {
    Image shot;
    if (argc != 3 || !read_ppm(argv[2], shot)) {
        std::fprintf(stderr, "usage: caption_reader FONT SCREENSHOT.ppm (at least 240x320)\n");
        return 2;
    }
    if (TTF_Init() != 0)
        return 2;
    TTF_Font *font = TTF_OpenFont(argv[1], 20);
    if (font == nullptr) {
        std::fprintf(stderr, "TTF_OpenFont: %s\n", TTF_GetError());
        return 2;
    }
    std::printf("min %d\nmax %d\n", best(font, "Min:", false, shot),
                best(font, "Max:", true, shot));
    TTF_CloseFont(font);
    TTF_Quit();
    return 0;
}
