// calvendra-share-check SOCKET: exit status 0 when a service shares its
// sensor's sub-pages there (it answers with a recording header within two
// seconds), 1 with the reason on standard error otherwise. The launcher
// asks it before it attaches the viewer to the service.
#include <cstdio>
#include <string>

#include "live_source.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fputs("usage: calvendra-share-check SOCKET\n", stderr);
        return 64;
    }
    calvendra::recording::Header header;
    std::string error;
    if (!calvendra::sim::share_answers(argv[1], 2 * calvendra::sim::kNanosecondsPerSecond, header,
                                       error)) {
        std::fprintf(stderr, "calvendra-share-check: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
