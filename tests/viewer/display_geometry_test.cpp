/*
 * Feeds window sizes to compute_destination_rects and checks both results, the centred rectangle
 * that keeps the picture's proportions and the one that covers the whole window.
 */
#include "viewer/display_geometry.h"

#include <gtest/gtest.h>

namespace {

struct geometry_case {
    int width;
    int height;
    SDL_Rect preserve_aspect;
};

// At 320 by 240 the height holds 7 whole steps of 32, so the rectangle is 7 * 24 = 168 by 224,
// placed at (320 - 168) / 2 = 76 and 8.
TEST(DestinationRects, AspectRectFollowsHeightAndCentres) {
    const geometry_case cases[] = {
        {240, 320, {0, 0, 240, 320}},   {480, 320, {120, 0, 240, 320}},
        {800, 480, {220, 0, 360, 480}}, {320, 240, {76, 8, 168, 224}},
        {240, 335, {0, 7, 240, 320}},   {200, 320, {-20, 0, 240, 320}},
        {240, 31, {120, 15, 0, 0}},  // too low for one 32-row step: nothing shown
    };
    for (const geometry_case &c : cases) {
        const destination_rects rects = compute_destination_rects(c.width, c.height);
        const SDL_Rect &r = rects.rect_preserve_aspect;
        const SDL_Rect &e = c.preserve_aspect;
        EXPECT_TRUE(r.x == e.x && r.y == e.y && r.w == e.w && r.h == e.h)
            << c.width << "x" << c.height << ": got " << r.x << "," << r.y << " " << r.w << "x"
            << r.h;
        const SDL_Rect &f = rects.rect_fullscreen;
        EXPECT_TRUE(f.x == 0 && f.y == 0 && f.w == c.width && f.h == c.height)
            << c.width << "x" << c.height << " fullscreen";
    }
}

}  // namespace
