// Event draining against SDL's real event queue.
#include "viewer/view_controls.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

namespace {

// Builds a keyboard event from zeroed storage. SDL_Event is a union whose type and key.type share
// the same place, and the pressed or released state is kept in step with the type.
SDL_Event key_event(Uint32 type, SDL_Keycode sym, Uint8 repeat = 0,
                    SDL_Scancode scancode = SDL_SCANCODE_UNKNOWN) {
    SDL_Event event{};
    event.type = type;
    event.key.type = type;
    event.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
    event.key.repeat = repeat;
    event.key.keysym.sym = sym;
    event.key.keysym.scancode = scancode;
    return event;
}

SDL_Event press(SDL_Keycode sym) {
    return key_event(SDL_KEYDOWN, sym);
}

SDL_Event of_type(Uint32 type) {
    SDL_Event event{};
    event.type = type;
    return event;
}

struct drain_case {
    const char *name;
    std::vector<SDL_Event> queue;
    bool running;
    bool preserve_aspect;
    int rotation;
    int left_in_queue;
};

// Each test gets a freshly initialised event subsystem, and SDL_Quit discards what is left, so no
// queue content passes from one test to the next.
class DrainEvents : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0) << SDL_GetError(); }
    void TearDown() override { SDL_Quit(); }
};

// Pumps first so that pending input is in the queue, then counts; with SDL_PEEKEVENT and no buffer
// nothing is removed.
int queued_events() {
    SDL_PumpEvents();
    return SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT);
}

TEST_F(DrainEvents, KeysQuitAndOtherEvents) {
    const SDL_Event r = press(SDLK_r);
    const SDL_Event space = press(SDLK_SPACE);
    const SDL_Event escape = press(SDLK_ESCAPE);
    const SDL_Event quit = of_type(SDL_QUIT);
    // Escape and quit both clear running but differ in what follows. After escape, the r and the
    // space still act, giving 90 degrees and no preserved aspect. After quit, draining stops at
    // once: the r before it gives 90, and the space and r behind it stay queued, hence 2.
    const drain_case cases[] = {
        {"empty queue", {}, true, true, 0, 0},
        {"escape still drains what follows", {escape, r, space}, false, false, 90, 0},
        {"quit stops draining", {r, quit, space, r}, false, true, 90, 2},
        {"two spaces cancel", {space, space}, true, true, 0, 0},
        {"one space", {space}, true, false, 0, 0},
        {"three r", {r, r, r}, true, true, 270, 0},
        {"four r return to 0", {r, r, r, r}, true, true, 0, 0},
        {"auto-repeat counts",
         {r, key_event(SDL_KEYDOWN, SDLK_r, 1), key_event(SDL_KEYDOWN, SDLK_r, 1)},
         true,
         true,
         270,
         0},
        {"key release ignored",
         {key_event(SDL_KEYUP, SDLK_r), key_event(SDL_KEYUP, SDLK_ESCAPE),
          key_event(SDL_KEYUP, SDLK_SPACE)},
         true,
         true,
         0,
         0},
        {"other events ignored",
         {of_type(SDL_MOUSEMOTION), of_type(SDL_MOUSEBUTTONDOWN), of_type(SDL_WINDOWEVENT),
          press(SDLK_q)},
         true,
         true,
         0,
         0},
        {"key code counts, not scan code",
         {key_event(SDL_KEYDOWN, SDLK_x, 0, SDL_SCANCODE_R),
          key_event(SDL_KEYDOWN, SDLK_r, 0, SDL_SCANCODE_X)},
         true,
         true,
         90,
         0},
    };
    for (const drain_case &c : cases) {
        // The quit case leaves two events behind, which would otherwise be drained by the next
        // case.
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
        // Iterates by value because SDL_PushEvent takes a pointer to a non-const event.
        for (SDL_Event e : c.queue) {
            ASSERT_EQ(SDL_PushEvent(&e), 1) << c.name << ": " << SDL_GetError();
        }
        // A new state per case: the empty-queue case shows that it starts running, with the aspect
        // preserved and at 0 degrees.
        view_state view;
        SDL_Event event{};
        drain_events(event, view);
        EXPECT_EQ(view.running, c.running) << c.name;
        EXPECT_EQ(view.preserve_aspect, c.preserve_aspect) << c.name;
        EXPECT_EQ(view.rotation, c.rotation) << c.name;
        EXPECT_EQ(queued_events(), c.left_in_queue) << c.name;
    }
}

TEST_F(DrainEvents, StateCarriesOverBetweenPasses) {
    view_state view;
    SDL_Event event{};
    for (int pass = 1; pass <= 5; pass++) {
        SDL_Event r = press(SDLK_r);
        ASSERT_EQ(SDL_PushEvent(&r), 1);
        drain_events(event, view);
        // Rotation wraps after four presses: pass 4 gives 0 and pass 5 gives 90. The view is
        // deliberately shared by all passes.
        EXPECT_EQ(view.rotation, pass % 4 * 90) << "after pass " << pass;
    }
    EXPECT_TRUE(view.running);
}

}  // namespace
