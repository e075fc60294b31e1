// The keyboard and window events of the frame loop.
#ifndef CALVENDRA_VIEWER_VIEW_CONTROLS_H
#define CALVENDRA_VIEWER_VIEW_CONTROLS_H

#include <SDL.h>

struct view_state {
    bool running = true;
    bool preserve_aspect = true;
    int rotation = 0;  // degrees clockwise: 0, 90, 180 or 270
};

// Applies one event. Returns false when draining must stop (a quit event).
// Escape clears running but lets the rest of the queue act.
bool apply_event(const SDL_Event &event, view_state &view);

// Polls into event until the queue is empty or a quit event is met.
void drain_events(SDL_Event &event, view_state &view);

#endif
