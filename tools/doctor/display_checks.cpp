/*
 * Finds out whether the viewer could show a picture here, by trying SDL's video drivers, the nodes
 * in /dev/dri and the caption font for real. For video and DRI a probing function gathers plain
 * results and a check judges them, so the verdicts can be worked out without a display;
 * font_check() does both in one. The probes start and stop SDL's shared video and font state, so
 * they belong before or after any other use of it, not during.
 */
#include "doctor/display_checks.h"

#include <SDL.h>
#include <SDL_ttf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace calvendra::doctor {
namespace {

// Drivers that run without showing anything on a screen.
bool shows_nothing(const std::string &name) {
    // These can start on a machine without a screen, so their success must not count as a place to
    // draw.
    return name == "offscreen" || name == "dummy" || name == "evdev";
}

std::string join_drivers(const std::vector<VideoDriver> &drivers, bool working) {
    std::string text;
    for (const VideoDriver &d : drivers) {
        if (d.works == working) {
            text += (text.empty() ? "" : ", ") + d.name;
        }
    }
    return text.empty() ? "none" : text;
}

}  // namespace

// With `only` set the list has at most that driver, and it is empty when SDL does not have it;
// video_check() relies on both.
std::vector<VideoDriver> try_video_drivers(const std::string &only) {
    std::vector<VideoDriver> drivers;
    for (int i = 0; i < SDL_GetNumVideoDrivers(); i++) {
        const std::string name = SDL_GetVideoDriver(i);
        if (!only.empty() && name != only) {
            continue;
        }
        const bool works = SDL_VideoInit(name.c_str()) == 0;
        if (works) {
            // Ends the video state before the next driver is tried, so that each starts afresh.
            // Video that the caller had running would end here too.
            SDL_VideoQuit();
        }
        drivers.push_back({name, works});
    }
    return drivers;
}

Check video_check(const std::vector<VideoDriver> &drivers, const std::string &requested,
                  bool display_wanted) {
    std::string detail = "SDL video drivers that work: " + join_drivers(drivers, true) +
                         "; that do not: " + join_drivers(drivers, false);
    bool shows = false;
    for (const VideoDriver &d : drivers) {
        // One working driver that can show something is enough, whatever the others did.
        shows = shows || (d.works && !shows_nothing(d.name));
    }
    if (!requested.empty()) {
        detail = "SDL_VIDEODRIVER=" + requested + ": " + detail;
        // `drivers` must come from try_video_drivers() with the same name: then an empty list
        // means an unknown driver, and front() below is the requested one.
        if (drivers.empty()) {
            return {"video", Verdict::fail,
                    "SDL_VIDEODRIVER=" + requested + " is not a driver this SDL has",
                    "unset SDL_VIDEODRIVER, or name one of the drivers SDL lists"};
        }
        if (shows_nothing(requested) && drivers.front().works) {
            return {"video", Verdict::warn, detail + " (draws nowhere)",
                    "unset SDL_VIDEODRIVER to see the picture"};
        }
    }
    if (shows) {
        return {"video", Verdict::pass, detail, ""};
    }
    const char *to_draw =
        "start it in a desktop session (DISPLAY or WAYLAND_DISPLAY set), or on the console "
        "with SDL_VIDEODRIVER=kmsdrm as a user in the video group (see /dev/dri below)";
    // Without a display set up, failing to draw is expected, as on a machine that only runs the
    // service, so it is a warning. When a display is wanted the same result is a failure.
    if (!display_wanted) {
        return {"video", Verdict::warn,
                detail +
                    ": no display is configured here (DISPLAY, WAYLAND_DISPLAY and "
                    "SDL_VIDEODRIVER unset), so the viewer has nowhere to draw; the service, MQTT "
                    "and Python need none",
                std::string("for the viewer, ") + to_draw +
                    "; --headless leaves the display checks out, --only display asks for them"};
    }
    return {"video", Verdict::fail, detail + ": the viewer has nowhere to draw", to_draw};
}

std::vector<DriNode> probe_dri(const SystemTree &tree) {
    std::vector<DriNode> nodes;
    for (const std::string &name : tree.list("/dev/dri")) {
        // Keeps nodes such as card0 and renderD128 and passes over other entries, such as the
        // folder by-path.
        if (name.rfind("card", 0) != 0 && name.rfind("renderD", 0) != 0) {
            continue;
        }
        const int fd = ::open(tree.path("/dev/dri/" + name).c_str(), O_RDWR | O_CLOEXEC);
        // errno is read only after a failed open, and before any other call can change it.
        nodes.push_back({name, fd >= 0 ? 0 : errno});
        if (fd >= 0) {
            ::close(fd);
        }
    }
    return nodes;
}

Check dri_check(const std::vector<DriNode> &nodes, const std::string &user) {
    if (nodes.empty()) {
        return {"dri", Verdict::warn,
                "no /dev/dri: no console display (kmsdrm) and no GPU; only a desktop session can "
                "show the viewer",
                "enable the board's KMS driver (on a Raspberry Pi: dtoverlay=vc4-kms-v3d in "
                "config.txt) and reboot"};
    }
    std::string opened, refused;
    for (const DriNode &n : nodes) {
        // Sorts each node into one of the two lists by reference, so one line serves both.
        std::string &list = n.open_error == 0 ? opened : refused;
        list += (list.empty() ? "" : ", ") + n.name;
    }
    if (refused.empty()) {
        return {"dri", Verdict::pass, "/dev/dri opens: " + opened, ""};
    }
    // Only a card node can drive a console display. With card0 refused and renderD128 open the
    // result is still a warning, while one open card is enough to pass even if others are refused.
    const bool any_card = opened.find("card") != std::string::npos;
    return {
        "dri", any_card ? Verdict::pass : Verdict::warn,
        "/dev/dri: " + (opened.empty() ? std::string("none opens") : "opens " + opened) +
            "; refused: " + refused,
        any_card ? "" : "sudo usermod -aG video,render " + user + ", then log out and in again"};
}

Check font_check(const std::string &path) {
    if (TTF_WasInit() == 0 && TTF_Init() != 0) {
        return {"font", Verdict::warn, std::string("SDL_ttf cannot start: ") + TTF_GetError(), ""};
    }
    TTF_Font *font = TTF_OpenFont(path.c_str(), 20);
    if (font != nullptr) {
        // The font has to be closed before SDL_ttf shuts down, because closing it afterwards is
        // not valid.
        TTF_CloseFont(font);
        TTF_Quit();
        return {"font", Verdict::pass, "the caption font " + path + " opens", ""};
    }
    // Copied before TTF_Quit(), as later calls may change SDL's stored error text. The viewer runs
    // without captions, so a missing font is only a warning.
    const std::string error = TTF_GetError();
    TTF_Quit();
    return {"font", Verdict::warn,
            "the caption font " + path + " does not open here (" + error +
                "): the viewer shows no captions",
            "start the viewer from the top of the source tree (scripts/run does, and scripts/setup "
            "puts DejaVu Sans there) or through the installed calvendra command"};
}

}  // namespace calvendra::doctor
