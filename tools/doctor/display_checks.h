// Display: the SDL video drivers that work here, access to /dev/dri for a
// console display, and the caption font.
#ifndef CALVENDRA_TOOLS_DOCTOR_DISPLAY_CHECKS_H
#define CALVENDRA_TOOLS_DOCTOR_DISPLAY_CHECKS_H

#include <string>
#include <vector>

#include "doctor/report.h"
#include "doctor/system_tree.h"

namespace calvendra::doctor {

// The path the viewer opens its caption font at, relative to its working directory.
constexpr const char *kViewerFont = "./Source/Alibaba-PuHuiTi-Medium.ttf";

struct VideoDriver {
    std::string name;
    bool works = false;
};

// Every video driver SDL was built with, each tried once. `only` limits it
// to the driver SDL_VIDEODRIVER names, when set.
std::vector<VideoDriver> try_video_drivers(const std::string &only);
// `display_wanted`: a display is configured here (DISPLAY, WAYLAND_DISPLAY or
// SDL_VIDEODRIVER set) or the display checks were asked for; without, a board
// with nowhere to draw is a headless one and only warns.
Check video_check(const std::vector<VideoDriver> &drivers, const std::string &requested,
                  bool display_wanted = true);

struct DriNode {
    std::string name;  // "card0", "renderD128"
    int open_error = 0;
};
std::vector<DriNode> probe_dri(const SystemTree &tree);
Check dri_check(const std::vector<DriNode> &nodes, const std::string &user);

// Opens the font with SDL_ttf, as the viewer does.
Check font_check(const std::string &path);

}  // namespace calvendra::doctor

#endif
