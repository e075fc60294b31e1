/*
 * Turns queued SDL events into changes of view_state: drain_events fetches them, apply_event sorts
 * them by type and apply_key handles the keys.
 */
#include "view_controls.h"

namespace {

void apply_key(SDL_Keycode key, view_state &view) {
    switch (key) {
        case SDLK_SPACE:
            view.preserve_aspect = !view.preserve_aspect;
            break;
        case SDLK_r:
            // Wrapping at 270 keeps the angle to the four values 0, 90, 180 and 270.
            view.rotation = view.rotation == 270 ? 0 : view.rotation + 90;
            break;
        case SDLK_ESCAPE:
            view.running = false;
            break;
        default:
            break;
    }
}

}  // namespace

bool apply_event(const SDL_Event &event, view_state &view) {
    switch (event.type) {
        case SDL_QUIT:
            view.running = false;
            return false;
        case SDL_KEYDOWN:
            // Auto-repeat is not filtered: holding r keeps turning the image.
            apply_key(event.key.keysym.sym, view);
            return true;
        default:
            // Events without a handler must not stop the draining, or a key press queued behind a
            // mouse movement would wait.
            return true;
    }
}

void drain_events(SDL_Event &event, view_state &view) {
    while (SDL_PollEvent(&event) != 0) {
        // Events behind the quit stay in the queue.
        if (!apply_event(event, view)) {
            return;
        }
    }
}
