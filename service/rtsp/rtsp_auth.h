// Access control for the RTSP server: GStreamer's authentication object with
// the decision taken by the service's own check (the HTTP server's basic auth
// users and token), so both protocols let in exactly the same people.
#pragma once

#include <gst/rtsp-server/rtsp-auth.h>

#include "rtsp/rtsp_server.h"

namespace calvendra::service::rtsp {

// An authentication object that gives `role` to every request `access`
// allows; a connection that once passed stays allowed (players send the
// token's query with their first request only). The caller owns the result.
GstRTSPAuth *make_access_auth(AccessCheck access, const char *role);

}  // namespace calvendra::service::rtsp
